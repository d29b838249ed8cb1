// The client of the account service's one endpoint, POST "{base}/api/account": the seven operations
// behind the AccountApi interface, and HttpAccountClient, which checks the shape of what it sends,
// makes the exchange over HTTP(S), checks the answer's protocol version and kind, and turns every
// failure into an AccountError.
//
// The client never sees a password or a data key: only derived values in hex and the session token.
// It keeps no state besides its endpoint and options, never retries, sleeps or logs. Any thread; its
// users serialise calls themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "protocol/account_messages.hpp"

namespace node {

enum class AccountErrorKind { Network, InvalidRequest, Service, UnexpectedResponse };

struct AccountError {
  AccountErrorKind kind = AccountErrorKind::Network;
  std::string message;  // Network, InvalidRequest, UnexpectedResponse: the description
  // Service only.
  std::uint16_t status = 0;
  std::string error;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> retry_after_s;
  std::optional<std::uint32_t> current_version;

  // text(): "network error: {}", "invalid request: {}", "service error {status} {error}[: {detail}]",
  // "unexpected response: {}".
  std::string text() const;
  // is_unauthorized(): a Service error with status 401 or the code "unauthorized".
  bool is_unauthorized() const;
  bool operator==(const AccountError&) const = default;
};

template <class T>
using AccountResult = base::Result<T, AccountError>;

// The register request's values; auth_key is password-equivalent (its holder wipes it).
struct RegisterParams {
  std::string username;
  std::string auth_key;
  std::string auth_salt_hex;
  std::string wrap_salt_hex;
  std::string wrapped_dek_hex;
  std::string dek_nonce_hex;
};

// The seven operations, through which the account code reaches the service.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  // register_account(): the new session token.
  virtual AccountResult<std::string> register_account(const RegisterParams& params) = 0;
  virtual AccountResult<protocol::AccountResponse::LoginPre> login_pre(std::string_view username) = 0;
  virtual AccountResult<protocol::AccountResponse::Login> login(std::string_view username, std::string_view auth_key) = 0;
  virtual AccountResult<void> logout(std::string_view token) = 0;
  virtual AccountResult<protocol::AccountResponse::RosterGet> roster_get(std::string_view token) = 0;
  // roster_put(): the roster's new version.
  virtual AccountResult<std::uint32_t> roster_put(std::string_view token, std::string_view ciphertext_hex,
                                                  std::string_view nonce_hex, std::uint32_t base_version) = 0;
  // presence(): those of the codes that are online.
  virtual AccountResult<std::vector<std::string>> presence(std::string_view token,
                                                           const std::vector<std::string>& codes) = 0;
};

inline constexpr std::size_t kMaxRosterCiphertextHex = 131072;  // characters
inline constexpr std::size_t kMaxPresenceCodes = 50;

struct HttpAccountOptions {
  base::Duration timeout = std::chrono::seconds(15);  // the whole exchange
  std::string ca_file;                                // empty: the system's trust store
};

class HttpAccountClient final : public AccountApi {
 public:
  // The base URL loses every trailing "/".
  explicit HttpAccountClient(std::string_view base_url, HttpAccountOptions options = {});

  const std::string& endpoint() const { return endpoint_; }

  // call(): one exchange. Transport failures are Network; an HTTP status of 400 or above is a Service
  // error read from the body (a body that is not JSON reads as null); a success body must carry "ok"
  // (false gives a Service error with status 200) and "protocol_version" 1, and decode as an answer.
  AccountResult<protocol::AccountResponse> call(const protocol::AccountRequest& request,
                                                std::optional<std::string_view> session_token);

  AccountResult<std::string> register_account(const RegisterParams& params) override;
  AccountResult<protocol::AccountResponse::LoginPre> login_pre(std::string_view username) override;
  AccountResult<protocol::AccountResponse::Login> login(std::string_view username, std::string_view auth_key) override;
  AccountResult<void> logout(std::string_view token) override;
  AccountResult<protocol::AccountResponse::RosterGet> roster_get(std::string_view token) override;
  AccountResult<std::uint32_t> roster_put(std::string_view token, std::string_view ciphertext_hex,
                                          std::string_view nonce_hex, std::uint32_t base_version) override;
  AccountResult<std::vector<std::string>> presence(std::string_view token,
                                                   const std::vector<std::string>& codes) override;

 private:
  std::string endpoint_;
  HttpAccountOptions options_;
};

// check_session_token(): 64 lower-case hex digits, else InvalidRequest "session token shape".
AccountResult<std::string> check_session_token(std::string_view token);

// account_error_from_body(): the Service error of an answer: "error" (a string, else "internal"),
// "detail" (a string), "retry_after_s" and "current_version" (non-negative integers) from the body text.
AccountError account_error_from_body(std::uint16_t status, std::string_view body);

}  // namespace node
