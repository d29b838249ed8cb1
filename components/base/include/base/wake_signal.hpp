// WakeSignal: the one-permit signal that cuts a consumer's rest short when work arrives.
//
// notify() wakes the one waiter, or keeps one permit for the next wait when nobody waits (further
// notifies add nothing). A waiter either blocks (wait_for) or is armed with a callback (arm), which
// the next notify() runs on the notifying thread, outside the signal's lock; a timed-out armed waiter
// is taken back with take(), so a consumer on an asynchronous runtime can pair it with its
// own timer. One armed waiter at a time: arming again replaces the previous one, which never runs.
//
// Every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace base {

class WakeSignal {
 public:
  using Wake = std::function<void()>;

  void notify() {
    std::optional<Armed> taken;
    {
      std::lock_guard lock(mutex_);
      if (armed_) {
        taken = std::exchange(armed_, std::nullopt);
      } else {
        permit_ = true;
      }
    }
    if (!taken) {
      woken_.notify_one();
      return;
    }
    if (taken->cancel) taken->cancel();
    taken->wake();
  }

  // wait_for() blocks until a notify (a kept permit counts) or until `longest` has passed; true when
  // notified. Either way no permit is left.
  bool wait_for(Duration longest) {
    std::unique_lock lock(mutex_);
    const bool notified = woken_.wait_for(lock, longest, [this] { return permit_; });
    permit_ = false;
    return notified;
  }

  // arm() registers `wake` for the next notify and returns its token. When a permit is kept it is
  // used up instead: `wake` runs at once, on this thread, and the token is 0.
  std::uint64_t arm(Wake wake) {
    std::optional<Armed> replaced;
    std::uint64_t token = 0;
    {
      std::lock_guard lock(mutex_);
      if (!permit_) {
        token = ++generation_;
        replaced = std::exchange(armed_, Armed{token, std::move(wake), {}});
      }
      permit_ = false;
    }
    if (replaced && replaced->cancel) replaced->cancel();
    if (token == 0) wake();
    return token;
  }

  // on_taken() gives the armed waiter `token` what to run when a notify or a later arm() takes it
  // (cancelling its timer, say); runs `cancel` at once when that waiter is already gone.
  void on_taken(std::uint64_t token, Wake cancel) {
    {
      std::lock_guard lock(mutex_);
      if (armed_ && armed_->token == token) {
        armed_->cancel = std::move(cancel);
        return;
      }
    }
    if (cancel) cancel();
  }

  // take() hands back the armed waiter `token`'s callback without running it, for its time-out to
  // run; nothing when a notify or a later arm() took that waiter first.
  std::optional<Wake> take(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    if (!armed_ || armed_->token != token) return std::nullopt;
    Wake wake = std::move(armed_->wake);
    armed_.reset();
    return wake;
  }

  // armed() says whether a waiter is armed (for tests that must know the consumer is asleep).
  bool armed() const {
    std::lock_guard lock(mutex_);
    return armed_.has_value();
  }

 private:
  struct Armed {
    std::uint64_t token = 0;
    Wake wake;
    Wake cancel;  // run when the waiter is taken by a notify or replaced
  };

  mutable std::mutex mutex_;
  std::condition_variable woken_;
  bool permit_ = false;          // guarded by mutex_
  std::optional<Armed> armed_;   // guarded by mutex_
  std::uint64_t generation_ = 0; // guarded by mutex_
};

}  // namespace base
