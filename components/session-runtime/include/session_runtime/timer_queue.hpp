// TimerQueue: the armed timeouts of both session machines of one node.
//
// The machines never wait: they return ArmTimer and CancelTimer actions, the node keeps the timers here
// and polls fire() with its clock. Single-threaded (the engine thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "session_runtime/session_roles.hpp"

namespace node {

// TimerEntry: one armed timer, as fire() hands it out.
struct TimerEntry {
  std::uint64_t deadline_ms = 0;
  TimerKind kind = TimerKind::HostConsent;
  MachineRole machine = MachineRole::Host;

  bool operator==(const TimerEntry&) const = default;
};

class TimerQueue {
 public:
  // arm() adds a timer. It never replaces an existing one, even of the same machine and kind: timers
  // with equal deadlines coexist and come out in the order they were armed.
  void arm(MachineRole machine, TimerKind kind, std::uint64_t deadline_ms);

  // cancel() removes every timer of that machine and kind; other timers stay.
  void cancel(MachineRole machine, TimerKind kind);

  // fire() removes and returns every timer whose deadline is at or before now_ms, earliest deadline
  // first and, for equal deadlines, in arming order.
  std::vector<TimerEntry> fire(std::uint64_t now_ms);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  // Keyed by (deadline, arming sequence) so the earliest timer is the first entry and keys never clash.
  std::map<std::pair<std::uint64_t, std::uint64_t>, TimerEntry> entries_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace node
