/*
 * Supplies the nanosecond timestamps of metric records: a clock either calls the function it was
 * built with or measures the time since a fixed instant, and reads 0 while that instant is not yet
 * past.
 */
#include "session_metrics/metrics_clock.hpp"

namespace node {

std::uint64_t elapsed_ns(base::Instant anchor) {
  const auto now = base::monotonic_now();
  if (now <= anchor) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - anchor).count());
}

MetricsClock::MetricsClock(base::Instant anchor) : anchor_(anchor) {}

MetricsClock::MetricsClock(std::function<std::uint64_t()> source) : source_(std::move(source)) {}

std::uint64_t MetricsClock::now_ns() const { return source_ ? source_() : elapsed_ns(anchor_); }

SharedMetricsClock make_metrics_clock() { return std::make_shared<const MetricsClock>(clock_now()); }

}  // namespace node
