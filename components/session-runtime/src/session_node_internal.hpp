// Helpers shared by the session node's source files (private to session_runtime).
#pragma once

#include <string>
#include <string_view>

#include "base/redact.hpp"

namespace node::internal {

// Overloaded: one visitor from several lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The details of sessions that the node ends for its transport.
inline constexpr std::string_view kLinkFailed = "the link failed on this machine";
inline constexpr std::string_view kLinkClosed = "the link was closed on this machine";
inline constexpr std::string_view kPeerStoppedAnswering = "the other machine stopped answering on the direct connection";

// The observer's text for a failed signaling send.
inline std::string signaling_failure(std::string_view error) {
  return base::redact_sdp_text("signaling: " + std::string(error));
}

}  // namespace node::internal
