/*
 * Turns account operations into JSON posts to one endpoint and the replies into typed values or an
 * AccountError. Operations that take more than a token first test their arguments, so a malformed
 * call ends before any request is sent. Each operation then builds an AccountRequest, hands it to
 * call() for the exchange and the checks common to all replies, and passes the result through
 * expect(), which picks the one answer kind that operation can use. The client's only state is the
 * endpoint and options set at construction, which no operation changes.
 */
#include "account_client/account_client.hpp"

#include <nlohmann/json.hpp>

#include "http_client/json_reply.hpp"
#include "account_client/account_crypto.hpp"
#include "http_client/http_post.hpp"
#include "protocol/account_messages_json.hpp"

namespace node {

using nlohmann::json;
using protocol::AccountRequest;
using protocol::AccountResponse;

namespace {

// 1 MiB, eight times the 131072 hex characters the largest roster ciphertext may have, so a full
// roster reply fits with its JSON around it.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

AccountError simple_error(AccountErrorKind kind, std::string text) {
  AccountError e;
  e.kind = kind;
  e.message = std::move(text);
  return e;
}
AccountError invalid_request(std::string text) { return simple_error(AccountErrorKind::InvalidRequest, std::move(text)); }
AccountError unexpected(std::string text) { return simple_error(AccountErrorKind::UnexpectedResponse, std::move(text)); }

// A missing key, a negative number, a fraction such as 5.0 and a number in quotes all give none,
// so callers cannot tell absent from malformed. The signed branch is for json values stored as
// signed integers although they are not negative.
std::optional<std::uint64_t> non_negative(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Builds the Service error field by field, so a partly malformed body still yields what can be
// read. The code stays "internal" when the body is not an object or "error" is not a string;
// callers pass a null json when there was no readable body.
AccountError from_json_body(std::uint16_t status, const json& body) {
  AccountError e;
  e.kind = AccountErrorKind::Service;
  e.status = status;
  e.error = "internal";
  if (!body.is_object()) return e;
  if (auto it = body.find("error"); it != body.end() && it->is_string()) e.error = it->get<std::string>();
  if (auto it = body.find("detail"); it != body.end() && it->is_string()) e.detail = it->get<std::string>();
  e.retry_after_s = non_negative(body, "retry_after_s");
  if (auto v = non_negative(body, "current_version")) e.current_version = static_cast<std::uint32_t>(*v);
  return e;
}

// The reply of the expected kind, else "expected <kind>, got <debug text>".
template <class T>
AccountResult<T> expect(AccountResult<AccountResponse> reply, const char* kind) {
  // An error from call() passes through unchanged; only a decoded answer of another kind becomes
  // UnexpectedResponse.
  if (!reply.ok()) return std::move(reply).error();
  if (auto* value = std::get_if<T>(&reply->value)) return std::move(*value);
  return unexpected(std::string("expected ") + kind + ", got " + reply->fmt_debug());
}

// Tests for whole bytes in lower-case hex without fixing a length. Empty text passes, so a caller
// that needs content must test for that itself, as register_account() does.
bool is_even_lower_hex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

AccountResult<void> check_username(std::string_view username) {
  if (protocol::validate_username(username)) return {};
  return invalid_request("username '" + std::string(username) + "' fails the wire rules");
}

}  // namespace

std::string AccountError::text() const {
  switch (kind) {
    case AccountErrorKind::Network: return "network error: " + message;
    case AccountErrorKind::InvalidRequest: return "invalid request: " + message;
    case AccountErrorKind::Service: {
      std::string text = "service error " + std::to_string(status) + " " + error;
      if (detail) text += ": " + *detail;
      return text;
    }
    case AccountErrorKind::UnexpectedResponse: return "unexpected response: " + message;
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unknown(" + std::to_string(static_cast<int>(kind)) + ")";
}

bool AccountError::is_unauthorized() const {
  // Both tests are needed: a refusal sent as "ok": false is recorded with status 200, so only its
  // code can mark it as unauthorized.
  return kind == AccountErrorKind::Service && (status == 401 || error == "unauthorized");
}

AccountResult<std::string> check_session_token(std::string_view token) {
  // The length counts bytes, not characters: 32 here means 64 hex digits.
  if (protocol::is_lower_hex_of_len(token, 32)) return std::string(token);
  return invalid_request("session token shape");
}

AccountError account_error_from_body(std::uint16_t status, std::string_view body) {
  auto value = read_json_reply(body);
  return from_json_body(status, value.ok() ? *value : json());
}

// Trailing slashes are removed in a loop, so a base ending in "//" still gives exactly one slash
// before "api/account".
HttpAccountClient::HttpAccountClient(std::string_view base_url, HttpAccountOptions options)
    : options_(std::move(options)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  endpoint_ = std::string(base_url) + "/api/account";
}

AccountResult<AccountResponse> HttpAccountClient::call(const AccountRequest& request,
                                                       std::optional<std::string_view> session_token) {
  HttpPostRequest post;
  post.url = endpoint_;
  post.headers.emplace_back("content-type", "application/json");
  if (session_token) post.headers.emplace_back("authorization", "Bearer " + std::string(*session_token));
  post.headers.emplace_back("user-agent", "orvello-app");
  post.body = request.to_json_text(protocol::ACCOUNT_PROTOCOL_VERSION);
  post.timeout = options_.timeout;
  post.ca_file = options_.ca_file;
  // An error status has to come back as a reply, because its body holds the code, detail and retry
  // time that from_json_body() reads.
  post.fail_on_status = false;
  post.max_body_bytes = kMaxReplyBytes;
  auto sent = http_post(post);
  // The body may hold the auth key in hex; nothing of it outlives the exchange.
  secure_wipe(post.body.data(), post.body.size());
  // The authorization value contains the session token. Wiping comes before the test of the result
  // so that a failed exchange is covered too.
  for (auto& [name, value] : post.headers) secure_wipe(value.data(), value.size());
  if (!sent.ok()) return simple_error(AccountErrorKind::Network, sent.error().message);

  const auto status = static_cast<std::uint16_t>(sent->status);
  auto read = read_json_reply(sent->body);
  if (!read.ok()) {
    // An error status with a body that is not JSON still reads as that status, with the body as null.
    if (sent->status >= 400) return from_json_body(status, json());
    return unexpected("body: " + read.error().message);
  }
  const json& body = *read;
  // The status is judged before the "ok" flag, so an error reply needs neither that flag nor a
  // protocol version to be reported as a Service error.
  if (sent->status >= 400) return from_json_body(status, body);
  const auto ok = body.is_object() ? body.find("ok") : body.end();
  // The flag must be a JSON boolean: 1 or "true" counts as missing.
  if (!body.is_object() || ok == body.end() || !ok->is_boolean()) return unexpected("response missing ok flag");
  // The error carries a fixed 200 whatever status below 400 arrived.
  if (!ok->get<bool>()) return from_json_body(200, body);
  // The version is compared before decoding, so a reply of another protocol version is reported as
  // such and not as a body that fails to decode.
  const auto version = non_negative(body, "protocol_version");
  if (!version) return unexpected("ok-body missing protocol_version");
  if (*version != protocol::ACCOUNT_PROTOCOL_VERSION) {
    return unexpected("unsupported account protocol_version " + std::to_string(*version) + " (this build speaks " +
                      std::to_string(protocol::ACCOUNT_PROTOCOL_VERSION) + ")");
  }
  auto decoded = AccountResponse::deserialize(body);
  if (!decoded.ok()) return unexpected("unexpected ok-body: " + decoded.error().message);
  return std::move(decoded).value();
}

AccountResult<std::string> HttpAccountClient::register_account(const RegisterParams& p) {
  ORV_TRY(check_username(p.username));
  // Lengths are in bytes: the 16-byte salts are 32 digits each and the 12-byte nonce 24.
  if (!protocol::is_lower_hex_of_len(p.auth_key, 32) || !protocol::is_lower_hex_of_len(p.auth_salt_hex, 16) ||
      !protocol::is_lower_hex_of_len(p.wrap_salt_hex, 16) || !protocol::is_lower_hex_of_len(p.dek_nonce_hex, 12) ||
      p.wrapped_dek_hex.empty() || !is_even_lower_hex(p.wrapped_dek_hex)) {
    return invalid_request("register key material has wrong shape");
  }
  // The request is a named variable, not a temporary, because it holds its own copy of the auth
  // key, which must still be reachable for wiping after call() returns. call() wipes only the JSON
  // text and headers it made; the caller's params stay the caller's to wipe.
  AccountRequest request(AccountRequest::Register{p.username, p.auth_key, p.auth_salt_hex, p.wrap_salt_hex,
                                                  p.wrapped_dek_hex, p.dek_nonce_hex});
  auto reply = expect<AccountResponse::Register>(call(request, std::nullopt), "register");
  auto& sent = std::get<AccountRequest::Register>(request.value);
  // Done before looking at the reply, so that the early return on failure cannot skip it.
  secure_wipe(sent.auth_key.data(), sent.auth_key.size());
  if (!reply.ok()) return std::move(reply).error();
  return check_session_token(reply->session_token);
}

AccountResult<AccountResponse::LoginPre> HttpAccountClient::login_pre(std::string_view username) {
  ORV_TRY(check_username(username));
  return expect<AccountResponse::LoginPre>(call(AccountRequest::LoginPre{std::string(username)}, std::nullopt),
                                           "login_pre");
}

AccountResult<AccountResponse::Login> HttpAccountClient::login(std::string_view username, std::string_view auth_key) {
  ORV_TRY(check_username(username));
  if (!protocol::is_lower_hex_of_len(auth_key, 32)) return invalid_request("auth_key shape");
  // Named for the same reason as in register_account(): the copied auth key is wiped once the
  // exchange is over.
  AccountRequest request(AccountRequest::Login{std::string(username), std::string(auth_key)});
  auto reply = expect<AccountResponse::Login>(call(request, std::nullopt), "login");
  auto& sent = std::get<AccountRequest::Login>(request.value);
  secure_wipe(sent.auth_key.data(), sent.auth_key.size());
  if (!reply.ok()) return std::move(reply).error();
  // Only the check's outcome matters here; the token it returns is dropped, since the whole
  // answer, token included, goes to the caller.
  ORV_TRY(check_session_token(reply->session_token));
  return std::move(reply).value();
}

AccountResult<void> HttpAccountClient::logout(std::string_view token) {
  auto reply = expect<AccountResponse::Logout>(call(AccountRequest::Logout{}, token), "logout");
  // The answer's content is not used, but its kind has been checked, so success means the service
  // replied to a logout.
  if (!reply.ok()) return std::move(reply).error();
  return {};
}

AccountResult<AccountResponse::RosterGet> HttpAccountClient::roster_get(std::string_view token) {
  return expect<AccountResponse::RosterGet>(call(AccountRequest::RosterGet{}, token), "roster_get");
}

AccountResult<std::uint32_t> HttpAccountClient::roster_put(std::string_view token, std::string_view ciphertext_hex,
                                                           std::string_view nonce_hex, std::uint32_t base_version) {
  // The limit counts hex characters: 131072 of them are 65536 bytes, of which the last 16 are the
  // tag when the roster was sealed by encrypt_roster(), leaving 65520 for the list.
  if (!is_even_lower_hex(ciphertext_hex) || ciphertext_hex.size() > kMaxRosterCiphertextHex) {
    return invalid_request("roster ciphertext has wrong shape or size");
  }
  if (!protocol::is_lower_hex_of_len(nonce_hex, 12)) return invalid_request("roster nonce shape");
  auto reply = expect<AccountResponse::RosterPut>(
      call(AccountRequest::RosterPut{std::string(ciphertext_hex), std::string(nonce_hex), base_version}, token),
      "roster_put");
  // When the service refuses the write, the Service error may carry current_version, which the
  // caller can compare with the base_version it sent.
  if (!reply.ok()) return std::move(reply).error();
  return reply->version;
}

AccountResult<std::vector<std::string>> HttpAccountClient::presence(std::string_view token,
                                                                    const std::vector<std::string>& codes) {
  // An empty list is an error, not an empty result, so callers with nothing to ask must skip the
  // call; 50 codes pass and 51 do not.
  if (codes.empty() || codes.size() > kMaxPresenceCodes) {
    return invalid_request("presence needs 1..=" + std::to_string(kMaxPresenceCodes) + " codes");
  }
  auto reply = expect<AccountResponse::Presence>(call(AccountRequest::Presence{codes}, token), "presence");
  if (!reply.ok()) return std::move(reply).error();
  return std::move(reply->online);
}

}  // namespace node
