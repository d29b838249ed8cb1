/*
 * Keeps a steady tick by storing one absolute deadline and moving it by whole intervals. wait()
 * reads the clock, then starts the cadence, sleeps to the deadline or skips missed ticks; reset()
 * and set_fps() restart the cadence from the current time. All timing goes through PacerClock, so
 * the arithmetic does not depend on the real clock.
 */
#include "media_pacing/frame_pacer.hpp"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <thread>

namespace node {

namespace {

std::chrono::nanoseconds interval_for(std::uint32_t fps) {
  const std::uint32_t f = fps == 0 ? 1 : fps;
  // Integer division drops the fraction: 60 frames per second gives 16,666,666 ns.
  return std::chrono::nanoseconds(1'000'000'000LL / f);
}

timespec to_timespec(base::Instant t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000LL);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
  return ts;
}

}  // namespace

base::Instant MonotonicPacerClock::now() { return base::monotonic_now(); }

void MonotonicPacerClock::sleep_until(base::Instant deadline) {
  // std::chrono::steady_clock is CLOCK_MONOTONIC on Linux, so its time points convert directly.
  static_assert(std::is_same_v<base::Clock, std::chrono::steady_clock>);
  const timespec ts = to_timespec(deadline);
  for (;;) {
    // The call returns its error code instead of setting errno. Because the deadline is absolute,
    // repeating the call after a signal does not lengthen the wait.
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (rc == 0) return;
    if (rc != EINTR) break;
  }
  // Fallback: sleep until 2 ms before the deadline, then yield until it has passed.
  constexpr auto kSpin = std::chrono::milliseconds(2);
  for (auto now = base::monotonic_now(); now < deadline; now = base::monotonic_now()) {
    const auto remaining = deadline - now;
    if (remaining > kSpin) {
      std::this_thread::sleep_for(remaining - kSpin);
    } else {
      sched_yield();
    }
  }
}

FramePacer::FramePacer(std::uint32_t fps, std::shared_ptr<PacerClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<MonotonicPacerClock>()), interval_(interval_for(fps)) {}

void FramePacer::wait() {
  const base::Instant now = clock_->now();
  if (!next_deadline_) {
    next_deadline_ = now + interval_;
    return;
  }
  if (now < *next_deadline_) {
    clock_->sleep_until(*next_deadline_);
    *next_deadline_ += interval_;
    return;
  }
  // Late: skip every tick that has already passed, so the next deadline lies after now.
  const auto behind = now - *next_deadline_;
  // The extra one moves past a deadline equal to now. With a deadline of 100, an interval of 10
  // and now at 125, 25 / 10 + 1 = 3 ticks give 130.
  const auto skipped = behind / interval_ + 1;
  *next_deadline_ += interval_ * skipped;
}

void FramePacer::reset() { next_deadline_ = clock_->now() + interval_; }

void FramePacer::set_fps(std::uint32_t fps) {
  const std::uint32_t f = fps == 0 ? 1 : fps;
  // The stored interval is truncated, so 16,666,666 ns comes back as slightly more than 60;
  // rounding makes it match the requested whole rate.
  const double current = std::round(1e9 / static_cast<double>(interval_.count()));
  if (static_cast<double>(f) == current) return;
  interval_ = interval_for(f);
  next_deadline_ = clock_->now() + interval_;
}

}  // namespace node
