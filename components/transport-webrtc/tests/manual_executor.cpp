/*
 * Runs queued tasks and timers on the caller's thread, under a clock that moves only when a caller
 * advances it. Timers are keyed by due time and then by a rising number, so two due at the same
 * instant fire in the order they were posted. The waiter drives the same loop until its reply is
 * done or its deadline comes.
 */
#include "manual_executor.hpp"

#include <utility>

namespace transport::testing {

void ManualExecutor::post(Task task) { ready_.push_back(std::move(task)); }

std::shared_ptr<TimerHandle> ManualExecutor::post_after(base::Duration delay, Task task) {
  auto handle = std::make_shared<TimerHandle>();
  timers_.emplace(std::make_pair(now_ + delay, next_timer_++), Timer{handle, std::move(task)});
  return handle;
}

std::size_t ManualExecutor::run_ready() {
  std::size_t ran = 0;
  while (!ready_.empty()) {
    Task task = std::move(ready_.front());
    ready_.pop_front();
    task();
    ++ran;
  }
  return ran;
}

bool ManualExecutor::advance_to_next_timer(base::Instant limit) {
  while (!timers_.empty()) {
    auto it = timers_.begin();
    if (it->first.first > limit) return false;
    if (now_ < it->first.first) now_ = it->first.first;
    // Taken out of the map before it runs, because the task may post timers itself.
    Timer timer = std::move(it->second);
    timers_.erase(it);
    if (timer.handle->cancelled()) continue;
    timer.task();
    run_ready();
    return true;
  }
  return false;
}

void ManualExecutor::advance(base::Duration delta) {
  const base::Instant target = now_ + delta;
  run_ready();
  while (advance_to_next_timer(target)) {
  }
  now_ = target;
}

bool VirtualWaiter::wait(ReplyState& reply, base::Duration limit) {
  const base::Instant start = executor_.now();
  const base::Instant deadline = start + limit;
  limits.push_back(limit);
  executor_.run_ready();
  while (!reply.done() && executor_.advance_to_next_timer(deadline)) {
  }
  // No timer is left before the deadline, so an unanswered wait still takes its whole limit.
  if (!reply.done() && executor_.now() < deadline) executor_.advance(deadline - executor_.now());
  waited.push_back(executor_.now() - start);
  return reply.done();
}

}  // namespace transport::testing
