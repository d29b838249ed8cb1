#include "base/split_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Every index of the range is visited exactly once, each band starting at a multiple of the
// alignment; for ranges shorter than the bands, empty ones and odd alignments, many times in a row on
// one worker, each run's work gone when it returns.
TEST(SplitWorker, VisitsEveryIndexOnceInAlignedBands) {
  for (unsigned helpers : {1u, 3u}) {
    base::SplitWorker worker("split test", helpers);
    ASSERT_EQ(worker.threads(), helpers + 1);
    struct Case {
      std::uint32_t count, align;
    };
    const Case cases[] = {{100, 1}, {100, 2}, {1081, 2}, {3, 2}, {1, 1}, {0, 2}, {7, 16}};
    for (int round = 0; round < 100; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers, " + std::to_string(c.count) + " / " + std::to_string(c.align));
        std::vector<std::atomic<int>> visits(c.count);
        std::atomic<bool> misaligned = false;
        auto part = [&](std::uint32_t begin, std::uint32_t end) {
          if (begin % c.align != 0) misaligned = true;
          for (std::uint32_t i = begin; i < end; ++i) ++visits[i];
        };
        worker.run(c.count, c.align, part);
        for (std::uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(visits[i].load(), 1) << "at " << i;
        EXPECT_FALSE(misaligned);
      }
    }
  }
}

// The helpers take part: bands that each wait for one another to have started can only all finish
// when several threads run them at once. A helper that stalls leaves its bands to the others.
TEST(SplitWorker, HelpersTakeBandsBesideTheCaller) {
  base::SplitWorker worker("split spread", 3);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> seen;
  bool together = false;
  auto part = [&](std::uint32_t, std::uint32_t) {
    std::unique_lock lock(mutex);
    seen.insert(std::this_thread::get_id());
    if (seen.size() >= 2) together = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return together; });
  };
  worker.run(16, 1, part);
  EXPECT_TRUE(together);
  EXPECT_GE(seen.size(), 2u);

  // One band holds its thread until every other band is done: the others must take them all.
  std::atomic<int> finished = 0;
  std::atomic<bool> blocked_once = false, others_took_the_rest = false;
  auto stall = [&](std::uint32_t begin, std::uint32_t end) {
    if (!blocked_once.exchange(true)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (finished.load() < 15 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      others_took_the_rest = finished.load() == 15;
    }
    finished += int(end - begin);
  };
  worker.run(16, 1, stall);
  EXPECT_TRUE(others_took_the_rest);
  EXPECT_EQ(finished.load(), 16);
}

// A worker that never ran anything, or whose last run just finished, is gone without a hang.
TEST(SplitWorker, StopsCleanly) {
  { base::SplitWorker idle("split idle", 2); }
  base::SplitWorker worker("split once", 2);
  std::atomic<int> sum = 0;
  auto part = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t i = begin; i < end; ++i) sum += int(i);
  };
  worker.run(6, 1, part);
  EXPECT_EQ(sum, 0 + 1 + 2 + 3 + 4 + 5);
}

}  // namespace
