#include "base/split_worker.hpp"

#include <algorithm>
#include <utility>

#include "base/thread.hpp"

namespace base {

SplitWorker::SplitWorker(std::string name, unsigned helpers) {
  helpers = std::max(helpers, 1u);
  helpers_.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) {
      helpers_.push_back(spawn_named(name + " " + std::to_string(i + 1), [this] { helper_loop(); }));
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

// Band i starts at the multiple of `align` nearest below i * count / bands.
std::uint32_t SplitWorker::Run::start(std::uint32_t i) const {
  if (i >= bands) return count;
  const std::uint64_t at = std::uint64_t(count) * i / bands;
  return static_cast<std::uint32_t>(at / align * align);
}

// Takes bands of `run` (generation `generation`) until none is left. A band is claimed by moving the
// ticket on from its index, which only succeeds while the ticket still belongs to this run, so a
// helper that comes late, after the run ended and another began, claims nothing of either.
void SplitWorker::work(const Run& run, std::uint32_t generation) {
  std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if ((ticket >> 32) != generation || static_cast<std::uint32_t>(ticket) >= run.bands) return;
    if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel)) continue;
    const auto index = static_cast<std::uint32_t>(ticket);
    const std::uint32_t begin = run.start(index), end = run.start(index + 1);
    if (begin < end) run.call(run.context, begin, end);
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == run.bands) {
      std::lock_guard lock(mutex_);
      finished_.notify_all();
    }
    ticket = ticket_.load(std::memory_order_acquire);
  }
}

void SplitWorker::helper_loop() {
  std::uint32_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    const Run run = run_;
    lock.unlock();
    work(run, seen);
    lock.lock();
  }
}

void SplitWorker::run_erased(std::uint32_t count, std::uint32_t align, void* context, Erased call) {
  Run run;
  run.count = count;
  run.align = std::max(align, 1u);
  run.bands = std::min<std::uint64_t>(threads() * kBandsPerThread, (std::uint64_t(count) + run.align - 1) / run.align);
  run.context = context;
  run.call = call;
  if (run.bands == 0) return;
  std::uint32_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    run_ = run;
    done_.store(0, std::memory_order_relaxed);
    ticket_.store(std::uint64_t(generation) << 32, std::memory_order_release);
  }
  wake_.notify_all();
  work(run, generation);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return done_.load(std::memory_order_acquire) == run.bands; });
}

}  // namespace base
