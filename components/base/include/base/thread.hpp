// Named threads whose broken invariants stop only themselves.
//
// spawn_named() starts a std::jthread with an OS-visible name. Linux keeps 15 bytes of a thread's
// name; the full name stays in our own messages. An InvariantBroken (a poisoned lock) or any other
// exception escaping the body stops that thread with one line on standard error naming the thread and
// the reason, instead of ending the process.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// current_thread_name() is the name given to spawn_named() (or "main"/"unnamed").
const std::string& current_thread_name();

namespace thread_internal {
void enter_thread(const std::string& name);
void report_stop(const std::string& name, const char* what);
[[noreturn]] void spawn_failed(const std::string& name);
}  // namespace thread_internal

// spawn_named() runs `body` on a new thread named `name`. `body` may take a std::stop_token.
// A thread that cannot be created is a broken invariant: InvariantBroken("spawn <name> thread") is
// thrown on the calling thread.
template <class F>
std::jthread spawn_named(std::string name, F&& body) {
  auto run = [name, body = std::forward<F>(body)](std::stop_token stop) mutable {
    thread_internal::enter_thread(name);
    try {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        body(stop);
      } else {
        body();
      }
    } catch (const std::exception& e) {
      thread_internal::report_stop(name, e.what());
    } catch (...) {
      thread_internal::report_stop(name, "unknown exception");
    }
  };
  try {
    return std::jthread(std::move(run));
  } catch (const std::system_error&) {
    thread_internal::spawn_failed(name);
  }
}

}  // namespace base
