#include "base/split_worker.hpp"

#include <utility>

#include "base/thread.hpp"

namespace base {

SplitWorker::SplitWorker(std::string name) {
  helper_ = spawn_named(std::move(name), [this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || pending_; });
      if (stop_) return;
      lock.unlock();
      call_(context_, begin_, end_);
      lock.lock();
      pending_ = false;
      done_.notify_one();
    }
  });
}

SplitWorker::~SplitWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (helper_.joinable()) helper_.join();
}

void SplitWorker::run_erased(std::uint32_t split, std::uint32_t count, void* context, Erased call) {
  if (split > count) split = count;
  const bool helped = split < count;
  if (helped) {
    {
      std::lock_guard lock(mutex_);
      context_ = context;
      call_ = call;
      begin_ = split;
      end_ = count;
      pending_ = true;
    }
    wake_.notify_one();
  }
  if (split > 0) call(context, 0, split);
  if (helped) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !pending_; });
  }
}

}  // namespace base
