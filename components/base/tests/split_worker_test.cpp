#include "base/split_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Every index of the range is visited exactly once, the lower part on the caller's thread and the
// upper on the helper, for empty, lopsided and out-of-range splits, many times in a row on one worker.
TEST(SplitWorker, VisitsEveryIndexOnceAcrossBothThreads) {
  base::SplitWorker worker("split test");
  struct Case {
    std::uint32_t split, count;
  };
  const Case cases[] = {{50, 100}, {0, 100}, {100, 100}, {1, 100}, {99, 100}, {150, 100}, {0, 0}};
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 200; ++round) {
    for (const Case& c : cases) {
      std::vector<int> visits(c.count, 0);
      std::vector<char> on_caller(c.count, 0);
      auto part = [&](std::uint32_t begin, std::uint32_t end) {
        const bool here = std::this_thread::get_id() == caller;
        for (std::uint32_t i = begin; i < end; ++i) ++visits[i], on_caller[i] = here;
      };
      worker.run(c.split, c.count, part);
      for (std::uint32_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(visits[i], 1) << c.split << "/" << c.count << " at " << i;
        ASSERT_EQ(on_caller[i] != 0, i < c.split) << c.split << "/" << c.count << " at " << i;
      }
    }
  }
}

// A worker that never ran anything, or whose last run just finished, is gone without a hang.
TEST(SplitWorker, StopsCleanly) {
  { base::SplitWorker idle("split idle"); }
  base::SplitWorker worker("split once");
  std::atomic<int> sum = 0;
  auto part = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t i = begin; i < end; ++i) sum += int(i);
  };
  worker.run(2, 4, part);
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
}

}  // namespace
