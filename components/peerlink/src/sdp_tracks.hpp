// What a remote description announces of its incoming tracks: simulcast rids (RFC 8851, RFC 8853)
// and per-section track details (mid, kind, stream and track id, SSRCs with their repair and FEC
// SSRCs). Unreadable lines are skipped with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "peerlink/enums.hpp"
#include "rtc/sdp/session_description.hpp"

namespace peerlink {

struct SimulcastRid {
  enum class Direction : std::uint8_t { Send, Recv };
  std::string id;
  Direction direction = Direction::Send;
  std::string params;
  bool paused = false;
  bool operator==(const SimulcastRid&) const = default;
};

struct TrackDetails {
  std::string mid;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::string stream_id;
  std::string id;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint32_t> repair_ssrc;
  std::optional<std::uint32_t> fec_ssrc;
  std::vector<std::string> rids;
  bool operator==(const TrackDetails&) const = default;
};

// parse_rid() reads an a=rid value: "<id> <send|recv> [params]" (direction in any case).
base::Result<SimulcastRid> parse_rid(std::string_view value);

// get_rids() lists the section's rids, ordered as its last simulcast line names them (paused ones
// marked); rids the simulcast line does not name follow in attribute order.
std::vector<SimulcastRid> get_rids(const rtc::sdp::MediaDescription& section);

// track_details_from_sdp() lists the incoming tracks of every sending section in order (recvonly and
// inactive sections, sections without a mid and the data-channel section announce none).
std::vector<TrackDetails> track_details_from_sdp(const rtc::sdp::SessionDescription& description);

}  // namespace peerlink
