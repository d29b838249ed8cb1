#include "executor.hpp"

#include <utility>

namespace transport {

Notifier::Notifier() : state_(std::make_shared<State>()) {}

void Notifier::notify() {
  std::optional<Waiter> taken;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiter) {
      state_->permit = true;
      return;
    }
    taken = std::exchange(state_->waiter, std::nullopt);
  }
  if (taken->timer) taken->timer->cancel();
  taken->executor->post(std::move(taken->wake));
}

void Notifier::wait(Executor& executor, base::Duration timeout, Task wake) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->permit) {
      state_->permit = false;
      state_->waiter.reset();
    } else {
      if (state_->waiter && state_->waiter->timer) state_->waiter->timer->cancel();
      generation = ++state_->generation;
      state_->waiter = Waiter{generation, std::move(wake), &executor, nullptr};
    }
  }
  if (generation == 0) {
    executor.post(std::move(wake));
    return;
  }
  auto timer = executor.post_after(timeout, [state = state_, generation] {
    std::optional<Waiter> taken;
    {
      std::lock_guard lock(state->mutex);
      if (!state->waiter || state->waiter->generation != generation) return;
      taken = std::exchange(state->waiter, std::nullopt);
    }
    taken->wake();
  });
  std::lock_guard lock(state_->mutex);
  if (state_->waiter && state_->waiter->generation == generation) {
    state_->waiter->timer = std::move(timer);
  } else {
    timer->cancel();  // notified before the timer was recorded
  }
}

bool Notifier::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiter.has_value();
}

}  // namespace transport
