// BusyLoad: a CPU load of N threads that spin until it is stopped, as a `stress` run would put on the
// machine, so that a bench can show its figures beside a loaded CPU as well as idle.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace bench {

class BusyLoad {
 public:
  explicit BusyLoad(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.push_back(base::spawn_named("busy", [](std::stop_token stop) {
        volatile std::uint64_t spin = 0;
        while (!stop.stop_requested()) spin = spin + 1;
      }));
    }
  }
  // Stopped and joined when it goes.
  ~BusyLoad() {
    for (auto& t : threads_) t.request_stop();
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace bench
