// SessionClock: the millisecond clock of the session node and its machines.
//
// Every deadline, heartbeat and envelope timestamp_ms comes from it. The engine's clock counts from
// the instant its loop started; tests use ManualSessionClock.
#pragma once

#include <cstdint>

#include "base/clock.hpp"

namespace node {

class SessionClock {
 public:
  virtual ~SessionClock() = default;
  // now_ms(): milliseconds since the clock's anchor; never decreases.
  virtual std::uint64_t now_ms() const = 0;
};

// MonotonicSessionClock: whole milliseconds (truncated) of the monotonic clock since `anchor`.
class MonotonicSessionClock final : public SessionClock {
 public:
  explicit MonotonicSessionClock(base::Instant anchor) : anchor_(anchor) {}
  std::uint64_t now_ms() const override;
  base::Instant anchor() const { return anchor_; }

 private:
  base::Instant anchor_;
};

// ManualSessionClock: a virtual clock that moves only when told to. Single-threaded.
class ManualSessionClock final : public SessionClock {
 public:
  explicit ManualSessionClock(std::uint64_t start_ms = 0) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_; }
  void advance(std::uint64_t ms) { now_ += ms; }
  // set(): moves the clock to `ms`; a time before the current one is ignored.
  void set(std::uint64_t ms) {
    if (ms > now_) now_ = ms;
  }

 private:
  std::uint64_t now_;
};

}  // namespace node
