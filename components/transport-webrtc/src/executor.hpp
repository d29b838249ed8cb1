// Executor: what the transport's tasks use of its asynchronous runtime (post a task, run one after a
// delay), and Notifier, the one-permit wake-up signal that a channel writer sleeps on.
//
// Tasks are plain callables; a chain of asynchronous steps is a chain of callbacks, each of which
// runs on one of the runtime's worker threads. No callback may block a worker for long: waits are
// timers, never sleeps.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "base/wake_signal.hpp"

namespace transport {

using Task = std::function<void()>;
// The clock the tasks read (the steady clock, or a test's virtual one).
using NowFn = std::function<base::Instant()>;

// A timer started by post_after(); cancel() makes sure its task never runs (if it has not started).
class TimerHandle {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class Executor {
 public:
  virtual ~Executor() = default;
  // post() runs `task` soon on a worker thread. Tasks posted after the runtime stopped are dropped.
  virtual void post(Task task) = 0;
  // post_after() runs `task` after `delay` on a worker thread, unless the handle is cancelled first.
  virtual std::shared_ptr<TimerHandle> post_after(base::Duration delay, Task task) = 0;
};

// Notifier: a base::WakeSignal whose waiter is a task on the transport's runtime. notify() wakes the
// one waiter, or keeps one permit for the next wait() when nobody waits. Any thread may call either
// operation.
class Notifier {
 public:
  void notify() { signal_->notify(); }
  // wait() runs `wake` once on `executor`: at the next notify() (at once when a permit is kept) or
  // after `timeout`, whichever comes first. One waiter at a time; a second wait() replaces the first
  // waiter, whose `wake` then never runs.
  void wait(Executor& executor, base::Duration timeout, Task wake);

  // waiting() says whether a waiter is registered (for tests that must know the writer is asleep).
  bool waiting() const { return signal_->armed(); }

 private:
  // Shared with pending timers, which may fire after a notify() took the waiter.
  std::shared_ptr<base::WakeSignal> signal_ = std::make_shared<base::WakeSignal>();
};

}  // namespace transport
