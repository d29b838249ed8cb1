// The texts that report the end of a session (the cause's printed name and the code, message and
// optional hint the SessionEnded event carries) and the notices about the direct link and the
// signaling service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "session_runtime/session_state.hpp"

namespace engine {

using node::SessionEndCause;

// The hint attached to ends that a relay could have avoided (201 characters).
inline constexpr std::string_view kNoRelayHint =
    "This build supports direct connections only (no relay). If both machines are behind symmetric NAT "
    "or UDP is blocked, the connection cannot be established until TURN is added (deferred by the MVP "
    "plan).";

// The notices of a connected session whose direct link went quiet and came back.
inline constexpr std::string_view kLinkInterruptedText =
    "The direct connection to the other machine is interrupted; reconnecting (the session ends if it "
    "stays silent for 20 seconds).";
inline constexpr std::string_view kLinkRestoredText = "The direct connection to the other machine is back.";

// The notices of a signaling service that cannot be reached (an error with kServiceUnreachableCode,
// whose message is the client's "cannot reach the signaling service at <url>: <reason>") and that can
// be reached again.
inline constexpr std::string_view kServiceUnreachableCode = "signaling_unreachable";
inline constexpr std::string_view kServiceUnreachableHint =
    "A session already on the direct connection goes on; new sessions wait until the service answers. "
    "The connection is retried all the time.";
inline constexpr std::string_view kServiceReachableText = "The signaling service can be reached again.";

// The code of the error for a send through the signaling service that failed ("signaling: <reason>").
inline constexpr std::string_view kSignalingFailureCode = "signaling_failure";

struct EndText {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  bool operator==(const EndText&) const = default;
};

// end_reason_text(): User "user_disconnect", Peer "peer_disconnect", Timeout "timeout" (with the hint),
// Rejected(r) "rejected" ("The host declined the connection (<R>).", except that a prompt nobody
// answered reads "Nobody at the host answered the connection request in time." and a busy host "The
// host is in another session."), Canceled "canceled", Collision "collision", TransportError
// "transport_error" (with the hint). A cause with a detail says it in brackets before the message's
// full stop ("The direct connection failed or dropped (the other machine stopped answering on the
// direct connection).").
EndText end_reason_text(const SessionEndCause& cause);

// pairing_unconfirmed_end_text(): the end of a session that the host ended (cause Peer) after it
// challenged the pairing this controller proves and before it showed anything: code
// "pairing_not_confirmed", with what it means for the next request.
EndText pairing_unconfirmed_end_text();

// cause_name() is the printed name: "User", ..., "Rejected(Declined)".
std::string cause_name(const SessionEndCause& cause);

}  // namespace engine
