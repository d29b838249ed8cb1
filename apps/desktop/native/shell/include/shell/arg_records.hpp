// The argument records of the front end's commands, each read from the JSON value found under the
// command's argument key ("args", or "patch" for set_settings).
//
// The readers check form only (kinds, presence, array length) and copy texts unchanged; content is the
// commands' business. Rules and error texts are those of jsonio/value.hpp: object keys in ascending
// order, unknown keys skipped, a wrong kind wins over a missing field, "struct ConnectArgs with 1
// element" for a short array, "fewer elements in array" for a long one.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app_core/service_records.hpp"
#include "base/result.hpp"

namespace shell {

struct SettingsPatch {
  std::string device_name;
  std::string signaling_base_url;
  std::string default_quality;
  std::string default_viewer_scale;
  bool skipped_onboarding = false;
};
struct AddFavoriteArgs {
  std::string name;
  std::string code;
};
struct RenameFavoriteArgs {
  std::string id;
  std::string name;
};
struct RemoveFavoriteArgs {
  std::string id;
};
struct SelectMonitorArgs {
  std::string monitor_id;
};
struct SetQualityArgs {
  std::string preset;
};
struct ConnectArgs {
  std::string code;
};
struct AccountCredentialsArgs {
  std::string username;
  std::string password;
};
struct AccountPasswordArgs {
  std::string password;
};
struct ComputerAddArgs {
  std::string name;
  std::string code;
};
struct ComputerIdArgs {
  std::string id;
};
struct ComputerRenameArgs {
  std::string id;
  std::string name;
};
struct AgentSendArgs {
  std::string text;
};
struct ChatSendArgs {
  std::string code;
  std::string text;
  bool agent = false;  // false when absent (or the array has two elements)
};

base::Result<SettingsPatch> read_settings_patch(const nlohmann::json& value);
base::Result<AddFavoriteArgs> read_add_favorite_args(const nlohmann::json& value);
base::Result<RenameFavoriteArgs> read_rename_favorite_args(const nlohmann::json& value);
base::Result<RemoveFavoriteArgs> read_remove_favorite_args(const nlohmann::json& value);
base::Result<SelectMonitorArgs> read_select_monitor_args(const nlohmann::json& value);
base::Result<SetQualityArgs> read_set_quality_args(const nlohmann::json& value);
base::Result<ConnectArgs> read_connect_args(const nlohmann::json& value);
base::Result<AccountCredentialsArgs> read_account_credentials_args(const nlohmann::json& value);
base::Result<AccountPasswordArgs> read_account_password_args(const nlohmann::json& value);
base::Result<ComputerAddArgs> read_computer_add_args(const nlohmann::json& value);
base::Result<ComputerIdArgs> read_computer_id_args(const nlohmann::json& value);
base::Result<ComputerRenameArgs> read_computer_rename_args(const nlohmann::json& value);
base::Result<AgentSendArgs> read_agent_send_args(const nlohmann::json& value);
base::Result<app_core::AgentConfigureArgs> read_agent_configure_args(const nlohmann::json& value);
base::Result<ChatSendArgs> read_chat_send_args(const nlohmann::json& value);

}  // namespace shell
