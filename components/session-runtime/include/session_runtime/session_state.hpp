// The states of the host and controller session machines and the causes that end a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/signaling_envelope.hpp"

namespace node {

// SessionData: what an in-session state knows about its session.
struct SessionData {
  std::string session_id;
  std::string peer;                           // device id of the other machine
  std::optional<std::string> session_secret;  // set once the host has accepted

  bool operator==(const SessionData&) const = default;
};

// SessionEndCause: why a session ended. `reason` is meaningful only for Rejected. `detail` says, for
// people, which end broke and why ("the other machine stopped answering on the direct connection");
// it is empty when the kind says it all, and it takes no part in comparisons.
struct SessionEndCause {
  enum class Kind : std::uint8_t { User, Peer, Timeout, Rejected, Canceled, Collision, TransportError };

  Kind kind = Kind::User;
  protocol::SignalingRejectReason reason = protocol::SignalingRejectReason::Busy;
  std::string detail;

  static SessionEndCause of(Kind kind, std::string detail = {}) {
    return SessionEndCause{kind, protocol::SignalingRejectReason::Busy, std::move(detail)};
  }
  static SessionEndCause rejected(protocol::SignalingRejectReason reason) {
    return SessionEndCause{Kind::Rejected, reason, {}};
  }

  bool operator==(const SessionEndCause& other) const {
    return kind == other.kind && (kind != Kind::Rejected || reason == other.reason);
  }
};

// to_string(): the cause's printed name: the variant name ("User", "TransportError"), a rejection as
// "Rejected(Busy)", "Rejected(Declined)", "Rejected(Timeout)" or "Rejected(Unavailable)".
std::string to_string(const SessionEndCause& cause);

enum class HostStateKind : std::uint8_t {
  Idle, Registering, Online, ConsentPrompted, Exchanging, Connecting, Connected, Disconnected
};

enum class ControllerStateKind : std::uint8_t {
  Idle, Registering, Online, Requesting, Offering, Connecting, Connected, Disconnected
};

// to_string(): the state's display name, exactly as users see it ("ConsentPrompted").
std::string_view to_string(HostStateKind kind);
std::string_view to_string(ControllerStateKind kind);

// MachineState: one machine's state. `session` is filled only in the in-session states (for the host's
// ConsentPrompted without a secret), `cause` only in Disconnected; the factories keep it that way, so
// two states compare equal exactly when they are the same state with the same payload.
template <class Kind>
struct MachineState {
  Kind kind = Kind::Idle;
  SessionData session;
  SessionEndCause cause;

  static MachineState plain(Kind kind) { return MachineState{kind, {}, {}}; }
  static MachineState in_session(Kind kind, SessionData data) { return MachineState{kind, std::move(data), {}}; }
  static MachineState disconnected(SessionEndCause cause) { return MachineState{Kind::Disconnected, {}, cause}; }

  std::string_view name() const { return to_string(kind); }
  bool operator==(const MachineState&) const = default;
};

using HostState = MachineState<HostStateKind>;
using ControllerState = MachineState<ControllerStateKind>;

// The states that belong to a live session: host ConsentPrompted to Connected, controller Requesting
// to Connected.
bool in_session(HostStateKind kind);
bool in_session(ControllerStateKind kind);

}  // namespace node
