// Why a tool of the assistant or the MCP server cannot act in the engine's present state, in words
// that say what to do. The engine takes such commands without complaint and drops them (input with no
// session) or refuses them only later, as an event: a tool that queued one anyway would report
// something done that was not.
#pragma once

#include <optional>
#include <string>

#include "engine_handle/engine_status.hpp"

namespace app_core {

// input_refusal(): nothing while a controller session is Connected, else why input, clicks and
// screenshots have no remote machine to go to.
std::optional<std::string> input_refusal(const engine::EngineStatus& status);

// connect_refusal(): nothing while the controller role is Online; else why a connect cannot start now
// (the role is off or still registering, an attempt or session is under way, this machine is shared
// in a session).
std::optional<std::string> connect_refusal(const engine::EngineStatus& status);

// disconnect_refusal(): nothing while the controller has an attempt or a session to end.
std::optional<std::string> disconnect_refusal(const engine::EngineStatus& status);

// controller_busy(): the controller is requesting, setting up or in a session.
bool controller_busy(const engine::EngineStatus& status);
// host_busy(): this machine is past the consent prompt with a controller.
bool host_busy(const engine::EngineStatus& status);

}  // namespace app_core
