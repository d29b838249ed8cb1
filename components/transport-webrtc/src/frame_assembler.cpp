#include "frame_assembler.hpp"

#include <limits>
#include <utility>

#include "video_framing.hpp"

namespace transport {

FrameAssembler::FrameAssembler(std::size_t max_access_unit)
    : max_access_unit_(max_access_unit), depacketizer_(max_access_unit) {}

void FrameAssembler::clear_frame_facts() {
  frame_id_.reset();
  received_at_.reset();
  lost_packets_ = 0;
}

void FrameAssembler::drop_partial(AssemblyStep& step, bool at_marker) {
  buffer_.clear();
  depacketizer_.reset();
  in_progress_ = false;
  ++step.frames_dropped;
  resync_ = !at_marker;
  clear_frame_facts();
}

AssemblyStep FrameAssembler::push(const rtc::rtp::Packet& packet, std::uint8_t frame_id_ext_id, base::Instant now) {
  AssemblyStep step;
  const std::uint16_t seq = packet.header.sequence_number;
  const bool marker = packet.header.marker;

  if (last_seq_) {
    const std::uint16_t ahead = static_cast<std::uint16_t>(seq - *last_seq_);
    if (ahead == 0 || ahead >= 0x8000) {
      step.ignored = true;
      return step;
    }
    if (ahead != 1) {
      if (resync_) {
        const std::uint64_t lost = std::uint64_t{lost_packets_} + (ahead - 1u);
        lost_packets_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(lost, std::numeric_limits<std::uint32_t>::max()));
      } else if (in_progress_) {
        drop_partial(step, false);
      }
    }
  }
  last_seq_ = seq;

  if (resync_) {
    if (marker) resync_ = false;
    return step;
  }

  if (!frame_id_) {
    if (frame_id_ext_id != 0) {
      if (auto value = packet.header.get_extension(frame_id_ext_id)) frame_id_ = read_frame_id(*value);
    }
    rtp_timestamp_ = packet.header.timestamp;
  }
  if (!received_at_) received_at_ = now;

  if (!depacketizer_.push(packet.payload, buffer_).ok()) {
    drop_partial(step, marker);
    return step;
  }
  if (buffer_.size() > max_access_unit_) {
    drop_partial(step, marker);
    await_keyframe_ = true;
    return step;
  }
  in_progress_ = true;
  if (!marker) return step;

  node::ReceivedVideoFrame frame;
  frame.data = std::exchange(buffer_, {});
  in_progress_ = false;
  frame.keyframe = h264_is_keyframe(frame.data);
  frame.frame_id = frame_id_;
  frame.rtp_timestamp = rtp_timestamp_;
  frame.received_at = received_at_;
  frame.lost_packets = lost_packets_;
  clear_frame_facts();
  if (await_keyframe_ && !frame.keyframe) {
    ++step.frames_dropped;
    return step;
  }
  await_keyframe_ = false;
  step.frame = std::move(frame);
  return step;
}

}  // namespace transport
