// SplitWorker: runs one piece of work in two parts at once, one on a helper thread it owns and one on
// the caller's, and returns when both are done. Picture conversions use it, where one core cannot
// finish a large frame within a frame's time budget and a second one halves the wait.
//
// One caller at a time. The helper thread starts with the worker and is stopped and joined when the
// worker goes; nothing it runs may throw.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class SplitWorker {
 public:
  explicit SplitWorker(std::string name);
  ~SplitWorker();
  SplitWorker(const SplitWorker&) = delete;
  SplitWorker& operator=(const SplitWorker&) = delete;

  // run() calls part(0, split) on this thread and part(split, count) on the helper, and returns when
  // both have returned. An empty part is not run.
  template <class F>
  void run(std::uint32_t split, std::uint32_t count, F& part) {
    run_erased(split, count, &part, [](void* f, std::uint32_t begin, std::uint32_t end) {
      (*static_cast<F*>(f))(begin, end);
    });
  }

 private:
  using Erased = void (*)(void*, std::uint32_t, std::uint32_t);
  void run_erased(std::uint32_t split, std::uint32_t count, void* context, Erased call);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool stop_ = false;
  bool pending_ = false;
  void* context_ = nullptr;
  Erased call_ = nullptr;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  std::jthread helper_;  // last: starts after the state above exists and is joined before it goes
};

}  // namespace base
