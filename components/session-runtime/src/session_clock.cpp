/*
 * Turns the time elapsed since a fixed anchor into whole milliseconds, rounded down, and reports
 * negative elapsed time as zero.
 */
#include "session_runtime/session_clock.hpp"

#include <chrono>

namespace node {

std::uint64_t MonotonicSessionClock::now_ms() const {
  const auto elapsed = base::monotonic_now() - anchor_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000u;
}

}  // namespace node
