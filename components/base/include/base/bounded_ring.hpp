// BoundedRing<T>: the first-in first-out store under every bounded queue between threads or stages,
// with its full policy and its counters.
//
// A full ring either refuses the new item (RejectNewest: the caller keeps it) or discards its oldest
// item to make room (ReplaceOldest: stale frames, input and events are worth nothing). Every push and
// pop updates the counters and then calls the hook, if one is set, with what happened and the depth
// after it, so that an owner can record samples or a depth trail at exactly those points.
//
// Not thread-safe: the owner guards it with its own lock (and its own condition variables), and the
// hook runs under that lock, so it must neither block nor call back into the owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace base {

enum class FullPolicy {
  RejectNewest,   // the new item is refused; the caller keeps it
  ReplaceOldest,  // the oldest item is discarded, then the new one queued
};

inline const char* to_string(FullPolicy policy) {
  switch (policy) {
    case FullPolicy::RejectNewest: return "reject_newest";
    case FullPolicy::ReplaceOldest: return "replace_oldest";
  }
  return "unknown";
}

// What one push or pop did.
enum class RingChange {
  Pushed,    // queued with room to spare
  Replaced,  // queued after the oldest item was discarded
  Refused,   // not queued: the ring was full (RejectNewest)
  Popped,    // the oldest item was taken
};

struct RingCounters {
  std::uint64_t pushed = 0;    // items queued, replacing ones included
  std::uint64_t popped = 0;
  std::uint64_t refused = 0;
  std::uint64_t replaced = 0;  // oldest items discarded to make room
  std::size_t high_water = 0;  // the greatest depth ever reached
};

template <class T>
class BoundedRing {
 public:
  // hook(change, depth_after) runs after every push and pop.
  using Hook = std::function<void(RingChange, std::size_t)>;

  // A capacity of 0 is raised to 1.
  BoundedRing(std::size_t capacity, FullPolicy policy, Hook hook = {})
      : capacity_(capacity == 0 ? 1 : capacity), policy_(policy), hook_(std::move(hook)) {}

  // push() queues `item` unless the ring is full under RejectNewest; on Refused `item` is left as it
  // was, so the caller can hand it back.
  RingChange push(T&& item) {
    RingChange change = RingChange::Pushed;
    if (items_.size() >= capacity_) {
      if (policy_ == FullPolicy::RejectNewest) {
        ++counters_.refused;
        return report(RingChange::Refused);
      }
      items_.pop_front();
      ++counters_.replaced;
      change = RingChange::Replaced;
    }
    items_.push_back(std::move(item));
    ++counters_.pushed;
    counters_.high_water = std::max(counters_.high_water, items_.size());
    return report(change);
  }

  // pop() takes the oldest item; nothing (and no hook call) when empty.
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++counters_.popped;
    report(RingChange::Popped);
    return item;
  }

  // put_back() returns an item taken by pop() to the front, ahead of newer ones, when its consumer
  // could not use it yet. Capacity is not checked, nothing is counted and the hook is not called.
  void put_back(T item) { items_.push_front(std::move(item)); }

  // take_all() empties the ring and hands back its items, oldest first, uncounted and unreported
  // (a consumer draining a batch, or an owner dropping what is left outside its lock).
  std::deque<T> take_all() { return std::exchange(items_, {}); }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::size_t capacity() const { return capacity_; }
  FullPolicy policy() const { return policy_; }
  const RingCounters& counters() const { return counters_; }

 private:
  RingChange report(RingChange change) {
    if (hook_) hook_(change, items_.size());
    return change;
  }

  const std::size_t capacity_;
  const FullPolicy policy_;
  const Hook hook_;
  std::deque<T> items_;  // oldest first
  RingCounters counters_;
};

}  // namespace base
