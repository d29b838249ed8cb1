// TransportShared: what a transport shares with its tasks: the event queue that the session polls,
// the received-video queue, the counters, the remote-candidate set, the previous statistics sample,
// the closing flag and the channel open mask.
//
// Every member may be used from any thread: the queues behind short named locks, the rest atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/bounded_ring.hpp"
#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "session_runtime/transport_records.hpp"

namespace transport {

inline constexpr std::size_t kEventQueueCapacity = 256;
// Received frames wait here for the engine thread. A frame evicted here is a gap in the stream's
// chain of references, which costs a key frame; a key frame on a paced link delays the frames behind
// it, which then arrive together. So the queue holds half a second of frames at 60 fps, enough for that
// burst and for an engine thread that was held up.
inline constexpr std::size_t kVideoQueueCapacity = 32;
inline constexpr std::size_t kCandidateSetCapacity = 128;
inline constexpr std::uint8_t kAllChannelsOpen = 0x0F;  // kinds 0 to 3

// The remote candidates already applied, so that a repeated one is not applied again. A candidate is
// remembered only once the peer connection took it: one refused earlier (say, before the remote
// description) is applied when it comes again. Past 128 texts the set starts over with the newest.
class CandidateSet {
 public:
  bool contains(const std::string& candidate);
  void remember(const std::string& candidate);
  std::size_t size();

 private:
  base::Guarded<std::unordered_set<std::string>> texts_{"dedupe"};
};

// NewestQueue: a base::BoundedRing behind a named lock that keeps the newest `capacity` items.
template <class T>
class NewestQueue {
 public:
  NewestQueue(std::string name, std::size_t capacity)
      : items_(std::move(name), capacity, base::FullPolicy::ReplaceOldest) {}
  // push() appends; true when the oldest item was discarded to make room.
  bool push(T item) { return items_.lock()->push(std::move(item)) == base::RingChange::Replaced; }
  std::optional<T> pop() { return items_.lock()->pop(); }
  std::size_t size() { return items_.lock()->size(); }

 private:
  base::Guarded<base::BoundedRing<T>> items_;
};

// The byte counters and instant of the previous stats() call.
struct BitrateSample {
  std::optional<base::Instant> at;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

struct TransportShared {
  // push_event() appends an event; a full queue drops its oldest event (counted in events_dropped).
  void push_event(node::TransportEvent event);
  std::optional<node::TransportEvent> pop_event();
  std::size_t event_count();

  // push_video() appends a received frame or loss notice (a frame without data, counted as neither
  // received nor dropped); a full queue drops its oldest (counted as dropped).
  void push_video(node::ReceivedVideoFrame frame);
  std::optional<node::ReceivedVideoFrame> pop_video();

  // set_waker() installs what push_event() and push_video() call after queueing (none: nothing).
  void set_waker(std::function<void()> waker);
  // set_video_inlet(): push_video() hands each frame to `inlet` from now on instead of queueing it,
  // after what waits in the queue (none: frames queue again). Once it returns, the inlet it replaced
  // is called no more.
  void set_video_inlet(std::function<void(node::ReceivedVideoFrame)> inlet);

  // mark_open() sets the kind's bit in the open mask; true exactly once per transport: when this
  // call completed the four queued channels (the caller then pushes ChannelsReady).
  bool mark_open(node::ChannelKind kind);

  bool is_closing() const { return closing.load(); }

  NewestQueue<node::TransportEvent> events{"event queue", kEventQueueCapacity};
  std::atomic<std::uint64_t> events_dropped{0};
  NewestQueue<node::ReceivedVideoFrame> video_queue{"video queue", kVideoQueueCapacity};
  std::atomic<std::uint64_t> video_frames_sent{0};
  std::atomic<std::uint64_t> video_frames_received{0};
  std::atomic<std::uint64_t> video_frames_dropped{0};
  std::atomic<std::uint64_t> rtp_packets_sent{0};
  std::atomic<std::uint64_t> rtp_packets_received{0};
  // The selected pair's round trip as the last stats() saw it (0 until then), in microseconds: the
  // receive task's repair wait is never shorter than what a resend needs on this path.
  std::atomic<std::int64_t> path_rtt_us{0};
  CandidateSet candidates;
  base::Guarded<BitrateSample> bitrate_sample{"bitrate sample"};
  std::atomic<bool> closing{false};
  std::atomic<std::uint8_t> open_mask{0};
  std::atomic<std::uint8_t> ready{0};

  node::TransportCounters counters() const;

 private:
  void wake();
  std::mutex waker_mutex_;
  std::function<void()> waker_;
  // Held while a frame is queued or handed to the inlet, so that a frame never passes one queued
  // before it.
  std::mutex inlet_mutex_;
  std::function<void(node::ReceivedVideoFrame)> inlet_;  // guarded by inlet_mutex_
};

}  // namespace transport
