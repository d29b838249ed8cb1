// Capture-to-present latency across two engine clocks: frame ids reused by a second pipeline, lost
// frames, either clock ahead.
#include <gtest/gtest.h>

#include "frame_latency.hpp"

namespace drovik::summary {
namespace {

constexpr std::int64_t kMs = 1'000'000;

struct Frames {
  std::vector<HostFrame> host;
  std::vector<ControllerFrame> controller;
};

// Every frame travels 1 ms, every seventh 4 ms.
std::int64_t mostly_one_ms(std::uint64_t id) { return (id % 7 == 0 ? 4 : 1) * kMs; }

// Two pipelines of 60 frames each (ids 0..59, the second starting 2 s after the first), 16 ms apart.
// Each frame is sent 10 ms after capture, travels `transit` of its id, and is presented 20 ms after
// it arrives; every fifth frame of the first pipeline is lost. The controller's clock reads `offset`
// more than the host's.
Frames two_pipelines(std::int64_t offset, std::int64_t (*transit)(std::uint64_t id) = mostly_one_ms) {
  Frames r;
  for (int pipeline = 0; pipeline < 2; ++pipeline) {
    for (std::uint64_t id = 0; id < 60; ++id) {
      const std::int64_t capture = 10'000 * kMs + pipeline * 2'000 * kMs + static_cast<std::int64_t>(id) * 16 * kMs;
      const std::int64_t send = capture + 10 * kMs;
      r.host.push_back({id, static_cast<std::uint64_t>(capture), static_cast<std::uint64_t>(send)});
      if (pipeline == 0 && id % 5 == 4) continue;
      const std::int64_t recv = send + transit(id) + offset;
      r.controller.push_back({id, static_cast<std::uint64_t>(recv), static_cast<std::uint64_t>(recv + 20 * kMs)});
    }
  }
  return r;
}

TEST(FrameLatency, MatchesReusedIdsAcrossClocksAndMeasuresFromTheLeastTransit) {
  for (const std::int64_t offset : {5'000 * kMs, -3'000 * kMs, std::int64_t{0}, 1'000 * kMs}) {
    SCOPED_TRACE(offset);
    const Frames r = two_pipelines(offset);
    const auto figures = capture_to_present(r.host, r.controller);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->frames, r.controller.size());
    // 10 + 1 + 20 ms, less the 1 ms of the least transit that the clock alignment takes for zero.
    EXPECT_DOUBLE_EQ(figures->median_ms, 30.0);
    EXPECT_DOUBLE_EQ(figures->p95_ms, 33.0);
  }
}

// A send stamp taken late (the host's thread held up between the send and the stamp) makes that
// frame's transit look short, here 91 ms less than it was. The clocks are aligned on the transits of
// many frames, so the figures stay where they were; aligned on the fastest alone, every latency came
// out 90 ms too high.
TEST(FrameLatency, ALateSendStampDoesNotMoveTheFigures) {
  for (const std::size_t late : {std::size_t{0}, std::size_t{37}, std::size_t{100}}) {
    SCOPED_TRACE(late);
    Frames r = two_pipelines(5'000 * kMs);
    r.host[late].send_ns += 91 * kMs;
    const auto figures = capture_to_present(r.host, r.controller);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->frames, r.controller.size());
    EXPECT_DOUBLE_EQ(figures->median_ms, 30.0);
    EXPECT_DOUBLE_EQ(figures->p95_ms, 33.0);
  }
}

// The clocks are aligned on the fastest transits, not on a typical one: with transits spread evenly
// from 1 to 20 ms the figures count each frame's transit above the fastest (the latencies 30 to 49
// ms), where an alignment on the median transit would take 10 ms off every one of them.
TEST(FrameLatency, TheClocksAreAlignedOnTheFastestTransits) {
  const Frames r = two_pipelines(5'000 * kMs, [](std::uint64_t id) { return static_cast<std::int64_t>(1 + id % 20) * kMs; });
  const auto figures = capture_to_present(r.host, r.controller);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->frames, r.controller.size());
  EXPECT_DOUBLE_EQ(figures->median_ms, 40.0);
  EXPECT_DOUBLE_EQ(figures->p95_ms, 48.0);
}

TEST(FrameLatency, NothingToMatchIsNoFigure) {
  EXPECT_FALSE(capture_to_present({}, {}));
  EXPECT_FALSE(capture_to_present({{1, 10, 20}}, {{2, 30, 40}}));
}

}  // namespace
}  // namespace drovik::summary
