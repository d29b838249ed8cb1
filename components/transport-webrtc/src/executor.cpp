#include "executor.hpp"

#include <utility>

namespace transport {

void Notifier::wait(Executor& executor, base::Duration timeout, Task wake) {
  const std::uint64_t token =
      signal_->arm([&executor, wake = std::move(wake)]() mutable { executor.post(std::move(wake)); });
  if (token == 0) return;  // a kept permit: already posted
  // The timer holds only the signal: a waiter taken by a notify is not kept alive by its timer.
  auto timer = executor.post_after(timeout, [signal = signal_, token] {
    if (auto wake = signal->take(token)) (*wake)();
  });
  signal_->on_taken(token, [timer] { timer->cancel(); });
}

}  // namespace transport
