/*
 * Maps a command name from the page to the function that carries it out. Each row of one static
 * table pairs a name with a handler made by a small adapter, which extracts the arguments, checks
 * them and calls the typed function. invoke_handler() finds the row through an index built from
 * that table on first use, and command_names() lists the same rows, so adding a command means
 * adding one row. A name without a row gives no reply at all, which is distinct from a command
 * that fails.
 */
#include "shell/dispatcher.hpp"

#include <functional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "commands.hpp"
#include "jsonio/value.hpp"

using app_core::AgentConfigureArgs;
using app_core::AppHandle;

namespace shell {
namespace {

using nlohmann::json;
using Handler = std::function<Reply(const AppHandle&, std::string_view command, const json& args)>;

// `name` does not own its text; the rows use string literals, which live as long as the program.
struct Entry {
  std::string_view name;
  Handler handler;
};

// Gives argument errors one shape, naming the key and the command before the detail.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(error);
}

// The value under `key`, or the bridge's missing-key text.
base::Result<const json*> argument(const json& args, std::string_view key, std::string_view command) {
  // Arguments that are not an object, such as an array or null, are reported as a missing key. The
  // pointer returned refers into `args` and is valid only as long as it is.
  if (args.is_object()) {
    const auto it = args.find(std::string(key));
    if (it != args.end()) return &*it;
  }
  // For viewer_set_scale called with {} the detail reads "command viewer_set_scale missing
  // required key scale".
  return base::invalid_input(invalid_args(
      key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
}

// For commands without arguments: whatever the page sent along is ignored, not refused.
Handler none(Reply (*fn)(const AppHandle&)) {
  return [fn](const AppHandle& app, std::string_view, const json&) { return fn(app); };
}

// Chains three steps: find the value under `key`, read it into an R, call `fn`. A failure in
// either of the first two returns an error and `fn` is not called. The record sits one level down:
// for {"cmd":"connect","args":{"args":{"code":"c"}}} the handler gets the outer "args" object and
// looks up "args" inside it.
template <class R>
Handler record(std::string_view key, base::Result<R> (*reader)(const json&), Reply (*fn)(const AppHandle&, const R&)) {
  return [key, reader, fn](const AppHandle& app, std::string_view command, const json& args) -> Reply {
    ORV_ASSIGN_OR_RETURN(const json* value, argument(args, key, command));
    auto parsed = reader(*value);
    if (!parsed) return base::invalid_input(invalid_args(key, command, parsed.error().message));
    return fn(app, *parsed);
  };
}

// For commands that take one string directly under `key`, as in {"scale":"fit"}, with no record
// around it.
Handler text(std::string_view key, Reply (*fn)(const AppHandle&, std::string_view)) {
  return [key, fn](const AppHandle& app, std::string_view command, const json& args) -> Reply {
    ORV_ASSIGN_OR_RETURN(const json* value, argument(args, key, command));
    if (!value->is_string()) {
      return base::invalid_input(invalid_args(key, command, jsonio::value_invalid_type(*value, "a string").message));
    }
    // Passes a view of the string inside the parsed message without copying, so `fn` must copy
    // whatever it keeps after returning.
    return fn(app, value->get_ref<const std::string&>());
  };
}

// The command is captured by value, so one function serves every row that differs only in this
// enum.
Handler simple(SimpleEngineCommand command) {
  return [command](const AppHandle& app, std::string_view, const json&) { return queue_simple(app, command); };
}

// The assistant's commands go to its service.
Reply agent_status(const AppHandle& app) { return app.services().assistant->status_json(app); }
// The service's result is the reply, unlike agent_send and agent_reset, which answer null on
// success.
Reply agent_configure(const AppHandle& app, const AgentConfigureArgs& args) {
  return app.services().assistant->configure(app, args);
}
Reply agent_send(const AppHandle& app, const AgentSendArgs& args) {
  // An error from the service becomes the command's error; the null below only says that the text
  // was accepted.
  ORV_TRY(app.services().assistant->send(app, args.text));
  return std::string(kNull);
}
Reply agent_reset(const AppHandle& app) {
  app.services().assistant->respawn(app);
  return std::string(kNull);
}

// Built once, on first use, and not changed after that; the index in invoke_handler() keeps
// pointers to these rows. The key given in a row is part of the page's contract: set_settings
// expects "patch", the other record commands "args", and the text commands a key of their own.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"get_identity", none(get_identity)},
      {"get_settings", none(get_settings)},
      {"set_settings", record<SettingsPatch>("patch", read_settings_patch, set_settings)},
      {"list_favorites", none(list_favorites)},
      {"add_favorite", record<AddFavoriteArgs>("args", read_add_favorite_args, add_favorite)},
      {"remove_favorite", record<RemoveFavoriteArgs>("args", read_remove_favorite_args, remove_favorite)},
      {"rename_favorite", record<RenameFavoriteArgs>("args", read_rename_favorite_args, rename_favorite)},
      {"account_state", none(account_state)},
      {"account_register", record<AccountCredentialsArgs>("args", read_account_credentials_args, account_register)},
      {"account_login", record<AccountCredentialsArgs>("args", read_account_credentials_args, account_login)},
      {"account_unlock", record<AccountPasswordArgs>("args", read_account_password_args, account_unlock)},
      {"account_logout", none(account_logout)},
      {"computers_list", none(computers_list)},
      {"computer_add", record<ComputerAddArgs>("args", read_computer_add_args, computer_add)},
      {"computer_add_this", none(computer_add_this)},
      {"computer_remove", record<ComputerIdArgs>("args", read_computer_id_args, computer_remove)},
      {"computer_rename", record<ComputerRenameArgs>("args", read_computer_rename_args, computer_rename)},
      {"computers_sync", none(computers_sync)},
      {"computers_presence", none(computers_presence)},
      {"engine_start", none(engine_start)},
      {"engine_status", none(engine_status)},
      {"host_start", simple(SimpleEngineCommand::HostStart)},
      {"host_stop", simple(SimpleEngineCommand::HostStop)},
      {"controller_start", simple(SimpleEngineCommand::ControllerStart)},
      {"controller_stop", simple(SimpleEngineCommand::ControllerStop)},
      {"connect", record<ConnectArgs>("args", read_connect_args, connect)},
      {"cancel_connect", simple(SimpleEngineCommand::CancelConnect)},
      {"disconnect", simple(SimpleEngineCommand::Disconnect)},
      {"consent_accept", simple(SimpleEngineCommand::ConsentAccept)},
      {"consent_reject", simple(SimpleEngineCommand::ConsentReject)},
      {"set_quality", record<SetQualityArgs>("args", read_set_quality_args, set_quality)},
      {"select_monitor", record<SelectMonitorArgs>("args", read_select_monitor_args, select_monitor)},
      {"list_monitors", none(list_monitors)},
      {"viewer_set_scale", text("scale", viewer_set_scale)},
      {"viewer_toggle_fullscreen", simple(SimpleEngineCommand::ViewerToggleFullscreen)},
      {"chat_send", record<ChatSendArgs>("args", read_chat_send_args, chat_send)},
      {"chat_history", text("code", chat_history)},
      {"pairing_remove", text("code", pairing_remove)},
      {"pairings_list", none(pairings_list)},
      {"agent_status", none(agent_status)},
      {"agent_configure", record<AgentConfigureArgs>("args", read_agent_configure_args, agent_configure)},
      {"agent_send", record<AgentSendArgs>("args", read_agent_send_args, agent_send)},
      {"agent_reset", none(agent_reset)},
  };
  return entries;
}

}  // namespace

std::optional<Reply> invoke_handler(const AppHandle& app, std::string_view name, const json& args) {
  // Initialisation of a local static is thread-safe, and later calls only read the map. Its keys
  // and pointers stay valid because the table lives until the program ends. Should a name appear
  // twice, emplace keeps the first row.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Entry*> m;
    for (const auto& e : table()) m.emplace(e.name, &e);
    return m;
  }();
  const auto it = index.find(name);
  // Nothing rather than an error, so the caller can tell an unknown name from a failed command;
  // run_message() turns it into the "not found" text.
  if (it == index.end()) return std::nullopt;
  // Passes the row's own name, whose text is a literal, instead of the caller's view.
  return it->second->handler(app, it->second->name, args);
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Names come in table order, not sorted. The returned reference stays valid, as the list is built
// once and kept.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& e : table()) out.push_back(e.name);
    return out;
  }();
  return names;
}

}  // namespace shell
