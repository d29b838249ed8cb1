// A bounded multi-producer, single-consumer channel between threads whose two ends notice when the
// other is gone.
//
// Senders choose how to meet a full channel: try_send() refuses at once, send_until() waits until a
// deadline, send() waits as long as it takes. The receiver takes items without waiting (try_recv) or
// until a deadline (recv_until). Either end can let go: after close_sender() the receiver drains what
// is queued and then sees Closed; after close_receiver() every send is refused and the queued items are
// handed back. close() shuts both ends and keeps what is queued for the receiver.
//
// The items sit in a BoundedRing that refuses when full. Every operation may be called from any thread. A waker installed with set_waker() is called after
// each queued item (after a lazy send only once the channel is half full) and when the sending side
// closes, outside the channel's lock, so that a receiver blocked elsewhere (on a socket, say) turns to
// the channel at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bounded_ring.hpp"
#include "base/clock.hpp"

namespace base {

enum class SendOutcome { Sent, Full, Closed };
enum class RecvOutcome { Item, Empty, Closed };

template <class T>
class BoundedChannel {
 public:
  // capacity must be at least 1.
  explicit BoundedChannel(std::size_t capacity) : items_(capacity, FullPolicy::RejectNewest) {}

  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;
  BoundedChannel(BoundedChannel&&) = delete;
  BoundedChannel& operator=(BoundedChannel&&) = delete;

  // try_send() queues without waiting: Full when the channel holds `capacity` items, Closed once the
  // receiver has let go (or close() was called).
  SendOutcome try_send(T item) { return send_impl(std::move(item), std::nullopt, false); }

  // try_send_lazy() queues like try_send() but wakes the receiver (and calls the waker) only once the
  // channel is at least half full: for a receiver that drains on its own cadence (drain_until with a
  // deadline), so that a sender on a hot path pays no wake-up for each item.
  SendOutcome try_send_lazy(T item) { return send_impl(std::move(item), std::nullopt, false, true); }

  // send_until() waits while the channel is full, until `deadline`: Full when the deadline passed first.
  SendOutcome send_until(T item, Instant deadline) { return send_impl(std::move(item), deadline, true); }

  // send() waits while the channel is full, however long; false once the receiver has let go.
  bool send(T item) { return send_impl(std::move(item), std::nullopt, true) == SendOutcome::Sent; }

  // try_recv() takes the oldest item without waiting; Closed when the channel is empty and the
  // sending side has let go.
  RecvOutcome try_recv(std::optional<T>& out) {
    std::optional<T> taken;
    RecvOutcome outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = pop_locked(taken);
    }
    if (taken) out.emplace(std::move(*taken));
    return outcome;
  }

  // try_recv() without the outcome: the oldest item, or nothing.
  std::optional<T> try_recv() {
    std::optional<T> out;
    try_recv(out);
    return out;
  }

  // recv_until() waits for an item until `deadline`; nothing on time-out or when the channel is empty
  // and the sending side has let go.
  std::optional<T> recv_until(Instant deadline) {
    std::optional<T> out;
    std::unique_lock lock(mutex_);
    ++waiting_;
    not_empty_.wait_until(lock, deadline, [&] { return !sender_open_ || !items_.empty(); });
    --waiting_;
    pop_locked(out);
    return out;
  }

  // drain_until() waits until `deadline` for at least one item or for the sending side to let go, then
  // takes every queued item into `out` (oldest first): false once the sending side has let go, so a
  // consumer that writes batches handles this last one and ends.
  bool drain_until(std::deque<T>& out, Instant deadline) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    not_empty_.wait_until(lock, deadline, [&] { return !sender_open_ || !items_.empty(); });
    --waiting_;
    out = items_.take_all();
    not_full_.notify_all();
    return sender_open_;
  }

  // wait_sender_closed() waits up to `wait` for the sending side to let go; true when it did. Items
  // arriving meanwhile do not end the wait.
  bool wait_sender_closed(Duration wait) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool closed = sender_closed_.wait_for(lock, wait, [&] { return !sender_open_; });
    --waiting_;
    return closed;
  }

  // close_sender(): no more items will come; the receiver drains what is queued.
  void close_sender() {
    std::function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      sender_open_ = false;
      not_empty_.notify_all();
      sender_closed_.notify_all();
      waker = waker_;
    }
    if (waker) waker();
  }

  // close_receiver() refuses later sends, wakes blocked senders and hands back what was still queued,
  // so the caller can drop it outside the lock.
  std::deque<T> close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    not_full_.notify_all();
    return items_.take_all();
  }

  // close() shuts both ends: sends are refused, waiters wake, queued items stay for try_recv().
  void close() {
    std::function<void()> waker;
    {
      std::lock_guard lock(mutex_);
      sender_open_ = false;
      receiver_open_ = false;
      not_full_.notify_all();
      not_empty_.notify_all();
      sender_closed_.notify_all();
      waker = waker_;
    }
    if (waker) waker();
  }

  // closed() is true once either end has let go.
  bool closed() const {
    std::lock_guard lock(mutex_);
    return !sender_open_ || !receiver_open_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  std::size_t capacity() const { return items_.capacity(); }

  // waiting() is how many threads are blocked in this channel right now (for tests that must know a
  // waiter has blocked before they act).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // set_waker() installs what a send calls after queueing; empty to remove. The waker must stay
  // callable after removal (a send may have copied it just before).
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

 private:
  SendOutcome send_impl(T&& item, std::optional<Instant> deadline, bool wait, bool lazy = false) {
    std::function<void()> waker;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return !receiver_open_ || items_.size() < items_.capacity(); };
      if (wait && !ready()) {
        ++waiting_;
        if (deadline) {
          not_full_.wait_until(lock, *deadline, ready);
        } else {
          not_full_.wait(lock, ready);
        }
        --waiting_;
      }
      if (!receiver_open_) return SendOutcome::Closed;
      if (items_.push(std::move(item)) == RingChange::Refused) return SendOutcome::Full;
      if (lazy && 2 * items_.size() < items_.capacity()) return SendOutcome::Sent;
      not_empty_.notify_one();
      waker = waker_;
    }
    if (waker) waker();  // outside the lock: the receiver may be reading its socket
    return SendOutcome::Sent;
  }

  RecvOutcome pop_locked(std::optional<T>& out) {
    if (auto item = items_.pop()) {
      out.emplace(std::move(*item));
      not_full_.notify_one();
      return RecvOutcome::Item;
    }
    return sender_open_ ? RecvOutcome::Empty : RecvOutcome::Closed;
  }

  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::condition_variable sender_closed_;
  BoundedRing<T> items_;         // guarded by mutex_
  std::function<void()> waker_;  // guarded by mutex_
  bool sender_open_ = true;      // guarded by mutex_
  bool receiver_open_ = true;    // guarded by mutex_
  std::size_t waiting_ = 0;      // guarded by mutex_
};

}  // namespace base
