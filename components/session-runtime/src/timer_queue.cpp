/*
 * Keeps armed timers sorted by deadline; the caller supplies the clock, and a timer stays queued
 * until it is cancelled or fire() hands it out.
 */
#include "session_runtime/timer_queue.hpp"

namespace node {

void TimerQueue::arm(MachineRole machine, TimerKind kind, std::uint64_t deadline_ms) {
  // The sequence number keeps keys unique, so timers with equal deadlines all stay and fire in the
  // order they were armed. Arming the same kind again adds a second entry.
  entries_.emplace(std::make_pair(deadline_ms, next_seq_), TimerEntry{deadline_ms, kind, machine});
  ++next_seq_;
}

void TimerQueue::cancel(MachineRole machine, TimerKind kind) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.machine == machine && it->second.kind == kind) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<TimerEntry> TimerQueue::fire(std::uint64_t now_ms) {
  std::vector<TimerEntry> due;
  // A deadline equal to now_ms is already due.
  while (!entries_.empty() && entries_.begin()->first.first <= now_ms) {
    due.push_back(entries_.begin()->second);
    entries_.erase(entries_.begin());
  }
  return due;
}

}  // namespace node
