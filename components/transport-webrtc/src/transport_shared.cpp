/*
 * Holds what the runtime's tasks and the polling side share: events, received video, known
 * candidates, channel readiness and counters. Producers push and then wake the reader, except that
 * video goes straight to an inlet when one is set.
 */
#include "transport_shared.hpp"

#include <utility>

namespace transport {

bool CandidateSet::contains(const std::string& candidate) { return texts_.lock()->count(candidate) != 0; }

void CandidateSet::remember(const std::string& candidate) {
  auto texts = texts_.lock();
  texts->insert(candidate);
  // Bounds the memory by forgetting everything but the newest text; a forgotten candidate is then
  // treated as new.
  if (texts->size() > kCandidateSetCapacity) {
    texts->clear();
    texts->insert(candidate);
  }
}

std::size_t CandidateSet::size() { return texts_.lock()->size(); }

void TransportShared::set_waker(std::function<void()> waker) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(waker);
}

void TransportShared::wake() {
  // The waker runs under the lock, so once set_waker() returns the old one is no longer running. A
  // waker should not call back into set_waker() or wake().
  std::lock_guard lock(waker_mutex_);
  if (waker_) waker_();
}

void TransportShared::push_event(node::TransportEvent event) {
  if (events.push(std::move(event))) ++events_dropped;
  wake();
}

std::optional<node::TransportEvent> TransportShared::pop_event() { return events.pop(); }

std::size_t TransportShared::event_count() { return events.size(); }

void TransportShared::set_video_inlet(std::function<void(node::ReceivedVideoFrame)> inlet) {
  std::lock_guard lock(inlet_mutex_);
  // Waiting frames are drained under the same lock that push_video() takes, so they reach the
  // inlet before newer ones.
  if (inlet) {
    while (auto waiting = video_queue.pop()) inlet(std::move(*waiting));
  }
  inlet_ = std::move(inlet);
}

void TransportShared::push_video(node::ReceivedVideoFrame frame) {
  // Read before the frame is moved away; a frame without data is not counted as received.
  const bool notice = frame.data.empty();
  if (!notice) ++video_frames_received;
  {
    std::lock_guard lock(inlet_mutex_);
    if (inlet_) {
      inlet_(std::move(frame));
      return;
    }
    if (video_queue.push(std::move(frame))) ++video_frames_dropped;
  }
  wake();
}

std::optional<node::ReceivedVideoFrame> TransportShared::pop_video() { return video_queue.pop(); }

bool TransportShared::mark_open(node::ChannelKind kind) {
  const auto index = static_cast<std::uint8_t>(kind);
  if (index >= 4) return false;  // chat is outside the ready mask
  const auto bit = static_cast<std::uint8_t>(1u << index);
  // fetch_or() returns the old mask, so the new bit is added again: 0b0111 with kind 3 gives
  // 0b1111.
  const std::uint8_t mask = open_mask.fetch_or(bit) | bit;
  if (mask != kAllChannelsOpen) return false;
  // True only for the first call that finds the mask complete; repeats get false.
  return ready.exchange(1) == 0;
}

node::TransportCounters TransportShared::counters() const {
  // Each counter is loaded separately, so the figures may come from slightly different moments.
  node::TransportCounters c;
  c.video_frames_dropped = video_frames_dropped.load();
  c.video_frames_sent = video_frames_sent.load();
  c.video_frames_received = video_frames_received.load();
  c.rtp_packets_sent = rtp_packets_sent.load();
  c.rtp_packets_received = rtp_packets_received.load();
  c.events_dropped = events_dropped.load();
  return c;
}

}  // namespace transport
