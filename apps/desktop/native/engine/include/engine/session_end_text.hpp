// The texts that report the end of a session: the cause's printed name and the code, message and
// optional hint the SessionEnded event carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "node_runtime/session_state.hpp"

namespace engine {

using node::SessionEndCause;

// The hint attached to ends that a relay could have avoided (201 characters).
inline constexpr std::string_view kNoRelayHint =
    "This build supports direct connections only (no relay). If both machines are behind symmetric NAT "
    "or UDP is blocked, the connection cannot be established until TURN is added (deferred by the MVP "
    "plan).";

struct EndText {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  bool operator==(const EndText&) const = default;
};

// end_reason_text(): User "user_disconnect", Peer "peer_disconnect", Timeout "timeout" (with the hint),
// Rejected(r) "rejected" ("The host declined the connection (<R>)."), Canceled "canceled", Collision
// "collision", TransportError "transport_error" (with the hint).
EndText end_reason_text(const SessionEndCause& cause);

// cause_name() is the printed name: "User", ..., "Rejected(Declined)".
std::string cause_name(const SessionEndCause& cause);

}  // namespace engine
