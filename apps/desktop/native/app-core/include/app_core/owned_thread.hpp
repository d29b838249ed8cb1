// OwnedThread: a thread whose owner asks it to end and waits for that with a bound.
#pragma once

#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "base/thread.hpp"

namespace app_core {

// A thread whose owner can wait for its end with a bound: `ended` becomes ready when the body returns
// (or leaves by an exception).
struct OwnedThread {
  std::jthread thread;
  std::future<void> ended;
};

// How long the owner waits for each thread after asking it to end.
inline constexpr base::Duration kThreadStopLimit = std::chrono::seconds(10);

// spawn_owned() runs `body` (which may take a std::stop_token) on a new thread named `name`, as
// base::spawn_named() does, with `ended` made ready when the body is done. Throws what spawn_named()
// throws when the thread cannot be created.
template <class F>
OwnedThread spawn_owned(std::string name, F body) {
  std::promise<void> done;
  OwnedThread owned;
  owned.ended = done.get_future();
  owned.thread = base::spawn_named(std::move(name), [body = std::move(body), done = std::move(done)](
                                                        std::stop_token stop) mutable {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      body(std::move(stop));
    } else {
      body();
    }
    done.set_value();
  });
  return owned;
}

// stop_owned_thread() requests stop on `t`, waits up to `limit` for it to end and joins it. A thread
// that has not ended by then is reported on stderr ("[shell] thread <name> did not end in time; the
// process ends without it") and detached; the answer is false, and the caller must then not free what
// the thread uses. True for a thread that was never started. The owner's thread only.
bool stop_owned_thread(OwnedThread& t, std::string_view name, base::Duration limit = kThreadStopLimit);

}  // namespace app_core
