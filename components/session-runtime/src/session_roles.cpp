/*
 * Gives fixed text for machine roles and timer kinds; the views point at string literals, so they
 * stay valid, and a value outside its enum comes back as "unknown".
 */
#include "session_runtime/session_roles.hpp"

namespace node {

std::string_view to_string(MachineRole role) {
  switch (role) {
    case MachineRole::Host: return "host";
    case MachineRole::Controller: return "controller";
  }
  return "unknown";
}

// Differs from the role's to_string only for the controller, which is "ctrl" here.
std::string_view role_word(MachineRole role) {
  switch (role) {
    case MachineRole::Host: return "host";
    case MachineRole::Controller: return "ctrl";
  }
  return "unknown";
}

std::string_view to_string(TimerKind kind) {
  switch (kind) {
    case TimerKind::HostConsent: return "HostConsent";
    case TimerKind::HostConnect: return "HostConnect";
    case TimerKind::ControllerRequest: return "ControllerRequest";
    case TimerKind::ControllerConnect: return "ControllerConnect";
    case TimerKind::LinkLost: return "LinkLost";
  }
  return "unknown";
}

}  // namespace node
