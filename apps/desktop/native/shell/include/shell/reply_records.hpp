// The records the commands answer with, written as compact JSON with their keys in declaration order
// (every key present, an absent value as null), and the readers for two records laid out elsewhere:
// the chat inbox's sealed envelope and the array form of the MCP tools' parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_core/service_records.hpp"
#include "base/result.hpp"
#include "store/records.hpp"

namespace jsonio {
class JsonWriter;
}

namespace shell {

struct IdentityView {
  std::string device_id;
  std::string device_name;
  std::string connection_code;  // the same text as device_id
};

// The settings without the device token and the assistant's fields.
struct SettingsView {
  std::string device_id;
  std::string device_name;
  std::string signaling_base_url;
  std::string default_quality;
  std::string default_viewer_scale;
  bool skipped_onboarding = false;
};

enum class AccountStatus { LoggedOut, SavedAccount, LoggedIn };

struct AccountStateView {
  AccountStatus status = AccountStatus::LoggedOut;
  std::optional<std::string> username;     // none for logged_out
  std::optional<std::uint64_t> expires_ms;  // only for logged_in with a known end time
};

// account_state_name() is "logged_out", "saved_account" or "logged_in".
const char* account_state_name(AccountStatus status);

// account_state_view() derives the state in this order: a session in memory (its end time, none when
// 0), else a saved account's user name, else logged out.
AccountStateView account_state_view(const std::optional<std::string>& session_user, std::uint64_t session_expires_ms,
                                    const std::optional<std::string>& saved_user);


void write_record(jsonio::JsonWriter& w, const IdentityView& r);
void write_record(jsonio::JsonWriter& w, const SettingsView& r);
void write_record(jsonio::JsonWriter& w, const AccountStateView& r);
void write_record(jsonio::JsonWriter& w, const ComputerView& r);
void write_record(jsonio::JsonWriter& w, const ComputersView& r);
void write_record(jsonio::JsonWriter& w, const PresenceView& r);

// reply_json() writes a reply record, or a list of any record with a writer, as compact JSON.
template <class R>
std::string reply_json(const R& record);
template <class R>
std::string reply_json(const std::vector<R>& records);

// The chat inbox's sealed message.
struct ChatEnvelope {
  std::uint32_t v = 0;
  std::string from;
  std::string nonce_hex;
  std::string ct_hex;
  std::uint64_t ts_ms = 0;
  bool operator==(const ChatEnvelope&) const = default;
};
// read_chat_envelope() reads an object or an array of the five values; anything else is refused
// ("invalid type: ..., expected struct ChatEnvelope").
base::Result<ChatEnvelope> read_chat_envelope(const nlohmann::json& value);

// The MCP tools' parameters. read_*_params() takes the object form (keys in ascending byte order,
// unknown keys skipped, the first value that does not fit ends the reading, then the first missing
// required field in field order) or the array form (every element present, an optional one may be
// null); any other value is refused ("invalid type: ..., expected struct ConnectParams").
// read_*_params_array() takes the array form only.
struct ConnectParams {
  std::string device_code;
};
struct ClickParams {
  double x = 0;
  double y = 0;
  std::optional<std::string> button;
};
struct TypeTextParams {
  std::string text;
};
struct KeyParams {
  std::string name;
};
struct ScrollParams {
  std::int32_t delta_v = 0;
};
struct WaitParams {
  std::optional<std::uint64_t> timeout_ms;
};
base::Result<ConnectParams> read_connect_params(const nlohmann::json& value);
base::Result<ClickParams> read_click_params(const nlohmann::json& value);
base::Result<TypeTextParams> read_type_text_params(const nlohmann::json& value);
base::Result<KeyParams> read_key_params(const nlohmann::json& value);
base::Result<ScrollParams> read_scroll_params(const nlohmann::json& value);
base::Result<WaitParams> read_wait_params(const nlohmann::json& value);
base::Result<ConnectParams> read_connect_params_array(const nlohmann::json& array);
base::Result<ClickParams> read_click_params_array(const nlohmann::json& array);
base::Result<TypeTextParams> read_type_text_params_array(const nlohmann::json& array);
base::Result<KeyParams> read_key_params_array(const nlohmann::json& array);
base::Result<ScrollParams> read_scroll_params_array(const nlohmann::json& array);
base::Result<WaitParams> read_wait_params_array(const nlohmann::json& array);

}  // namespace shell
