// BoundedQueue<T>: a counted first-in first-out hand-off between two pipeline stages.
//
// It holds at most `capacity` items and, when full, either refuses the newest item (handing it back)
// or discards the oldest one. After every push (accepted or refused) and every successful pop it
// delivers one queue_sample record with depth, capacity, high water, dropped and replaced counts.
// Any number of threads may push, pop and close concurrently.
//
// Lock order: "queue lock", then "session slot" and "queue sink" inside it, then whatever the sink
// takes. The sink must neither block nor call back into the queue (the report sinks only queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/bounded_ring.hpp"
#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "session_metrics/metric_record.hpp"
#include "session_metrics/metrics_clock.hpp"
#include "session_metrics/record_sink.hpp"
#include "session_metrics/session_slot.hpp"

namespace node {

// RejectNewest: the new item is refused and handed back, dropped + 1. ReplaceOldest: the oldest item
// is discarded, then the new one queued, replaced + 1.
using base::FullPolicy;

// A snapshot of a queue's figures, read under "queue lock".
struct QueueCounters {
  std::uint32_t depth = 0;
  std::uint32_t high_water = 0;
  std::uint64_t dropped = 0;
  std::uint64_t replaced = 0;
  bool open = true;
  bool operator==(const QueueCounters&) const = default;
};

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is raised to 1. The sink is owned by the queue and used under "queue sink".
  BoundedQueue(QueueName name, std::uint32_t capacity, FullPolicy policy, SharedMetricsClock clock,
               std::unique_ptr<RecordSink> sink, SharedSessionSlot session)
      : name_(name),
        clock_(std::move(clock)),
        session_(std::move(session)),
        sink_("queue sink", std::move(sink)),
        items_(capacity, policy, [this](base::RingChange, std::size_t) { record_sample(); }) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // push() never blocks beyond the two locks and ignores the open flag (a closed queue still takes
  // items). Returns nothing when the item was accepted, or the refused item (RejectNewest, full).
  [[nodiscard]] std::optional<T> push(T item) {
    auto lock = state_mutex_.lock();
    if (items_.push(std::move(item)) == base::RingChange::Refused) return std::optional<T>(std::move(item));
    wakeup_.notify_all();
    return std::nullopt;
  }

  // pop_timeout() returns the oldest item, waiting at most `timeout` for one; a zero timeout only
  // checks. A closed queue still hands out what it holds and returns nothing at once when empty.
  std::optional<T> pop_timeout(base::Duration timeout) {
    const base::Instant deadline = base::monotonic_now() + timeout;
    auto lock = state_mutex_.lock();
    for (;;) {
      if (auto item = items_.pop()) return item;
      if (!open_) return std::nullopt;
      if (base::monotonic_now() >= deadline) return std::nullopt;
      ++waiting_;
      wakeup_.wait_until(lock.native(), deadline);
      --waiting_;
      // A holder that unwound while we waited may have left the state half-updated.
      lock.native().unlock();
      if (state_mutex_.poisoned()) base::broken_invariant("queue wait poisoned");
      lock.native().lock();
    }
  }

  // wait_nonempty() waits at most `timeout` for an item and leaves it queued: true when one is there.
  // A closed queue does not end the wait early. For a consumer that has other work between items.
  bool wait_nonempty(base::Duration timeout) {
    const base::Instant deadline = base::monotonic_now() + timeout;
    auto lock = state_mutex_.lock();
    while (items_.empty()) {
      if (base::monotonic_now() >= deadline) return false;
      wakeup_.wait_until(lock.native(), deadline);
      lock.native().unlock();
      if (state_mutex_.poisoned()) base::broken_invariant("queue wait poisoned");
      lock.native().lock();
    }
    return true;
  }

  // close() marks the queue closed and wakes every waiter; it produces no sample.
  void close() {
    auto lock = state_mutex_.lock();
    open_ = false;
    wakeup_.notify_all();
  }

  bool is_open() {
    auto lock = state_mutex_.lock();
    return open_;
  }

  QueueCounters counters() {
    auto lock = state_mutex_.lock();
    const base::RingCounters& ring = items_.counters();
    return QueueCounters{static_cast<std::uint32_t>(items_.size()), static_cast<std::uint32_t>(ring.high_water),
                         ring.refused, ring.replaced, open_};
  }

  // waiting() is how many threads are blocked in pop_timeout() right now (for tests that must know
  // a waiter has blocked before they act).
  std::size_t waiting() {
    auto lock = state_mutex_.lock();
    return waiting_;
  }

  QueueName name() const { return name_; }
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(items_.capacity()); }
  FullPolicy policy() const { return items_.policy(); }

 private:
  // The ring's hook: after every push (accepted or refused) and pop, with "queue lock" held.
  void record_sample() {
    QueueSample sample;
    sample.session_id = session_->get();
    sample.queue = name_;
    sample.depth = static_cast<std::uint32_t>(items_.size());
    const base::RingCounters& ring = items_.counters();
    sample.capacity = capacity();
    sample.high_water = static_cast<std::uint32_t>(ring.high_water);
    sample.dropped = ring.refused;
    sample.replaced = ring.replaced;
    sample.at_ns = clock_->now_ns();
    auto sink = sink_.lock();
    (*sink)->record(std::move(sample));
  }

  const QueueName name_;
  const SharedMetricsClock clock_;
  const SharedSessionSlot session_;
  base::Guarded<std::unique_ptr<RecordSink>> sink_;

  base::NamedMutex state_mutex_{"queue lock"};
  base::BoundedRing<T> items_;   // guarded by state_mutex_
  bool open_ = true;             // guarded by state_mutex_
  std::size_t waiting_ = 0;      // guarded by state_mutex_
  std::condition_variable wakeup_;  // "queue wait"
};

}  // namespace node
