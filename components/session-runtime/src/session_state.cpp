/*
 * Turns end causes and the two machines' state kinds into text, and decides which kinds count as
 * being in a session. The functions keep no state. Unlisted values still give text instead of
 * failing.
 */
#include "session_runtime/session_state.hpp"

namespace node {

std::string to_string(const SessionEndCause& cause) {
  using Kind = SessionEndCause::Kind;
  switch (cause.kind) {
    case Kind::User: return "User";
    case Kind::Peer: return "Peer";
    case Kind::Timeout: return "Timeout";
    // The one cause that carries a detail: a busy peer gives "Rejected(Busy)".
    case Kind::Rejected: return "Rejected(" + protocol::display_name(cause.reason) + ")";
    case Kind::Canceled: return "Canceled";
    case Kind::Collision: return "Collision";
    case Kind::TransportError: return "TransportError";
  }
  // A value outside the enum keeps its number in the text, so 42 gives "unknown(42)".
  return "unknown(" + std::to_string(static_cast<int>(cause.kind)) + ")";
}

std::string_view to_string(HostStateKind kind) {
  switch (kind) {
    case HostStateKind::Idle: return "Idle";
    case HostStateKind::Registering: return "Registering";
    case HostStateKind::Online: return "Online";
    case HostStateKind::ConsentPrompted: return "ConsentPrompted";
    case HostStateKind::Exchanging: return "Exchanging";
    case HostStateKind::Connecting: return "Connecting";
    case HostStateKind::Connected: return "Connected";
    case HostStateKind::Disconnected: return "Disconnected";
  }
  return "unknown";
}

std::string_view to_string(ControllerStateKind kind) {
  switch (kind) {
    case ControllerStateKind::Idle: return "Idle";
    case ControllerStateKind::Registering: return "Registering";
    case ControllerStateKind::Online: return "Online";
    case ControllerStateKind::Requesting: return "Requesting";
    case ControllerStateKind::Offering: return "Offering";
    case ControllerStateKind::Connecting: return "Connecting";
    case ControllerStateKind::Connected: return "Connected";
    case ControllerStateKind::Disconnected: return "Disconnected";
  }
  return "unknown";
}

// The session begins with the consent prompt, before anyone has accepted, and Disconnected no
// longer counts. A new host state is outside a session until it is added here.
bool in_session(HostStateKind kind) {
  return kind == HostStateKind::ConsentPrompted || kind == HostStateKind::Exchanging ||
         kind == HostStateKind::Connecting || kind == HostStateKind::Connected;
}

// Counts from the request on, so a controller still waiting for the host's reply is already in a
// session.
bool in_session(ControllerStateKind kind) {
  return kind == ControllerStateKind::Requesting || kind == ControllerStateKind::Offering ||
         kind == ControllerStateKind::Connecting || kind == ControllerStateKind::Connected;
}

}  // namespace node
