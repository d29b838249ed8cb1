#include "frame_assembler.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "video_framing.hpp"

namespace transport {
namespace {

// A jump further ahead than the sender keeps packets for resending (the NACK responder's 1024) cannot
// be repaired: the assembler starts over from there.
constexpr std::int64_t kMaxJump = 1024;
// A hole of more packets than this after a silence is an outage's, not a packet or two lost when the
// stream resumed (those are repaired as usual).
constexpr std::int64_t kOutageHole = 16;

bool slice_starts_picture(std::uint8_t type, base::ByteView rest) {
  // first_mb_in_slice is the slice header's first field, ue(v): the value 0 is the single bit 1.
  if (type == 1 || type == kNalIdr) return !rest.empty() && (rest[0] & 0x80) != 0;
  return type == 6 || type == kNalSps || type == kNalPps || type == kNalAud;
}

std::uint32_t saturate(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

bool starts_h264_frame(base::ByteView payload) {
  if (payload.empty()) return false;
  const std::uint8_t type = payload[0] & 0x1F;
  if (type == kNalStapA) {
    // 1-byte header, then the first unit's 16-bit size and its NAL header.
    if (payload.size() < 4) return false;
    return slice_starts_picture(payload[3] & 0x1F, payload.subspan(4));
  }
  if (type == kNalFuA) {
    if (payload.size() < 2 || (payload[1] & 0x80) == 0) return false;  // not the first fragment
    return slice_starts_picture(payload[1] & 0x1F, payload.subspan(2));
  }
  return slice_starts_picture(type, payload.subspan(1));
}

FrameAssembler::FrameAssembler(std::size_t max_access_unit, RepairWaitConfig config)
    : max_access_unit_(max_access_unit),
      config_(config),
      depacketizer_(max_access_unit),
      repair_(config.initial_repair) {}

void FrameAssembler::set_path_rtt(base::Duration rtt) { path_rtt_ = rtt; }

base::Duration FrameAssembler::repair_wait() const {
  // A hole filled by a packet that was only reordered says nothing about a resend: the path's round
  // trip is the least a repair takes.
  const base::Duration repair = std::max(repair_, path_rtt_);
  const auto scaled =
      std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(repair) * config_.rounds) + config_.margin;
  return std::clamp<base::Duration>(scaled, config_.min_wait, config_.max_wait);
}

std::int64_t FrameAssembler::unwrap(std::uint16_t seq) {
  if (!last_unwrapped_) {
    last_unwrapped_ = seq;
    return seq;
  }
  const auto diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last_unwrapped_)));
  const std::int64_t u = *last_unwrapped_ + diff;
  last_unwrapped_ = std::max(*last_unwrapped_, u);
  return u;
}

void FrameAssembler::note_missing(std::int64_t from, std::int64_t to, base::Instant now) {
  for (std::int64_t s = from; s <= to; ++s) missing_.emplace(s, now);
}

void FrameAssembler::note_filled(std::int64_t seq, base::Instant now, AssemblyStep& step) {
  auto it = missing_.find(seq);
  if (it == missing_.end()) return;
  const base::Duration took = now - it->second;
  missing_.erase(it);
  ++step.repaired;
  repair_ = (repair_ * 3 + took) / 4;
}

std::optional<std::int64_t> FrameAssembler::first_missing() const {
  if (missing_.empty()) return std::nullopt;
  return missing_.begin()->first;
}

bool FrameAssembler::starts_frame(std::int64_t seq) const {
  auto it = packets_.find(seq);
  if (it == packets_.end()) return false;
  if (it != packets_.begin()) {
    auto before = std::prev(it);
    if (before->first == seq - 1) return before->second.marker;
  }
  return starts_h264_frame(it->second.payload);
}

void FrameAssembler::drop_until(std::int64_t seq) {
  while (!packets_.empty() && packets_.begin()->first < seq) {
    held_bytes_ -= packets_.begin()->second.payload.size();
    packets_.erase(packets_.begin());
  }
  while (!missing_.empty() && missing_.begin()->first < seq) missing_.erase(missing_.begin());
}

void FrameAssembler::report_loss(AssemblyStep& step) {
  if (lost_ == 0) return;
  node::ReceivedVideoFrame notice;
  notice.lost_packets = saturate(lost_);
  lost_ = 0;
  step.frames.push_back(std::move(notice));
}

AssemblyStep FrameAssembler::push(const rtc::rtp::Packet& packet, std::uint8_t frame_id_ext_id, base::Instant now) {
  AssemblyStep step;
  const std::int64_t u = unwrap(packet.header.sequence_number);
  const bool after_silence = last_arrival_ && now - *last_arrival_ >= repair_wait();
  last_arrival_ = now;
  if (!started_) {
    started_ = true;
    next_ = u;
    // Joined inside a picture (its start was lost): nothing decodes before the next key frame.
    if (!starts_h264_frame(packet.payload)) {
      need_start_ = true;
      lost_ = 1;
    }
  }
  if (u < next_ || packets_.contains(u)) {
    ++step.ignored;
    return step;
  }
  const std::int64_t highest = packets_.empty() ? next_ - 1 : std::max(packets_.rbegin()->first, next_ - 1);
  const std::int64_t newest = missing_.empty() ? highest : std::max(highest, missing_.rbegin()->first);
  // Past a jump longer than the sender keeps packets for, or a hole that opened while nothing came
  // for longer than a repair may take (the link was down: what it lost then is too old to wait for,
  // and the frames after it need a key frame anyway), nothing held can be completed in time.
  if (u - newest > kMaxJump || (after_silence && u - newest > kOutageHole)) {
    // Nothing held can be completed any more: count what is missing and start over here.
    lost_ += static_cast<std::uint64_t>(u - next_) - packets_.size();
    ++step.frames_dropped;
    drop_until(u);
    next_ = u;
    need_start_ = true;
  } else if (u > newest + 1) {
    note_missing(newest + 1, u - 1, now);
  } else if (u <= newest) {
    note_filled(u, now, step);
  }

  Held held;
  held.payload = packet.payload;
  held.marker = packet.header.marker;
  held.timestamp = packet.header.timestamp;
  held.arrival = now;
  if (frame_id_ext_id != 0) {
    if (auto value = packet.header.get_extension(frame_id_ext_id)) held.frame_id = read_frame_id(*value);
  }
  held_bytes_ += held.payload.size();
  packets_.emplace(u, std::move(held));

  // A hold larger than any access unit can be: what is at the head will not be completed.
  while (held_bytes_ > max_access_unit_ && !packets_.empty()) give_up(step);
  deliver(step);
  report_loss(step);
  return step;
}

