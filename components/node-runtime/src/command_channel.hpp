// A bounded multi-producer, single-consumer queue whose two ends notice when the other is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace node {

enum class PushOutcome { Queued, Full, Closed };
enum class PopOutcome { Item, Empty, Closed };

template <class T>
class CommandChannel {
 public:
  explicit CommandChannel(std::size_t capacity) : capacity_(capacity) {}

  // try_push() queues without waiting; Closed once the receiver has let go.
  PushOutcome try_push(T item) {
    std::function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_open_) return PushOutcome::Closed;
      if (items_.size() >= capacity_) return PushOutcome::Full;
      items_.push_back(std::move(item));
      changed_.notify_all();
      waker = waker_;
    }
    if (waker) waker();  // outside the lock: the receiver may be reading its link
    return PushOutcome::Queued;
  }

  // set_waker() installs what try_push calls after queueing, so that a receiver blocked elsewhere
  // (reading its link) turns to the queue at once; empty to remove. The waker must stay callable
  // after removal (a push may have copied it just before).
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  // try_pop() takes the oldest item without waiting; Closed when the queue is empty and the sending
  // side has let go.
  PopOutcome try_pop(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      return PopOutcome::Item;
    }
    return sender_open_ ? PopOutcome::Empty : PopOutcome::Closed;
  }

  // wait_sender_closed() waits until `wait` has passed or the sending side let go; true when it did.
  bool wait_sender_closed(base::Duration wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return !sender_open_; });
  }

  void close_sender() {
    std::function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      sender_open_ = false;
      changed_.notify_all();
      waker = waker_;
    }
    if (waker) waker();
  }

  // close_receiver() refuses later pushes and hands back what was still queued (so the caller can
  // drop it outside the lock).
  std::deque<T> close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    return std::exchange(items_, {});
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;        // guarded by mutex_
  std::function<void()> waker_;  // guarded by mutex_
  bool sender_open_ = true;    // guarded by mutex_
  bool receiver_open_ = true;  // guarded by mutex_
};

}  // namespace node
