/*
 * Turns a peer connection event into one line of readable text by visiting the variant and
 * choosing the branch for the type it holds.
 */
#include "peerlink/events.hpp"

namespace peerlink {

std::string describe(const RTCPeerConnectionEvent& event) {
  // The branches are chosen at compile time, so each may use members that only its own type has,
  // such as e.state or e.id.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NegotiationNeeded>) {
          return "negotiation needed";
        } else if constexpr (std::is_same_v<T, SignalingStateChange>) {
          return "signaling state changed: " + to_string(e.state);
        } else if constexpr (std::is_same_v<T, IceGatheringStateChange>) {
          return "ice gathering state changed: " + to_string(e.state);
        } else if constexpr (std::is_same_v<T, IceConnectionStateChange>) {
          return "ice connection state changed: " + to_string(e.state);
        } else if constexpr (std::is_same_v<T, PeerConnectionStateChange>) {
          return "peer connection state changed: " + to_string(e.state);
        } else if constexpr (std::is_same_v<T, LocalCandidate>) {
          // Only the candidate's type goes into the text; its other details are left out.
          return "local candidate " + to_string(e.candidate.candidate_type);
        } else if constexpr (std::is_same_v<T, RTCTrackEventInit>) {
          return "track on transceiver " + std::to_string(e.receiver_id) + " ssrc " + std::to_string(e.ssrc);
        } else if constexpr (std::is_same_v<T, OnOpen>) {
          return "data channel " + std::to_string(e.id) + " open";
        } else if constexpr (std::is_same_v<T, OnClose>) {
          return "data channel " + std::to_string(e.id) + " closed";
        } else if constexpr (std::is_same_v<T, OnBufferedAmountLow>) {
          return "data channel " + std::to_string(e.id) + " buffered amount low";
        } else if constexpr (std::is_same_v<T, OnBufferedAmountHigh>) {
          return "data channel " + std::to_string(e.id) + " buffered amount high";
        } else {
          // This branch takes whatever type was not named above and needs a `text` member. A new
          // event type without one fails to compile here, while one that has it would be described
          // as an error until it gets its own branch.
          return "error: " + e.text;
        }
      },
      event);
}

}  // namespace peerlink
