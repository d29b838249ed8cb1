// Data-channel records of the peer connection's public face.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace peerlink {

// A channel's key in its peer connection: from a counter, never reused.
using RTCDataChannelId = std::uint64_t;

// Options of create_data_channel. Without options: ordered, reliable, empty protocol, not negotiated.
struct RTCDataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
  // A stream id agreed out of band: the channel opens with the association, without DCEP.
  std::optional<std::uint16_t> negotiated;
};

// One application message: text or binary.
struct RTCDataChannelMessage {
  bool is_string = false;
  base::Bytes data;
  bool operator==(const RTCDataChannelMessage&) const = default;
};

}  // namespace peerlink
