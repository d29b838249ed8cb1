/*
 * Buffers each data channel's outgoing messages in a bounded ring and keeps figures on how full it
 * gets. Changes to the ring reach record_depth() through the ring's hook, while push() also
 * signals the notifier the writer sleeps on. The free functions at the end build and read the
 * whole set of queues, indexed by kind.
 */
#include "channel_queue.hpp"

#include <string>
#include <utility>

#include "base/clock.hpp"

namespace transport {

QueueSpec queue_spec(node::ChannelKind kind) {
  using K = node::ChannelKind;
  switch (kind) {
    case K::Control: return {kind, 256, false, true};
    case K::InputFast: return {kind, 32, true, true};
    case K::InputReliable: return {kind, 256, false, true};
    case K::Cursor: return {kind, 8, true, true};
    case K::Chat: return {kind, 64, false, false};
  }
  return {kind, 0, false, false};
}

ChannelQueue::ChannelQueue(QueueSpec spec)
    : spec_(spec),
      messages_("channel queue", spec.capacity,
                spec.replace_oldest ? base::FullPolicy::ReplaceOldest : base::FullPolicy::RejectNewest,
                [this](base::RingChange change, std::size_t depth) {
                  if (change != base::RingChange::Refused) record_depth(depth);
                }) {}

base::Status ChannelQueue::push(base::ByteView bytes) {
  base::Bytes copy(bytes.begin(), bytes.end());
  if (messages_.lock()->push(std::move(copy)) == base::RingChange::Refused) {
    return base::state_error(protocol::to_string(spec_.kind) + " send queue full (capacity " +
                             std::to_string(spec_.capacity) + ")");
  }
  // The ring's lock was released at the end of the condition above, so the woken writer does not
  // find it held by this push.
  notifier_.notify();
  return {};
}

std::optional<base::Bytes> ChannelQueue::pop() { return messages_.lock()->pop(); }

void ChannelQueue::put_back(base::Bytes message) {
  auto queue = messages_.lock();
  queue->put_back(std::move(message));
}

std::size_t ChannelQueue::depth() { return messages_.lock()->size(); }

void ChannelQueue::record_depth(std::size_t depth) {
  if (!spec_.records_trail) return;
  auto trail = trail_.lock();
  const auto depth32 = static_cast<std::uint32_t>(depth);
  // Repeats are skipped. For example, a pop from 3 to 2 records 2, put_back() restores 3
  // unrecorded, and the retry's pop reports 2 again, which adds nothing.
  if (!trail->empty() && trail->back().depth == depth32) return;
  trail->push_back(node::DepthSample{base::monotonic_ns(), depth32, spec_.kind});
  // The 65th sample pushes out the oldest and adds 1 to the eviction count, which take_trail()
  // does not reset.
  while (trail->size() > kDepthTrailCapacity) {
    trail->pop_front();
    ++trail_evicted_;
  }
}

std::vector<node::DepthSample> ChannelQueue::take_trail() {
  auto trail = trail_.lock();
  std::vector<node::DepthSample> out(trail->begin(), trail->end());
  trail->clear();
  return out;
}

bool ChannelQueue::attach(std::shared_ptr<DataChannelHandle> channel) {
  std::lock_guard lock(slot_mutex_);
  // The slot is never emptied again, so a second channel of the same kind is refused even after
  // the first has closed.
  if (channel_) return false;
  channel_ = std::move(channel);
  return true;
}

std::shared_ptr<DataChannelHandle> ChannelQueue::channel() {
  std::lock_guard lock(slot_mutex_);
  return channel_;
}

ChannelQueues new_channel_queues() {
  ChannelQueues queues;
  for (std::size_t kind = 0; kind < kChannelQueueCount; ++kind) {
    queues[kind] = std::make_shared<ChannelQueue>(queue_spec(static_cast<node::ChannelKind>(kind)));
  }
  return queues;
}

node::ChannelQueueStats queue_stats_of(const ChannelQueues& queues) {
  node::ChannelQueueStats stats;
  for (std::size_t kind = 0; kind < node::kQueuedChannelCount; ++kind) {
    // Each figure is read separately, so pushes and pops may fall in between: depth need not equal
    // enqueued less dequeued.
    ChannelQueue& q = *queues[kind];
    stats.depth[kind] = static_cast<std::uint32_t>(q.depth());
    stats.capacity[kind] = static_cast<std::uint32_t>(q.spec().capacity);
    stats.high_water[kind] = q.high_water();
    stats.dropped[kind] = q.dropped();
    stats.replaced[kind] = q.replaced();
    stats.enqueued[kind] = q.enqueued();
    stats.dequeued[kind] = q.dequeued();
    stats.trail_evicted[kind] = q.trail_evicted();
  }
  return stats;
}

std::vector<node::DepthSample> take_depth_trails(const ChannelQueues& queues) {
  std::vector<node::DepthSample> samples;
  for (std::size_t kind = 0; kind < node::kQueuedChannelCount; ++kind) {
    // Samples stay grouped by kind and are not merged by time.
    auto trail = queues[kind]->take_trail();
    samples.insert(samples.end(), trail.begin(), trail.end());
  }
  return samples;
}

}  // namespace transport
