// The operation frame: how a blocking transport operation on the engine thread runs its asynchronous
// body as a task on the transport's runtime and waits a bounded time for the one reply.
//
// The reply travels through a one-slot channel. Its sending end (ReplyTo) is copied into the task's
// callbacks; when the last copy goes away without a reply, the waiting side sees the channel closed
// at once instead of waiting out its limit. A reply that comes after the waiter gave up goes nowhere.
// The waiting itself goes through a StepWaiter, so tests can run the frame on a virtual clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "executor.hpp"

namespace transport {

inline constexpr base::Duration kStepLimit = std::chrono::seconds(15);

// ReplyState: the non-typed part of a one-slot reply channel; what a StepWaiter waits on.
class ReplyState {
 public:
  // done() is true once a reply arrived or the sending side went away.
  bool done() const;
  // wait_for() blocks until done() or `limit` passed; returns done().
  bool wait_for(base::Duration limit);

 protected:
  void mark_done();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;  // guarded by mutex_
};

// StepWaiter: how the engine thread waits for a reply.
class StepWaiter {
 public:
  virtual ~StepWaiter() = default;
  // wait() returns once `reply` is done or `limit` passed; true when done.
  virtual bool wait(ReplyState& reply, base::Duration limit) = 0;
};

// RealStepWaiter waits on the steady clock.
class RealStepWaiter final : public StepWaiter {
 public:
  bool wait(ReplyState& reply, base::Duration limit) override { return reply.wait_for(limit); }
};

template <class T>
class ReplySlot final : public ReplyState {
 public:
  // offer() stores the first reply; later ones and replies after the waiter left are dropped.
  void offer(T value) {
    std::lock_guard lock(mutex_);
    if (done_ || abandoned_) return;
    value_.emplace(std::move(value));
    done_ = true;
    changed_.notify_all();
  }
  void sender_gone() { mark_done(); }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::optional<T> value_;  // guarded by mutex_
  bool abandoned_ = false;  // guarded by mutex_
};

// ReplyTo<T>: the copyable sending end. send() delivers the reply (the first one counts).
template <class T>
class ReplyTo {
 public:
  explicit ReplyTo(std::shared_ptr<ReplySlot<T>> slot) : sender_(std::make_shared<Sender>(std::move(slot))) {}
  void send(T value) const { sender_->slot->offer(std::move(value)); }

 private:
  struct Sender {
    explicit Sender(std::shared_ptr<ReplySlot<T>> s) : slot(std::move(s)) {}
    ~Sender() { slot->sender_gone(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    std::shared_ptr<ReplySlot<T>> slot;
  };
  std::shared_ptr<Sender> sender_;
};

// limit_text() writes a limit as whole seconds followed by "s" ("15s").
std::string limit_text(base::Duration limit);

// run_step() runs the frame for the operation `name`: "<name>: transport is closing" when `closing`
// is set (nothing starts); otherwise posts `task` with the sending end and waits up to `limit`:
// "<name> timed out after <limit>" when no reply came (in time, or at all). Otherwise the task's reply.
template <class T>
base::Result<T> run_step(std::string_view name, const std::atomic<bool>* closing, Executor& executor,
                         StepWaiter& waiter, base::Duration limit, std::function<void(ReplyTo<base::Result<T>>)> task) {
  if (closing != nullptr && closing->load()) return base::state_error(std::string(name) + ": transport is closing");
  auto slot = std::make_shared<ReplySlot<base::Result<T>>>();
  {
    ReplyTo<base::Result<T>> reply(slot);
    executor.post([task = std::move(task), reply]() mutable { task(reply); });
  }
  const bool done = waiter.wait(*slot, limit);
  std::optional<base::Result<T>> value = done ? slot->take() : std::nullopt;
  if (!value) {
    slot->abandon();
    return base::timeout_error(std::string(name) + " timed out after " + limit_text(limit));
  }
  return std::move(*value);
}

// wrap_error() prefixes an error's text: "<operation> failed: <text>".
base::Error operation_failed(std::string_view operation, const base::Error& error);

}  // namespace transport
