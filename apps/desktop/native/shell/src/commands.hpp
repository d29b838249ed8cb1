// The commands behind the dispatcher, grouped by the file that implements them. Each returns its
// reply's compact JSON text ("null" for nothing) or its error text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/arg_records.hpp"

namespace app_core {
// A forward declaration is enough, since the commands take the handle by reference.
class AppHandle;
}

namespace shell {

using Reply = base::Result<std::string>;

// A view, so a command wraps it in std::string to make its reply.
inline constexpr std::string_view kNull = "null";

// identity_commands.cpp
Reply get_identity(const app_core::AppHandle& app);
Reply get_settings(const app_core::AppHandle& app);
// Expects every setting to be filled in, as read_settings_patch requires them all.
Reply set_settings(const app_core::AppHandle& app, const SettingsPatch& patch);
Reply list_favorites(const app_core::AppHandle& app);
Reply add_favorite(const app_core::AppHandle& app, const AddFavoriteArgs& args);
Reply remove_favorite(const app_core::AppHandle& app, const RemoveFavoriteArgs& args);
Reply rename_favorite(const app_core::AppHandle& app, const RenameFavoriteArgs& args);

// account_commands.cpp
Reply account_state(const app_core::AppHandle& app);
Reply account_register(const app_core::AppHandle& app, const AccountCredentialsArgs& args);
Reply account_login(const app_core::AppHandle& app, const AccountCredentialsArgs& args);
Reply account_unlock(const app_core::AppHandle& app, const AccountPasswordArgs& args);
Reply account_logout(const app_core::AppHandle& app);
Reply computers_list(const app_core::AppHandle& app);
Reply computer_add(const app_core::AppHandle& app, const ComputerAddArgs& args);
// Takes no arguments: the id and the name come from this computer's settings, with the host name
// as fallback.
Reply computer_add_this(const app_core::AppHandle& app);
Reply computer_remove(const app_core::AppHandle& app, const ComputerIdArgs& args);
Reply computer_rename(const app_core::AppHandle& app, const ComputerRenameArgs& args);
// Runs the account service's sync and replies with the resulting view, whereas computers_list
// shows what the session holds.
Reply computers_sync(const app_core::AppHandle& app);
Reply computers_presence(const app_core::AppHandle& app);
// The code arrives as a bare string rather than in a record, as it does for pairing_remove.
Reply chat_history(const app_core::AppHandle& app, std::string_view code);
Reply pairing_remove(const app_core::AppHandle& app, std::string_view code);
Reply pairings_list(const app_core::AppHandle& app);

// chat_send.cpp
Reply chat_send(const app_core::AppHandle& app, const ChatSendArgs& args);

// engine_commands.cpp
Reply engine_start(const app_core::AppHandle& app);
Reply engine_status(const app_core::AppHandle& app);
Reply list_monitors(const app_core::AppHandle& app);
// Engine commands without arguments, which share one entry point. A new value also needs a row in
// the dispatcher's table, or the page cannot reach it.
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
// The dispatcher binds `command` when its table is built; nothing from the page's message reaches
// this call.
Reply queue_simple(const app_core::AppHandle& app, SimpleEngineCommand command);
Reply connect(const app_core::AppHandle& app, const ConnectArgs& args);
Reply set_quality(const app_core::AppHandle& app, const SetQualityArgs& args);
Reply select_monitor(const app_core::AppHandle& app, const SelectMonitorArgs& args);
// `scale` may be any string the page sent: the dispatcher checks only that it is one.
Reply viewer_set_scale(const app_core::AppHandle& app, std::string_view scale);

// assistant commands go straight to AppServices::assistant (dispatcher.cpp).

}  // namespace shell
