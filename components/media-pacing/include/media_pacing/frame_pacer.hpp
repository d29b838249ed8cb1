// FramePacer: ticks of a fixed cadence, one frame interval apart, for the host's capture thread.
//
// wait() blocks until the next deadline with an absolute-deadline sleep, then moves the deadline on
// by one interval from the previous deadline (not from the moment of waking), so the cadence does
// not drift. A caller that is late is not made to wait: the missed ticks are skipped. A pacer
// belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"

namespace node {

// The pacer's view of time; tests inject a virtual clock whose sleep_until() advances it.
class PacerClock {
 public:
  virtual ~PacerClock() = default;
  virtual base::Instant now() = 0;
  // sleep_until() returns at or soon after `deadline`.
  virtual void sleep_until(base::Instant deadline) = 0;
};

// The monotonic clock with clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME). If that call fails for
// any reason other than an interruption, it sleeps until 2 ms before the deadline and yields the
// processor for the rest.
class MonotonicPacerClock final : public PacerClock {
 public:
  base::Instant now() override;
  void sleep_until(base::Instant deadline) override;
};

class FramePacer {
 public:
  // A frame rate of 0 paces at 1 frame per second. With no clock given, the monotonic one is used.
  explicit FramePacer(std::uint32_t fps, std::shared_ptr<PacerClock> clock = nullptr);

  // wait(): the first call (or the first after construction without reset()) returns at once and
  // starts the cadence one interval from now.
  void wait();
  // reset(): the next deadline is one interval from now.
  void reset();
  // set_fps(): nothing changes when the rate (rounded) is already in force; otherwise the new cadence
  // starts one new interval from now.
  void set_fps(std::uint32_t fps);

  std::chrono::nanoseconds interval() const { return interval_; }
  std::optional<base::Instant> next_deadline() const { return next_deadline_; }

 private:
  std::shared_ptr<PacerClock> clock_;
  std::chrono::nanoseconds interval_;
  std::optional<base::Instant> next_deadline_;
};

}  // namespace node