AssemblyStep FrameAssembler::handle_timeout(base::Instant now) {
  AssemblyStep step;
  for (auto due = poll_timeout(); due && *due <= now; due = poll_timeout()) give_up(step);
  report_loss(step);
  return step;
}

std::optional<base::Instant> FrameAssembler::poll_timeout() const {
  if (packets_.empty()) return std::nullopt;
  // deliver() leaves only an incomplete head: wait from when a later packet showed its hole, or, with
  // nothing after it, from the last arrival.
  if (auto hole = first_missing()) return missing_.at(*hole) + repair_wait();
  return *last_arrival_ + repair_wait();
}

void FrameAssembler::give_up(AssemblyStep& step) {
  ++step.frames_dropped;
  // The head frame's timestamp, when any of its packets is here: its later slices are no start.
  std::optional<std::uint32_t> head_ts;
  if (!packets_.empty() && packets_.begin()->first == next_) head_ts = packets_.begin()->second.timestamp;
  std::optional<std::int64_t> resume;
  for (auto it = packets_.begin(); it != packets_.end(); ++it) {
    if (it->first <= next_) continue;
    if (head_ts && it->second.timestamp == *head_ts) continue;
    if (starts_frame(it->first)) {
      resume = it->first;
      break;
    }
  }
  const std::int64_t until = resume ? *resume : (packets_.empty() ? next_ : packets_.rbegin()->first + 1);
  std::int64_t held_before = 0;
  for (auto it = packets_.begin(); it != packets_.end() && it->first < until; ++it) ++held_before;
  lost_ += static_cast<std::uint64_t>(std::max<std::int64_t>(until - next_ - held_before, 1));
  drop_until(until);
  next_ = until;
  // Without a frame start in sight, wait for one: the next packets may be the rest of a lost frame.
  need_start_ = !resume;
  deliver(step);
}

void FrameAssembler::deliver(AssemblyStep& step) {
  for (;;) {
    if (need_start_) {
      auto start = std::find_if(packets_.begin(), packets_.end(), [&](const auto& p) { return starts_frame(p.first); });
      if (start == packets_.end()) {
        // Pieces of a frame whose start is missing: they wait with the rest (a late start may still
        // come) and are given up like any incomplete frame.
        if (!packets_.empty()) next_ = std::max(next_, packets_.begin()->first);
        return;
      }
      drop_until(start->first);
      next_ = start->first;
      need_start_ = false;
    }
    auto it = packets_.find(next_);
    if (it == packets_.end()) return;
    std::int64_t last = next_;
    while (!it->second.marker) {
      ++it;
      if (it == packets_.end() || it->first != last + 1) return;  // incomplete: wait
      ++last;
    }
    const bool whole = assemble(next_, last, step);
    drop_until(last + 1);
    next_ = last + 1;
    if (!whole) report_loss(step);
  }
}

bool FrameAssembler::assemble(std::int64_t first, std::int64_t last, AssemblyStep& step) {
  node::ReceivedVideoFrame frame;
  depacketizer_.reset();
  std::optional<std::uint32_t> id_timestamp;
  std::uint32_t last_timestamp = 0;
  for (auto it = packets_.find(first); it != packets_.end() && it->first <= last; ++it) {
    const Held& p = it->second;
    if (!frame.frame_id && p.frame_id) {
      frame.frame_id = p.frame_id;
      id_timestamp = p.timestamp;
    }
    last_timestamp = p.timestamp;
    if (!frame.received_at || p.arrival < *frame.received_at) frame.received_at = p.arrival;
    if (!depacketizer_.push(p.payload, frame.data).ok() || frame.data.size() > max_access_unit_) {
      const bool oversized = frame.data.size() > max_access_unit_;
      ++step.frames_dropped;
      lost_ += static_cast<std::uint64_t>(last - first + 1);
      if (oversized) await_keyframe_ = true;
      return false;
    }
  }
  frame.rtp_timestamp = id_timestamp.value_or(last_timestamp);
  frame.keyframe = h264_is_keyframe(frame.data);
  if (await_keyframe_ && !frame.keyframe) {
    ++step.frames_dropped;
    return true;  // the loss was reported when the oversized unit was dropped
  }
  await_keyframe_ = false;
  frame.lost_packets = saturate(lost_);
  lost_ = 0;
  step.frames.push_back(std::move(frame));
  return true;
}

}  // namespace transport
