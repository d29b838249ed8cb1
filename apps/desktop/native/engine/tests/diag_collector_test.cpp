// The diagnostics collector: stage samples, percentiles, frame rates and the kept figures.
#include "diag_collector.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

using namespace std::chrono_literals;

// Times are in nanoseconds. An argument left out stays an absent stamp, not zero, so a test picks
// which stages have both of their ends.
node::FrameTiming host_frame(std::optional<std::uint64_t> capture, std::optional<std::uint64_t> submit,
                             std::optional<std::uint64_t> done = std::nullopt,
                             std::optional<std::uint64_t> sent = std::nullopt) {
  node::FrameTiming t;
  t.origin = node::MetricsOrigin::Host;
  t.capture_ns = capture;
  t.encode_submit_ns = submit;
  t.encode_done_ns = done;
  t.send_ns = sent;
  return t;
}

// Receive and decode-done share one stamp, so only the step from there to present has a length.
node::FrameTiming shown_frame(std::uint64_t decode_done, std::uint64_t present) {
  node::FrameTiming t;
  t.origin = node::MetricsOrigin::Controller;
  t.recv_ns = decode_done;
  t.decode_done_ns = decode_done;
  t.present_ns = present;
  return t;
}

TEST(DiagQuantile, IndexIsRoundedHalfAwayFromZero) {
  struct Row { std::vector<std::uint64_t> samples; double q; std::uint64_t want; };
  std::vector<std::uint64_t> many(512);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 511 - i;  // unsorted
  // The index is q * (n - 1) into the sorted samples. For {1, 3} at 0.5 that is 0.5, which rounds
  // up to 1 and gives 3; rounding half to even would give 1. In `many` each sorted value equals
  // its index: 255.5 becomes 256, and 485.45 becomes 485.
  const Row rows[] = {{{7}, 0.5, 7}, {{7}, 0.95, 7}, {{1, 3}, 0.5, 3}, {{3, 1}, 0.95, 3}, {{1, 2, 3}, 0.5, 2},
                      {many, 0.5, 256}, {many, 0.95, 485}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.samples.size());
    EXPECT_EQ(quantile(r.samples, r.q), r.want);
  }
}

struct CollectorFixture : ::testing::Test {
  base::Instant now = base::monotonic_now();
  // The collector reads time through this lambda, so a test ages its events by moving `now`,
  // without sleeping. `now` is declared first so that it has its value before the collector is
  // built.
  DiagCollector collector{[this] { return now; }};
};

TEST_F(CollectorFixture, StagesComeOnlyFromCompletePairsAndNeverWrap) {
  collector.record(host_frame(1'000'000, std::nullopt));  // no submit time: no sample, no event
  collector.record(host_frame(5'000'000, 2'000'000, 3'000'000));  // submitted "before" capture: 0
  const MetricsSnapshot s = collector.snapshot("s");
  ASSERT_EQ(s.stages_ms.count("capture_to_encode"), 1u);
  EXPECT_EQ(s.stages_ms.at("capture_to_encode"), (StageStat{0.0, 0.0, 1}));
  EXPECT_EQ(s.stages_ms.at("encode"), (StageStat{1.0, 1.0, 1}));
  EXPECT_EQ(s.stages_ms.count("encode_to_send"), 0u);
  EXPECT_TRUE(s.fps.empty());
}

TEST_F(CollectorFixture, OnlyTheNewest512SamplesCount) {
  // 600 - 512 = 88, so the slow samples are exactly the ones pushed out. Were all 600 kept, the
  // 95th percentile would sit at index 569, past the 512 fast ones, and read 100 ms.
  for (std::uint64_t i = 0; i < 600; ++i) collector.record(host_frame(0, i < 88 ? 100'000'000 : 1'000'000));
  const StageStat st = collector.snapshot("s").stages_ms.at("capture_to_encode");
  EXPECT_EQ(st.count, 512u);
  EXPECT_EQ(st.p95_ms, 1.0);  // the 88 slow samples were overwritten
}

TEST_F(CollectorFixture, FrameRatesCountTheLastTwoSeconds) {
  for (int i = 0; i < 120; ++i) collector.record(shown_frame(1000, 2000));
  // 120 frames over the 2 s window make 60. Their age goes by the collector's clock, not by the
  // stamps in the frame.
  EXPECT_EQ(collector.snapshot("s").fps.at("present"), 60.0);
  now += 2000ms;
  EXPECT_EQ(collector.snapshot("s").fps.at("present"), 60.0);  // 2000 ms old still counts
  now += 1ms;
  const MetricsSnapshot later = collector.snapshot("s");
  // A rate with no events left in the window is missing from the map, not reported as 0.
  EXPECT_EQ(later.fps.count("present"), 0u);
  EXPECT_EQ(later.stages_ms.at("decode_to_present").count, 120u);  // samples stay
}

TEST_F(CollectorFixture, LinkQueuesAndEncoderAreKeptUntilReplaced) {
  MetricsSnapshot fresh = collector.snapshot("a");
  EXPECT_FALSE(fresh.link);
  EXPECT_FALSE(fresh.encoder);
  EXPECT_FALSE(fresh.encoder_kind);
  EXPECT_EQ(fresh.origin, "");

  node::QueueSample q;
  q.queue = node::QueueName::RecvToDecode;
  q.depth = 2;
  q.capacity = 8;
  collector.record(q);
  node::LinkSample l;
  l.send_bitrate_kbps = 900;
  l.rtt_ms = 3.5f;
  // Must not reach the snapshot: the link expected below has 3.5 and no 99.
  l.remote_rtt_ms = 99.f;
  collector.record(l);
  collector.set_encoder("openh264 (software)", "software");
  collector.add_encoder_rebuild();
  collector.set_viewer_input_dropped(4);
  collector.set_input(InputStat{1, 2, 3, 4, 5, 6});
  const MetricsSnapshot s = collector.snapshot("b");
  // The id is the argument of this call; the earlier "a" is not kept.
  EXPECT_EQ(s.session_id, "b");
  EXPECT_EQ(s.queues.at("recv_to_decode"), (QueueStat{2, 8, 0, 0, 0}));
  EXPECT_EQ(s.link, (LinkStat{900, std::nullopt, 3.5f, std::nullopt}));
  EXPECT_EQ(s.encoder_kind, "software");
  EXPECT_EQ(s.encoder_rebuilds, 1u);
  EXPECT_EQ(s.viewer_input_dropped, 4u);
  EXPECT_EQ(s.input, (InputStat{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace engine
