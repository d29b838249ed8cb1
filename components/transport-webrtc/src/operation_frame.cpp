/*
 * Keeps a mutex-guarded done flag that a waiter can sleep on, and builds the limit and failure
 * texts.
 */
#include "operation_frame.hpp"

namespace transport {

bool ReplyState::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool ReplyState::wait_for(base::Duration limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an earlier mark_done() is not missed.
  return changed_.wait_for(lock, limit, [&] { return done_; });
}

void ReplyState::mark_done() {
  std::lock_guard lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

std::string limit_text(base::Duration limit) {
  // The cast truncates: 1500 ms gives "1s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s";
}

base::Error operation_failed(std::string_view operation, const base::Error& error) {
  return base::Error{error.code, std::string(operation) + " failed: " + error.message};
}

}  // namespace transport
