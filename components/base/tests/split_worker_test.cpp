#include "base/split_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Every index of the range is visited exactly once, the first band on the caller's thread and the
// others off it, each band starting at a multiple of the alignment; for ranges shorter than the
// bands, empty ones and odd alignments, many times in a row on one worker.
TEST(SplitWorker, VisitsEveryIndexOnceInAlignedBands) {
  for (unsigned helpers : {1u, 3u}) {
    base::SplitWorker worker("split test", helpers);
    ASSERT_EQ(worker.bands(), helpers + 1);
    struct Case {
      std::uint32_t count, align;
    };
    const Case cases[] = {{100, 1}, {100, 2}, {1081, 2}, {3, 2}, {1, 1}, {0, 2}, {7, 16}};
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 100; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers, " + std::to_string(c.count) + " / " + std::to_string(c.align));
        std::vector<int> visits(c.count, 0);
        std::vector<char> on_caller(c.count, 0);
        std::atomic<bool> misaligned = false;
        auto part = [&](std::uint32_t begin, std::uint32_t end) {
          const bool here = std::this_thread::get_id() == caller;
          if (begin % c.align != 0) misaligned = true;
          for (std::uint32_t i = begin; i < end; ++i) ++visits[i], on_caller[i] = here;
        };
        worker.run(c.count, c.align, part);
        const std::uint32_t first_band = c.count / worker.bands() / c.align * c.align;
        for (std::uint32_t i = 0; i < c.count; ++i) {
          ASSERT_EQ(visits[i], 1) << "at " << i;
          ASSERT_EQ(on_caller[i] != 0, i < first_band) << "at " << i;
        }
        EXPECT_FALSE(misaligned);
      }
    }
  }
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
