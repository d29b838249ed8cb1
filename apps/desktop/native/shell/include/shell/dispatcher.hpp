// The command dispatcher: the 42 names the front end invokes, each with its argument taken from the
// invocation's arguments object and its result turned into the reply.
//
// A reply is the result's compact JSON text ("null" for a command that returns nothing) or the
// command's error text, unchanged. The dispatcher keeps no state and adds no text of its own, except
// for arguments that do not read:
//   "invalid args `{key}` for command `{command}`: command {command} missing required key {key}"
//   "invalid args `{key}` for command `{command}`: {reader error}"
// Commands run one at a time (see command_worker.hpp); never on the window's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace app_core {
class AppHandle;
}

namespace shell {

// invoke_handler() runs the command `name` (compared byte for byte) with `args`, the invocation's
// arguments (normally an object; anything else has no keys). Nothing when no command has that name.
std::optional<base::Result<std::string>> invoke_handler(const app_core::AppHandle& app, std::string_view name,
                                                        const nlohmann::json& args);

// command_not_found_text() is the bridge's reply to a name the dispatcher declined:
// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

// command_names() lists the 42 names in the dispatcher's order.
const std::vector<std::string_view>& command_names();

}  // namespace shell
