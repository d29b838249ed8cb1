// SplitWorker: runs one piece of work over a range in bands at once, on the caller's thread and on the
// helper threads the worker owns, and returns when all are done. Picture conversions use it, where one
// core cannot finish a large frame within a frame's time budget.
//
// One caller at a time. The helpers start with the worker and are stopped and joined when it goes;
// nothing they run may throw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

class SplitWorker {
 public:
  // `helpers` threads (at least one) beside the caller's.
  SplitWorker(std::string name, unsigned helpers);
  ~SplitWorker();
  SplitWorker(const SplitWorker&) = delete;
  SplitWorker& operator=(const SplitWorker&) = delete;

  // Pictures of at least this many pixels are converted in bands; smaller ones take too little time
  // on one thread to gain from waking others.
  static constexpr std::uint64_t kPicturePixels = 1'000'000;
  // picture_helpers(): the helpers a picture conversion takes: three on a machine of eight or more
  // cores, two on four or more, else one. A thread that has just woken works slowly for its first
  // millisecond or so, so a frame that comes every 16 ms gains from each further band: a 1080p
  // conversion measured 2.3 ms alone, 2.2 with one helper, 1.5 with two and 1.1 with three.
  static unsigned picture_helpers();

  // threads(): the helpers and the caller.
  unsigned threads() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // run() cuts [0, count) into bands of about equal size, each starting at a multiple of `align` (at
  // least 1), calls part(begin, end) once for each, on this thread or a helper, whichever is free
  // first, and returns when every part has returned. Empty bands are not run. There are a few bands
  // per thread, so that a helper that wakes late takes fewer of them: a 1080p conversion took 0.65 ms
  // instead of 0.8 with a band per thread.
  template <class F>
  void run(std::uint32_t count, std::uint32_t align, F& part) {
    run_erased(count, align, &part, [](void* f, std::uint32_t begin, std::uint32_t end) {
      (*static_cast<F*>(f))(begin, end);
    });
  }

 private:
  using Erased = void (*)(void*, std::uint32_t, std::uint32_t);
  static constexpr std::uint32_t kBandsPerThread = 4;
  struct Run {
    std::uint32_t count = 0, align = 1, bands = 0;
    void* context = nullptr;
    Erased call = nullptr;
    std::uint32_t start(std::uint32_t band) const;
  };
  void run_erased(std::uint32_t count, std::uint32_t align, void* context, Erased call);
  void work(const Run& run, std::uint32_t generation);
  void helper_loop();
  void stop_helpers();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  bool stop_ = false;
  std::uint32_t generation_ = 0;  // one more for each run (wrapping)
  Run run_;                       // the current run, read by helpers under the mutex
  // The current run's next band, with the run's generation in the high half.
  std::atomic<std::uint64_t> ticket_ = 0;
  std::atomic<std::uint32_t> done_ = 0;  // bands of the current run that have returned
  std::vector<std::jthread> helpers_;  // last: they start after the state above exists
};

}  // namespace base
