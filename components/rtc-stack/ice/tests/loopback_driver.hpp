// A minimal UDP driver for the bench and the loopback test: two agents, each on its own socket bound to 127.0.0.1, moved
// by poll() and the monotonic clock. Loopback only; gives up after a bounded time.
#pragma once

#include <chrono>
#include <optional>

namespace rtc::ice::testing {

// connect_over_loopback() returns the time from start to both agents connected, or nothing when they
// did not connect within `limit` (or a socket could not be opened).
std::optional<std::chrono::microseconds> connect_over_loopback(std::chrono::milliseconds limit);

}  // namespace rtc::ice::testing
