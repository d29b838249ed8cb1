// The commands behind the dispatcher, grouped by the file that implements them. Each returns its
// reply's compact JSON text ("null" for nothing) or its error text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/arg_records.hpp"

namespace shell {

class AppHandle;
using Reply = base::Result<std::string>;

inline constexpr std::string_view kNull = "null";

// identity_commands.cpp
Reply get_identity(const AppHandle& app);
Reply get_settings(const AppHandle& app);
Reply set_settings(const AppHandle& app, const SettingsPatch& patch);
Reply list_favorites(const AppHandle& app);
Reply add_favorite(const AppHandle& app, const AddFavoriteArgs& args);
Reply remove_favorite(const AppHandle& app, const RemoveFavoriteArgs& args);
Reply rename_favorite(const AppHandle& app, const RenameFavoriteArgs& args);

// account_commands.cpp
Reply account_state(const AppHandle& app);
Reply account_register(const AppHandle& app, const AccountCredentialsArgs& args);
Reply account_login(const AppHandle& app, const AccountCredentialsArgs& args);
Reply account_unlock(const AppHandle& app, const AccountPasswordArgs& args);
Reply account_logout(const AppHandle& app);
Reply computers_list(const AppHandle& app);
Reply computer_add(const AppHandle& app, const ComputerAddArgs& args);
Reply computer_add_this(const AppHandle& app);
Reply computer_remove(const AppHandle& app, const ComputerIdArgs& args);
Reply computer_rename(const AppHandle& app, const ComputerRenameArgs& args);
Reply computers_sync(const AppHandle& app);
Reply computers_presence(const AppHandle& app);
Reply chat_history(const AppHandle& app, std::string_view code);
Reply pairing_remove(const AppHandle& app, std::string_view code);
Reply pairings_list(const AppHandle& app);

// chat_send.cpp
Reply chat_send(const AppHandle& app, const ChatSendArgs& args);

// engine_commands.cpp
Reply engine_start(const AppHandle& app);
Reply engine_status(const AppHandle& app);
Reply list_monitors(const AppHandle& app);
enum class SimpleEngineCommand {
  HostStart,
  HostStop,
  ControllerStart,
  ControllerStop,
  CancelConnect,
  Disconnect,
  ConsentAccept,
  ConsentReject,
  ViewerToggleFullscreen,
};
Reply queue_simple(const AppHandle& app, SimpleEngineCommand command);
Reply connect(const AppHandle& app, const ConnectArgs& args);
Reply set_quality(const AppHandle& app, const SetQualityArgs& args);
Reply select_monitor(const AppHandle& app, const SelectMonitorArgs& args);
Reply viewer_set_scale(const AppHandle& app, std::string_view scale);

// assistant commands go straight to AppServices::assistant (dispatcher.cpp).

}  // namespace shell
