#include "base/clock.hpp"

namespace base {

Instant process_epoch() {
  static const Instant epoch = Clock::now();
  return epoch;
}

namespace {
// Take the epoch during static initialisation so that it precedes every measurement.
[[maybe_unused]] const Instant kEpochAtStart = process_epoch();
}  // namespace

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - process_epoch()).count());
}

std::uint64_t unix_time_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace base
