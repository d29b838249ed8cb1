// The public events a peer connection queues for its driver (drained with poll_event()).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "peerlink/data_channel.hpp"
#include "peerlink/enums.hpp"
#include "peerlink/ice_candidate.hpp"

namespace peerlink {

// Negotiation is needed (once per need; cleared by reaching stable with nothing left to do).
struct NegotiationNeeded {};
struct SignalingStateChange { RTCSignalingState state; };
struct IceGatheringStateChange { RTCIceGatheringState state; };
struct IceConnectionStateChange { RTCIceConnectionState state; };
struct PeerConnectionStateChange { RTCPeerConnectionState state; };

// A local candidate the agent accepted, to be signalled to the peer (with RTCIceCandidate::to_json).
struct LocalCandidate {
  RTCIceCandidate candidate;
  std::optional<std::string> url;
};

// A remote stream was bound to a receiver: its first packet arrived.
struct RTCTrackEventInit {
  std::size_t receiver_id = 0;  // the transceiver's position
  std::string track_id;
  std::vector<std::string> stream_ids;
  std::uint32_t ssrc = 0;
  std::optional<std::string> rid;
};

// Data-channel events. OnOpen comes for channels this side created and for channels the peer opened
// (by_peer true); the channel's label and options are read with RTCPeerConnection::data_channel().
struct OnOpen { RTCDataChannelId id; bool by_peer = false; };
struct OnClose { RTCDataChannelId id; };
struct OnBufferedAmountLow { RTCDataChannelId id; };
struct OnBufferedAmountHigh { RTCDataChannelId id; };

// Something went wrong that is no answer to a call: a remote relay candidate that was refused, a
// channel the peer opened beyond the limit. The text names kinds and numbers, never payloads or SDP.
struct PeerConnectionError { std::string text; };

using RTCPeerConnectionEvent =
    std::variant<NegotiationNeeded, SignalingStateChange, IceGatheringStateChange, IceConnectionStateChange,
                 PeerConnectionStateChange, LocalCandidate, RTCTrackEventInit, OnOpen, OnClose, OnBufferedAmountLow,
                 OnBufferedAmountHigh, PeerConnectionError>;

// describe() names an event for logs ("peer connection state changed: connected"); no payloads.
std::string describe(const RTCPeerConnectionEvent& event);

}  // namespace peerlink
