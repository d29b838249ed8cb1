// ChannelQueue: the bounded outbound queue of one data channel, between the engine thread's
// send_on_channel() and the channel's writer task, with its counters and its depth trail.
//
// Refusing queues ("control", "input-reliable", "chat") fail a message that does not fit; replacing
// queues ("input-fast", "cursor") drop their oldest message instead, since stale input and cursor
// positions are worth nothing. The depth trail records each change of the queue's length (at most
// 64 entries, the newest kept) for the session's queue samples.
//
// The messages sit in a base::BoundedRing whose hook keeps the trail.
//
// Threads: push() and the figures on the engine thread, pop() and put_back() on the writer task;
// every operation may be called from any thread. Lock order: queue, then trail.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bounded_ring.hpp"
#include "base/bytes.hpp"
#include "base/named_mutex.hpp"
#include "base/result.hpp"
#include "executor.hpp"
#include "session_runtime/transport_records.hpp"

namespace transport {

class DataChannelHandle;

inline constexpr std::size_t kDepthTrailCapacity = 64;

struct QueueSpec {
  node::ChannelKind kind = node::ChannelKind::Control;
  std::size_t capacity = 0;
  bool replace_oldest = false;
  bool records_trail = true;  // the chat queue keeps no trail: queue samples cover kinds 0 to 3
};

// The queue table: kinds 0 to 3, then chat (kind 4, carried on its own channel "chat").
inline constexpr std::size_t kChannelQueueCount = 5;
QueueSpec queue_spec(node::ChannelKind kind);

class ChannelQueue {
 public:
  explicit ChannelQueue(QueueSpec spec);

  // push() copies one message in: "<label> send queue full (capacity <n>)" when a refusing queue is
  // full. Signals the notifier.
  base::Status push(base::ByteView bytes);
  // pop() takes the oldest message (counted as dequeued, depth recorded); nothing when empty.
  std::optional<base::Bytes> pop();
  // put_back() returns a message that could not be sent to the front, ahead of newer ones; capacity
  // is not checked and no depth is recorded.
  void put_back(base::Bytes message);

  std::size_t depth();
  // take_trail() removes and returns the recorded depths, oldest first.
  std::vector<node::DepthSample> take_trail();

  const QueueSpec& spec() const { return spec_; }
  // The ring's figures: refused pushes are `dropped`, accepted ones `enqueued`, pops `dequeued`.
  base::RingCounters counters() { return messages_.lock()->counters(); }
  std::uint32_t high_water() { return static_cast<std::uint32_t>(counters().high_water); }
  std::uint64_t dropped() { return counters().refused; }
  std::uint64_t replaced() { return counters().replaced; }
  std::uint64_t enqueued() { return counters().pushed; }
  std::uint64_t dequeued() { return counters().popped; }
  std::uint64_t trail_evicted() const { return trail_evicted_.load(); }

  Notifier& notifier() { return notifier_; }

  // attach() fills the channel slot once: true when the slot was empty and now holds `channel`.
  bool attach(std::shared_ptr<DataChannelHandle> channel);
  std::shared_ptr<DataChannelHandle> channel();

 private:
  // record_depth() needs the queue lock held (the caller's).
  void record_depth(std::size_t depth);

  const QueueSpec spec_;
  base::Guarded<std::deque<node::DepthSample>> trail_{"depth trail"};
  std::atomic<std::uint64_t> trail_evicted_{0};
  base::Guarded<base::BoundedRing<base::Bytes>> messages_;
  Notifier notifier_;
  std::mutex slot_mutex_;
  std::shared_ptr<DataChannelHandle> channel_;  // guarded by slot_mutex_
};

using ChannelQueues = std::array<std::shared_ptr<ChannelQueue>, kChannelQueueCount>;

// new_channel_queues() makes the five queues, indexed by kind.
ChannelQueues new_channel_queues();

// queue_stats_of() reads the figures of kinds 0 to 3.
node::ChannelQueueStats queue_stats_of(const ChannelQueues& queues);

// take_depth_trails() drains the trails of kinds 0 to 3 in kind order.
std::vector<node::DepthSample> take_depth_trails(const ChannelQueues& queues);

}  // namespace transport
