/*
 * Judges from an engine status alone whether an action may go ahead. The refusal functions give
 * nullopt when it may, else a sentence that says why not and what to do. They build on
 * controller_busy() and host_busy(), which count attempts under way as well as open sessions.
 */
#include "app_core/session_gate.hpp"

namespace app_core {

bool controller_busy(const engine::EngineStatus& s) {
  const std::string& c = s.controller_state;
  return c == "Requesting" || c == "Offering" || c == "Connecting" || c == "Connected";
}

// A host in "ConsentPrompted" does not count as busy; engine_restart_refusal() tests for that
// state itself.
bool host_busy(const engine::EngineStatus& s) {
  const std::string& h = s.host_state;
  return h == "Exchanging" || h == "Connecting" || h == "Connected";
}

std::optional<std::string> input_refusal(const engine::EngineStatus& s) {
  if (s.controller_state == "Connected") return std::nullopt;
  // "Connected" has already returned, so this covers "Requesting", "Offering" and "Connecting".
  if (controller_busy(s)) {
    return "the session is not open yet (controller " + s.controller_state +
           "): wait until it is Connected (wait_connected) and try again";
  }
  if (host_busy(s)) return "this machine is being controlled, not controlling: there is no remote machine to act on";
  return "no remote session (controller " + s.controller_state + "): connect to a machine first and wait until it is "
         "Connected";
}

std::optional<std::string> connect_refusal(const engine::EngineStatus& s) {
  const std::string& c = s.controller_state;
  // "Online" is the one controller state that may connect, and only while the host side is not
  // busy.
  if (c == "Online") {
    if (host_busy(s)) return std::string("Finish the active sharing session before controlling another machine.");
    return std::nullopt;
  }
  if (controller_busy(s)) return "a session is already under way (controller " + c + "): disconnect it first";
  if (c == "Idle") {
    return std::string("the controller role is off: turn it on in the window (its Connect does it) and try again");
  }
  // States other than "Online", "Idle" and the four busy ones end here.
  return "the controller role is not ready yet (" + c + "): it registers with the signaling service again within "
         "seconds; try again then";
}

std::optional<std::string> disconnect_refusal(const engine::EngineStatus& s) {
  if (controller_busy(s)) return std::nullopt;
  return "there is no session or connection attempt to end (controller " + s.controller_state + ")";
}

}  // namespace app_core
