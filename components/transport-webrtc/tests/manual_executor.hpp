// A single-threaded executor on a virtual clock, and a StepWaiter that runs it, so engine tests are
// deterministic: the frame's wait pumps queued tasks and moves the clock only to the next timer (or
// to the frame's limit when nothing is left to do).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "executor.hpp"
#include "operation_frame.hpp"

namespace transport::testing {

class ManualExecutor final : public Executor {
 public:
  void post(Task task) override;
  std::shared_ptr<TimerHandle> post_after(base::Duration delay, Task task) override;

  // run_ready() runs queued tasks (and the tasks they queue) until none is left; returns how many ran.
  std::size_t run_ready();
  // advance() moves the clock by `delta`, firing the timers that come due on the way, in order, and
  // running the ready tasks after each.
  void advance(base::Duration delta);
  // advance_to_next_timer() moves to the earliest timer at or before `limit`; false when none.
  bool advance_to_next_timer(base::Instant limit);

  base::Instant now() const { return now_; }
  std::size_t pending_timers() const { return timers_.size(); }
  std::size_t ready() const { return ready_.size(); }

 private:
  struct Timer {
    std::shared_ptr<TimerHandle> handle;
    Task task;
  };
  base::Instant now_ = base::Instant{} + std::chrono::hours(1);
  std::deque<Task> ready_;
  std::multimap<std::pair<base::Instant, std::uint64_t>, Timer> timers_;
  std::uint64_t next_timer_ = 0;
};

class VirtualWaiter final : public StepWaiter {
 public:
  explicit VirtualWaiter(ManualExecutor& executor) : executor_(executor) {}
  bool wait(ReplyState& reply, base::Duration limit) override;

  // The limits of the waits so far, and the virtual time each one took.
  std::vector<base::Duration> limits;
  std::vector<base::Duration> waited;

 private:
  ManualExecutor& executor_;
};

}  // namespace transport::testing
