// SplitWorker: runs one piece of work over a range in bands at once, the first band on the caller's
// thread and one band on each helper thread the worker owns, and returns when all are done. Picture
// conversions use it, where one core cannot finish a large frame within a frame's time budget.
//
// One caller at a time. The helpers start with the worker and are stopped and joined when it goes;
// nothing they run may throw.
#pragma once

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

  unsigned bands() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // run() cuts [0, count) into bands() bands of about equal size, each starting at a multiple of
  // `align` (at least 1), calls part(begin, end) for each (the first on this thread), and returns
  // when every part has returned. Empty bands are not run.
  template <class F>
  void run(std::uint32_t count, std::uint32_t align, F& part) {
    run_erased(count, align, &part, [](void* f, std::uint32_t begin, std::uint32_t end) {
      (*static_cast<F*>(f))(begin, end);
    });
  }

 private:
  using Erased = void (*)(void*, std::uint32_t, std::uint32_t);
  struct Band {
    std::uint32_t begin = 0, end = 0;
  };
  void run_erased(std::uint32_t count, std::uint32_t align, void* context, Erased call);
  void helper_loop(std::size_t index);
  void stop_helpers();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stop_ = false;
  std::uint64_t generation_ = 0;  // one more for each run; a helper works once per generation
  std::size_t pending_ = 0;       // helpers still working on this generation's bands
  void* context_ = nullptr;
  Erased call_ = nullptr;
  std::vector<Band> bands_;         // this run's helper bands, by helper
  std::vector<std::jthread> helpers_;  // last: they start after the state above exists
};

}  // namespace base
