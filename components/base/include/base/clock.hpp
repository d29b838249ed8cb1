// The process-wide monotonic clock that every component measures from.
//
// Sans-IO cores never read it: their owners pass `now` in. Drivers, threads and reports use it.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// monotonic_now() is the steady clock's current time.
inline Instant monotonic_now() { return Clock::now(); }

// process_epoch() is a fixed instant taken once, no later than the first call.
Instant process_epoch();

// monotonic_ns() is nanoseconds since process_epoch().
std::uint64_t monotonic_ns();

// unix_time_ms() is wall-clock milliseconds since 1970 (for timestamps that leave the process).
std::uint64_t unix_time_ms();

}  // namespace base
