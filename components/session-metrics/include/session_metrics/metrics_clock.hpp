// The time base of metrics records: nanoseconds since one anchor instant taken when the engine starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.hpp"

namespace node {

// clock_now() is the current instant of the monotonic clock.
inline base::Instant clock_now() { return base::monotonic_now(); }

// elapsed_ns() is the time since `anchor` in whole nanoseconds; 0 when the anchor lies in the future.
std::uint64_t elapsed_ns(base::Instant anchor);

// MetricsClock gives the at_ns / *_ns values of every record of one engine run. It is shared
// read-only (std::shared_ptr<const MetricsClock>) and may be called from any thread.
class MetricsClock {
 public:
  // Counts from `anchor` on the monotonic clock.
  explicit MetricsClock(base::Instant anchor);
  // Reads `source` instead (tests inject a virtual clock); `source` must be callable from any thread.
  explicit MetricsClock(std::function<std::uint64_t()> source);

  std::uint64_t now_ns() const;
  std::uint64_t operator()() const { return now_ns(); }

 private:
  base::Instant anchor_;
  std::function<std::uint64_t()> source_;  // empty: elapsed_ns(anchor_)
};

using SharedMetricsClock = std::shared_ptr<const MetricsClock>;

// make_metrics_clock() anchors a shared clock at the current instant.
SharedMetricsClock make_metrics_clock();

}  // namespace node
