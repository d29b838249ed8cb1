#include "base/split_worker.hpp"

#include <algorithm>
#include <utility>

#include "base/thread.hpp"

namespace base {

SplitWorker::SplitWorker(std::string name, unsigned helpers) {
  helpers = std::max(helpers, 1u);
  bands_.resize(helpers);
  helpers_.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) {
      helpers_.push_back(spawn_named(name + " " + std::to_string(i + 1), [this, i] { helper_loop(i); }));
    }
  } catch (...) {
    stop_helpers();  // the ones already started would otherwise wait for work forever
    throw;
  }
}

unsigned SplitWorker::picture_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores >= 8 ? 3 : cores >= 4 ? 2 : 1;
}

SplitWorker::~SplitWorker() { stop_helpers(); }

void SplitWorker::stop_helpers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
}

void SplitWorker::helper_loop(std::size_t index) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    const Band band = bands_[index];
    if (band.begin < band.end) {
      lock.unlock();
      call_(context_, band.begin, band.end);
      lock.lock();
    }
    if (--pending_ == 0) done_.notify_one();
  }
}

void SplitWorker::run_erased(std::uint32_t count, std::uint32_t align, void* context, Erased call) {
  align = std::max(align, 1u);
  const std::uint32_t n = bands();
  // Band i starts at the multiple of `align` nearest below i * count / n.
  auto start = [&](std::uint32_t i) -> std::uint32_t {
    if (i >= n) return count;
    const std::uint64_t at = std::uint64_t(count) * i / n;
    return static_cast<std::uint32_t>(at / align * align);
  };
  {
    std::lock_guard lock(mutex_);
    context_ = context;
    call_ = call;
    for (std::uint32_t i = 1; i < n; ++i) bands_[i - 1] = {start(i), start(i + 1)};
    pending_ = helpers_.size();
    ++generation_;
  }
  wake_.notify_all();
  if (start(1) > 0) call(context, 0, start(1));
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

}  // namespace base
