/*
 * Turns the JSON arguments of the page's commands into typed records. Each reader declares an
 * empty record, describes its fields in a table whose callbacks write into that record, and hands
 * both to read(), which returns the filled record or the first error. The readers check presence
 * and JSON type only; whether a value makes sense is left to the command that receives it.
 */
#include "shell/arg_records.hpp"

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

using app_core::AgentConfigureArgs;

namespace shell {
namespace {

using jsonio::ValueField;
using nlohmann::json;

// The callback keeps a reference to `out`, so the field must not outlive the record it fills. The
// readers ensure this by declaring the record before the table.
ValueField text(std::string_view name, std::string& out) {
  return {name, ValueField::Kind::Required, [&out](const json& v) { return jsonio::value_text(v, out); }, {}};
}

// An absent key leaves `out` without a value, which lets the command tell "not given" from an
// empty string.
ValueField optional_text(std::string_view name, std::optional<std::string>& out) {
  return {name, ValueField::Kind::Optional,
          [&out](const json& v) -> base::Status {
            // Read into a temporary first, so `out` gains a value only once the text has been read
            // successfully.
            std::string s;
            ORV_TRY(jsonio::value_text(v, s));
            out = std::move(s);
            return {};
          },
          {}};
}

ValueField boolean(std::string_view name, bool& out) {
  return {name, ValueField::Kind::Required, [&out](const json& v) { return jsonio::value_bool(v, out); }, {}};
}

// The array reference lets the compiler deduce the number of fields. `name` is the record name
// handed to the JSON reader.
template <class R, std::size_t N>
base::Result<R> read(const json& value, std::string_view name, R& record, const ValueField (&fields)[N]) {
  ORV_TRY(jsonio::read_value_record(value, name, fields));
  // The explicit move is needed: `record` is a reference, so returning it plainly would copy. On
  // failure this line is not reached and the caller drops the half-filled record.
  return std::move(record);
}

}  // namespace

// All five fields are required, so the page must send the whole set even to change one; a patch
// holding only "device_name" is refused.
base::Result<SettingsPatch> read_settings_patch(const json& value) {
  SettingsPatch r;
  const ValueField fields[] = {text("device_name", r.device_name), text("signaling_base_url", r.signaling_base_url),
                               text("default_quality", r.default_quality),
                               text("default_viewer_scale", r.default_viewer_scale),
                               boolean("skipped_onboarding", r.skipped_onboarding)};
  return read(value, "SettingsPatch", r, fields);
}

base::Result<AddFavoriteArgs> read_add_favorite_args(const json& value) {
  AddFavoriteArgs r;
  const ValueField fields[] = {text("name", r.name), text("code", r.code)};
  return read(value, "AddFavoriteArgs", r, fields);
}

base::Result<RenameFavoriteArgs> read_rename_favorite_args(const json& value) {
  RenameFavoriteArgs r;
  const ValueField fields[] = {text("id", r.id), text("name", r.name)};
  return read(value, "RenameFavoriteArgs", r, fields);
}

base::Result<RemoveFavoriteArgs> read_remove_favorite_args(const json& value) {
  RemoveFavoriteArgs r;
  const ValueField fields[] = {text("id", r.id)};
  return read(value, "RemoveFavoriteArgs", r, fields);
}

// The monitor id is read as text, so a JSON number is not accepted in its place.
base::Result<SelectMonitorArgs> read_select_monitor_args(const json& value) {
  SelectMonitorArgs r;
  const ValueField fields[] = {text("monitor_id", r.monitor_id)};
  return read(value, "SelectMonitorArgs", r, fields);
}

base::Result<SetQualityArgs> read_set_quality_args(const json& value) {
  SetQualityArgs r;
  const ValueField fields[] = {text("preset", r.preset)};
  return read(value, "SetQualityArgs", r, fields);
}

// Only the type is checked: any string passes as a code at this stage.
base::Result<ConnectArgs> read_connect_args(const json& value) {
  ConnectArgs r;
  const ValueField fields[] = {text("code", r.code)};
  return read(value, "ConnectArgs", r, fields);
}

// Empty strings get through here; only a missing key or a wrong type is refused.
base::Result<AccountCredentialsArgs> read_account_credentials_args(const json& value) {
  AccountCredentialsArgs r;
  const ValueField fields[] = {text("username", r.username), text("password", r.password)};
  return read(value, "AccountCredentialsArgs", r, fields);
}

base::Result<AccountPasswordArgs> read_account_password_args(const json& value) {
  AccountPasswordArgs r;
  const ValueField fields[] = {text("password", r.password)};
  return read(value, "AccountPasswordArgs", r, fields);
}

base::Result<ComputerAddArgs> read_computer_add_args(const json& value) {
  ComputerAddArgs r;
  const ValueField fields[] = {text("name", r.name), text("code", r.code)};
  return read(value, "ComputerAddArgs", r, fields);
}

base::Result<ComputerIdArgs> read_computer_id_args(const json& value) {
  ComputerIdArgs r;
  const ValueField fields[] = {text("id", r.id)};
  return read(value, "ComputerIdArgs", r, fields);
}

base::Result<ComputerRenameArgs> read_computer_rename_args(const json& value) {
  ComputerRenameArgs r;
  const ValueField fields[] = {text("id", r.id), text("name", r.name)};
  return read(value, "ComputerRenameArgs", r, fields);
}

base::Result<AgentSendArgs> read_agent_send_args(const json& value) {
  AgentSendArgs r;
  const ValueField fields[] = {text("text", r.text)};
  return read(value, "AgentSendArgs", r, fields);
}

// Each field may be left out: {"model":"x"} yields a record with only `model` set, and {} yields
// one with nothing set.
base::Result<AgentConfigureArgs> read_agent_configure_args(const json& value) {
  AgentConfigureArgs r;
  const ValueField fields[] = {optional_text("api_key", r.api_key), optional_text("base_url", r.base_url),
                               optional_text("model", r.model)};
  return read(value, "AgentConfigureArgs", r, fields);
}

// "agent" may be missing: {"code":"c","text":"hi"} reads with `agent` false, set by the second
// callback. If the key is present its value goes through the boolean reader, so a string such as
// "yes" is an error, not a default.
base::Result<ChatSendArgs> read_chat_send_args(const json& value) {
  ChatSendArgs r;
  const ValueField fields[] = {
      text("code", r.code), text("text", r.text),
      {"agent", ValueField::Kind::Defaulted, [&](const json& v) { return jsonio::value_bool(v, r.agent); },
       [&] { r.agent = false; }}};
  return read(value, "ChatSendArgs", r, fields);
}

}  // namespace shell
