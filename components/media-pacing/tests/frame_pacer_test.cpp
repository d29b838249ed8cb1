#include "media_pacing/frame_pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace node {
namespace {

using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

// A virtual clock: sleeping moves it to the deadline; tests move it to simulate work.
class VirtualClock final : public PacerClock {
 public:
  base::Instant now() override { return now_; }
  void sleep_until(base::Instant deadline) override {
    sleeps.push_back(deadline);
    if (deadline > now_) now_ = deadline;
  }
  void advance(base::Duration d) { now_ += d; }

  std::vector<base::Instant> sleeps;

 private:
  base::Instant now_ = base::Instant{} + 1000s;
};

struct PacerFixture {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  base::Instant start = clock->now();
  FramePacer make(std::uint32_t fps) { return FramePacer(fps, clock); }
};

TEST(FramePacer, FirstWaitReturnsAtOnceThenKeepsTheCadence) {
  PacerFixture f;
  auto pacer = f.make(60);
  EXPECT_EQ(pacer.interval(), ns(16'666'666));
  pacer.wait();
  EXPECT_TRUE(f.clock->sleeps.empty());
  // Work of varying length between waits does not shift the deadlines.
  const base::Duration work[] = {1ms, 10ms, 0ms, 16ms};
  for (int i = 0; i < 4; ++i) {
    f.clock->advance(work[i]);
    pacer.wait();
    EXPECT_EQ(f.clock->now(), f.start + ns(16'666'666) * (i + 1));
  }
}

TEST(FramePacer, ZeroFrameRatePacesAtOnePerSecond) {
  PacerFixture f;
  auto pacer = f.make(0);
  EXPECT_EQ(pacer.interval(), 1s);
  pacer.wait();
  pacer.wait();
  EXPECT_EQ(f.clock->now(), f.start + 1s);
}

TEST(FramePacer, LateCallerSkipsMissedTicksWithoutWaiting) {
  struct Case {
    double late_intervals;   // how late the caller arrives after a deadline
    int next_tick;           // the tick (counted from that deadline) the following wait sleeps to
  };
  const Case cases[] = {{3.5, 4}, {0.0, 1}, {1.0, 2}, {0.2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late_intervals);
    PacerFixture f;
    auto pacer = f.make(50);  // 20 ms
    pacer.wait();
    const base::Instant deadline = *pacer.next_deadline();
    f.clock->advance(deadline - f.clock->now() + ns(static_cast<std::int64_t>(c.late_intervals * 20'000'000)));
    const auto sleeps_before = f.clock->sleeps.size();
    pacer.wait();
    EXPECT_EQ(f.clock->sleeps.size(), sleeps_before);  // returned at once
    pacer.wait();
    EXPECT_EQ(f.clock->now(), deadline + 20ms * c.next_tick);
  }
}

TEST(FramePacer, SetFpsKeepsTheCadenceForTheSameRateAndRestartsForAnother) {
  PacerFixture f;
  auto pacer = f.make(60);
  pacer.reset();
  const auto first = *pacer.next_deadline();
  f.clock->advance(5ms);
  pacer.set_fps(60);
  EXPECT_EQ(*pacer.next_deadline(), first);
  pacer.set_fps(30);
  EXPECT_EQ(pacer.interval(), ns(33'333'333));
  EXPECT_EQ(*pacer.next_deadline(), f.clock->now() + ns(33'333'333));
  pacer.set_fps(0);
  EXPECT_EQ(pacer.interval(), 1s);
}

TEST(FramePacer, ResetStartsTheCadenceOneIntervalFromNow) {
  PacerFixture f;
  auto pacer = f.make(25);
  pacer.reset();
  pacer.wait();  // not "first wait": reset() already set a deadline
  EXPECT_EQ(f.clock->now(), f.start + 40ms);
}

}  // namespace
}  // namespace node
