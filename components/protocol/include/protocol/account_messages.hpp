// AccountRequest and AccountResponse: the bodies exchanged with the account service, tagged by
// "action", and the user-name and hex rules that the account code applies to their values.
//
// Nothing here performs I/O or cryptography. The JSON value API lives in account_messages_json.hpp;
// this header offers the text forms. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace protocol {

// Written into every request body; the only version the account client accepts in an answer.
inline constexpr std::uint16_t ACCOUNT_PROTOCOL_VERSION = 1;

// The seven actions, shared by requests and answers; to_string() gives the "action" spelling
// ("register", "login_pre", "login", "logout", "roster_get", "roster_put", "presence").
enum class AccountAction : std::uint8_t {
  Register = 0,
  LoginPre = 1,
  Login = 2,
  Logout = 3,
  RosterGet = 4,
  RosterPut = 5,
  Presence = 6,
};

std::string to_string(AccountAction action);

struct AccountRequest {
  struct Register {
    std::string username;
    std::string auth_key;  // derived from the password; password-equivalent, never printed
    std::string auth_salt_hex;
    std::string wrap_salt_hex;
    std::string wrapped_dek_hex;
    std::string dek_nonce_hex;
    bool operator==(const Register&) const = default;
  };
  struct LoginPre {
    std::string username;
    bool operator==(const LoginPre&) const = default;
  };
  struct Login {
    std::string username;
    std::string auth_key;
    bool operator==(const Login&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  struct RosterGet {
    bool operator==(const RosterGet&) const = default;
  };
  struct RosterPut {
    std::string ciphertext_hex;
    std::string nonce_hex;
    std::uint32_t base_version = 0;
    bool operator==(const RosterPut&) const = default;
  };
  struct Presence {
    std::vector<std::string> codes;  // order kept
    bool operator==(const Presence&) const = default;
  };

  // Alternatives in AccountAction order.
  using Value = std::variant<Register, LoginPre, Login, Logout, RosterGet, RosterPut, Presence>;
  Value value;

  AccountRequest() : value(Logout{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  AccountRequest(T&& request) : value(std::forward<T>(request)) {}  // NOLINT: implicit from any kind

  AccountAction action() const { return static_cast<AccountAction>(value.index()); }
  bool operator==(const AccountRequest&) const = default;

  // The JSON object of the request body, the same value as protocol::serialize(request, version).
  nlohmann::json serialize(std::uint16_t protocol_version = ACCOUNT_PROTOCOL_VERSION) const;

  // The compact JSON text of the request body ("protocol_version", "action" and the fields, keys in
  // ascending byte order, no white space). Cannot fail.
  std::string to_json_text(std::uint16_t protocol_version = ACCOUNT_PROTOCOL_VERSION) const;

  // Debug text in the same shape as AccountResponse::fmt_debug; auth_key, ciphertext and nonces print
  // as "<redacted>".
  std::string fmt_debug() const;
};

struct AccountResponse {
  struct Register {
    std::string session_token;
    std::uint64_t expires_ms = 0;
    bool operator==(const Register&) const = default;
  };
  struct LoginPre {
    std::string auth_salt_hex;
    std::string wrap_salt_hex;
    bool operator==(const LoginPre&) const = default;
  };
  struct Login {
    std::string session_token;
    std::uint64_t expires_ms = 0;
    std::string wrapped_dek_hex;
    std::string dek_nonce_hex;
    bool operator==(const Login&) const = default;
  };
  struct Logout {
    bool operator==(const Logout&) const = default;
  };
  struct RosterGet {
    std::string ciphertext_hex;
    std::string nonce_hex;
    std::uint32_t version = 0;
    bool operator==(const RosterGet&) const = default;
  };
  struct RosterPut {
    std::uint32_t version = 0;
    bool operator==(const RosterPut&) const = default;
  };
  struct Presence {
    std::vector<std::string> online;  // order kept
    bool operator==(const Presence&) const = default;
  };

  // Alternatives in AccountAction order.
  using Value = std::variant<Register, LoginPre, Login, Logout, RosterGet, RosterPut, Presence>;
  Value value;

  AccountResponse() : value(Logout{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  AccountResponse(T&& response) : value(std::forward<T>(response)) {}  // NOLINT: implicit from any kind

  AccountAction action() const { return static_cast<AccountAction>(value.index()); }
  bool operator==(const AccountResponse&) const = default;

  // Reads an answer from the parsed success body, as protocol::deserialize_account_response() does.
  static base::Result<AccountResponse> deserialize(const nlohmann::json& value);

  // Parses the JSON text of a success body and reads the answer from it ("ok" and "protocol_version"
  // are ignored like any undeclared key). Fails with an invalid-input error.
  static base::Result<AccountResponse> from_json_text(std::string_view text);

  // The debug text: "Logout", or "RosterGet { ciphertext_hex: \"<redacted>\", nonce_hex: \"<redacted>\",
  // version: 3 }". Session tokens, wrapped keys, nonces and roster ciphertext always print as
  // "<redacted>", so an answer may be quoted in any error text or log line.
  std::string fmt_debug() const;
};

// validate_username(): 3 to 32 characters, the first a-z or 0-9, every one a-z, 0-9, '-', '.' or '_'.
// Neither trims nor folds case.
bool validate_username(std::string_view text);

// is_lower_hex_of_len(): exactly 2*n bytes, each 0-9 or a-f. An empty text passes for n == 0.
bool is_lower_hex_of_len(std::string_view text, std::size_t n);

}  // namespace protocol
