// FrameAssembler: the controller's receive side of the video track, turning RTP packets of one stream
// back into whole H.264 access units with their frame id, RTP timestamp, arrival time and loss count.
//
// A frame with a gap in its sequence numbers is never handed on: the partial frame is dropped and
// packets are skipped up to the next marker bit (resync). Late and repeated packets (a sequence number
// at or behind the newest one seen, modulo 2^16) are ignored: they neither count as a gap nor move the
// newest sequence number, so a retransmission never costs a frame. An access unit larger than the cap
// is dropped and assembly waits for the next key frame, since the frames after it cannot be decoded.
//
// Sans-IO: `now` is passed in. One thread (the receive task) owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "h264_rtp.hpp"
#include "node_runtime/transport_records.hpp"
#include "rtc/rtp/packet.hpp"

namespace transport {

inline constexpr std::size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;

struct AssemblyStep {
  std::optional<node::ReceivedVideoFrame> frame;  // a completed access unit
  std::uint32_t frames_dropped = 0;               // frames lost in this step
  bool ignored = false;                           // a late or repeated packet
};

class FrameAssembler {
 public:
  explicit FrameAssembler(std::size_t max_access_unit = kMaxAccessUnitBytes);

  // push() takes one packet at `now`; `frame_id_ext_id` is the negotiated id of the frame-id
  // extension (0: not known yet, the frame then has no id).
  AssemblyStep push(const rtc::rtp::Packet& packet, std::uint8_t frame_id_ext_id, base::Instant now);

  bool resyncing() const { return resync_; }

 private:
  // drop_partial() discards the frame so far and skips to the next frame boundary; a packet that
  // itself carries the marker is that boundary.
  void drop_partial(AssemblyStep& step, bool at_marker);
  void clear_frame_facts();

  std::size_t max_access_unit_;
  H264Depacketizer depacketizer_;
  std::optional<std::uint16_t> last_seq_;
  bool resync_ = false;
  bool in_progress_ = false;
  bool await_keyframe_ = false;
  base::Bytes buffer_;
  std::optional<std::uint64_t> frame_id_;
  std::uint32_t rtp_timestamp_ = 0;
  std::optional<base::Instant> received_at_;
  std::uint32_t lost_packets_ = 0;
};

}  // namespace transport
