// The estimator's parts on hand-made inputs: feedback matching, the delay detector, AIMD and the
// loss bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "rtc/congestion/aimd_rate_control.hpp"
#include "rtc/congestion/feedback_adapter.hpp"
#include "rtc/congestion/gcc.hpp"
#include "rtc/congestion/loss_based_control.hpp"
#include "rtc/congestion/overuse_detector.hpp"
#include "rtc/congestion/trendline_filter.hpp"

namespace rtc::congestion {
namespace {

using namespace std::chrono_literals;
const base::Instant t0 = base::Instant{} + 1h;

TEST(FeedbackAdapter, MatchesNumbersAcrossWrapAndSkipsUnknownAndRepeated) {
  FeedbackAdapter adapter;
  for (std::uint16_t s : {65534, 65535, 0, 1}) adapter.on_sent(s, 1000 + s % 7, t0 + std::chrono::milliseconds(s % 10));
  // Base 65533 was never sent; then received (+1 ms), lost, received (+2 ms), received (-1 ms), and
  // 2, which was never sent either.
  rtcp::TransportLayerCc fb{1, 2, 65533, 10, 0, {{true, 0}, {true, 4}, {false, 0}, {true, 8}, {true, -4}, {true, 0}}};
  auto results = adapter.on_feedback(fb);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].sequence, 65534);
  EXPECT_EQ(results[3].sequence, 65537);
  const std::int64_t base = 10 * rtcp::kTwccReferenceTickUs;
  EXPECT_EQ(results[0].arrival_us, base + 1000);
  EXPECT_FALSE(results[1].arrival_us.has_value());
  EXPECT_EQ(results[2].arrival_us, base + 3000);
  EXPECT_EQ(results[3].arrival_us, base + 2000);
  EXPECT_EQ(results[3].size, 1000u + 1 % 7);
  EXPECT_TRUE(adapter.on_feedback(fb).empty());  // each packet is reported once
  EXPECT_EQ(adapter.in_flight(), 0u);
}

// A number reported lost may come again as received: reordered (no loss after all) or resent under
// its own number after a NACK (a loss that was repaired). Nothing else is taken twice.
TEST(FeedbackAdapter, ALaterReportOfALostNumberAsReceivedIsLate) {
  FeedbackAdapter adapter;
  for (std::uint16_t s = 0; s < 4; ++s) adapter.on_sent(s, 1000, t0 + std::chrono::milliseconds(s));
  auto first = adapter.on_feedback({1, 2, 0, 10, 0, {{true, 0}, {false, 0}, {false, 0}, {true, 4}}});
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(adapter.in_flight(), 0u);
  adapter.on_sent(2, 1000, t0 + 100ms);  // 2 is resent after a NACK, under its own number
  // 1 and 2 arrive after all; 0 and 3 are repeated, received and lost.
  auto again = adapter.on_feedback({1, 2, 0, 10, 1, {{true, 0}, {true, 4}, {true, 4}, {false, 0}}});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].sequence, 1);
  EXPECT_TRUE(again[0].late);
  EXPECT_FALSE(again[0].resend);
  EXPECT_EQ(again[1].sequence, 2);
  EXPECT_TRUE(again[1].late);
  EXPECT_TRUE(again[1].resend);
  EXPECT_EQ(again[1].send_time, t0 + 100ms);  // the resend's send time goes with its arrival
  EXPECT_TRUE(adapter.on_feedback({1, 2, 1, 10, 2, {{true, 0}, {true, 0}}}).empty());
  // A prompt NACK brings the resend before any feedback reports the first copy lost: the one report
  // is of the resend, which still tells that the path lost a packet.
  adapter.on_sent(4, 1000, t0 + 200ms);
  adapter.on_sent(4, 1000, t0 + 230ms);
  auto repaired = adapter.on_feedback({1, 2, 4, 12, 3, {{true, 0}}});
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_FALSE(repaired[0].late);
  EXPECT_TRUE(repaired[0].resend);
}

// The time a packet reached the socket is its send time from then on: for the first copy, and for a
// resend of one reported lost; once reported received it stays as measured.
TEST(FeedbackAdapter, ADepartureReplacesTheSendTimeUntilThePacketIsReportedReceived) {
  FeedbackAdapter adapter;
  const std::int64_t first = adapter.on_sent(65535, 1000, t0);
  const std::int64_t second = adapter.on_sent(0, 1000, t0);
  EXPECT_EQ(second, first + 1);  // named across the wrap
  adapter.on_departure(first, t0 + 7ms);
  adapter.on_departure(second + 5, t0 + 9ms);  // never sent: nothing happens
  rtcp::TransportLayerCc fb{1, 2, 65535, 0, 0, {{true, 0}, {false, 0}}};
  auto results = adapter.on_feedback(fb);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].send_time, t0 + 7ms);
  EXPECT_EQ(results[1].send_time, t0);
  adapter.on_departure(first, t0 + 30ms);  // reported received: stays as measured
  // The lost one is resent under its number and leaves 3 ms after it passed the estimator.
  adapter.on_sent(0, 1000, t0 + 40ms);
  adapter.on_departure(second, t0 + 43ms);
  rtcp::TransportLayerCc again{1, 2, 65535, 1, 1, {{true, 0}, {true, 4}}};
  results = adapter.on_feedback(again);
  ASSERT_EQ(results.size(), 1u);  // the first was reported once already
  EXPECT_EQ(results[0].sequence, second);
  EXPECT_EQ(results[0].send_time, t0 + 43ms);
  EXPECT_TRUE(results[0].late);
}

TEST(FeedbackAdapter, ReferenceTimeUnwrapsAcrossItsTwentyFourBits) {
  FeedbackAdapter adapter;
  adapter.on_sent(1, 100, t0);
  adapter.on_sent(2, 100, t0 + 10ms);
  auto first = adapter.on_feedback({1, 2, 1, 0x7FFFFF, 0, {{true, 0}}});
  // 0x7FFFFF is written as 24-bit two's complement; the next wraps to 0x800000 (read as negative).
  auto second = adapter.on_feedback({1, 2, 2, -0x800000, 1, {{true, 0}}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(*second[0].arrival_us - *first[0].arrival_us, rtcp::kTwccReferenceTickUs);
}

// Feeds 60 group deltas (10 ms apart on the sender) whose arrival spacing differs by `drift` ms.
BandwidthUsage detect_with_drift(double drift) {
  TrendlineFilter filter;
  OveruseDetector detector;
  double arrival = 0;
  BandwidthUsage usage = BandwidthUsage::Normal;
  for (int i = 0; i < 60; ++i) {
    arrival += 10 + drift;
    usage = detector.detect(filter.update(10, 10 + drift, arrival), 10, arrival);
  }
  return usage;
}

TEST(DelayDetector, TrendOfTheQueueClassifiesThePath) {
  struct Case {
    double drift_ms;
    BandwidthUsage expected;
  };
  const Case cases[] = {
      {0.0, BandwidthUsage::Normal},
      {0.05, BandwidthUsage::Normal},  // too slight a trend to pass the threshold
      {1.0, BandwidthUsage::Overusing},
      {-1.0, BandwidthUsage::Underusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drift_ms);
    EXPECT_EQ(detect_with_drift(c.drift_ms), c.expected);
  }
}

TEST(DelayDetector, ThresholdAdaptsTowardsTheTrendWithinItsBounds) {
  OveruseDetector rising;
  for (int i = 0; i < 100; ++i) rising.detect(20, 10, i * 10.0);  // 7.5 above: adapts upward
  EXPECT_GT(rising.threshold(), 19.0);
  OveruseDetector spike;
  for (int i = 0; i < 100; ++i) spike.detect(100, 10, i * 10.0);  // far beyond: a spike, not adapted to
  EXPECT_DOUBLE_EQ(spike.threshold(), 12.5);
  OveruseDetector quiet;
  for (int i = 0; i < 1000; ++i) quiet.detect(0, 10, i * 10.0);
  EXPECT_DOUBLE_EQ(quiet.threshold(), 6.0);
}

TEST(AimdRateControl, DecreasesToBetaTimesAcknowledgedOncePerIntervalAndIncreasesBetween) {
  AimdRateControl aimd(4'000'000, 300'000, 12'000'000);
  EXPECT_DOUBLE_EQ(aimd.update(BandwidthUsage::Overusing, 2'000'000, t0, 50ms), 1'800'000);
  // Still overusing 20 ms later: no second decrease within the reduction interval (50 ms here).
  EXPECT_DOUBLE_EQ(aimd.update(BandwidthUsage::Overusing, 1'000'000, t0 + 20ms, 50ms), 1'800'000);
  EXPECT_DOUBLE_EQ(aimd.update(BandwidthUsage::Overusing, 1'000'000, t0 + 80ms, 50ms), 900'000);
  // Near the capacity now known, increase is additive: about one packet per response time.
  const double before = aimd.update(BandwidthUsage::Normal, 1'000'000, t0 + 1080ms, 50ms);
  const double after = aimd.update(BandwidthUsage::Normal, 1'000'000, t0 + 2080ms, 50ms);
  EXPECT_NEAR(after - before, 9600 / 0.15, 1);

  AimdRateControl fresh(1'000'000, 300'000, 1'050'000);
  fresh.update(BandwidthUsage::Normal, std::nullopt, t0, 50ms);
  // No capacity known: multiplicative, 8 % per second, capped at max.
  EXPECT_NEAR(fresh.update(BandwidthUsage::Normal, std::nullopt, t0 + 500ms, 50ms), 1'000'000 * std::sqrt(1.08), 1);
  EXPECT_DOUBLE_EQ(fresh.update(BandwidthUsage::Normal, std::nullopt, t0 + 2500ms, 50ms), 1'050'000);
  // Never beyond 1.5 x what the receiver acknowledges (plus 10 kbit/s), never below min.
  AimdRateControl capped(1'000'000, 300'000, 12'000'000);
  capped.update(BandwidthUsage::Normal, 500'000, t0, 50ms);
  EXPECT_DOUBLE_EQ(capped.update(BandwidthUsage::Normal, 500'000, t0 + 1s, 50ms), 1'000'000);
  EXPECT_DOUBLE_EQ(capped.update(BandwidthUsage::Overusing, 100'000, t0 + 2s, 50ms), 300'000);
}

TEST(LossBasedControl, LossBandsMoveOrHoldTheBound) {
  struct Case {
    std::uint64_t packets, lost;
    double expected;
  };
  const Case cases[] = {
      {100, 15, 1'000'000 * (1 - 0.5 * 0.15)},  // above 10 %: down by half the loss
      {100, 1, 1'000'000 * 1.08 + 1000},        // below 2 %: up by 8 %
      {100, 5, 1'000'000},                      // between: held
      {10, 5, 1'000'000},                       // too few packets for a verdict
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lost);
    LossBasedControl loss(1'000'000);
    loss.update(t0, 2'000'000);
    loss.add(c.packets, c.lost);
    loss.update(t0 + 500ms, 2'000'000);  // interval not over yet
    EXPECT_DOUBLE_EQ(loss.bound_bps(), 1'000'000);
    loss.update(t0 + 1s, 2'000'000);
    EXPECT_DOUBLE_EQ(loss.bound_bps(), c.expected);
  }
  LossBasedControl below_target(1'000'000);
  below_target.update(t0, 600'000);
  below_target.add(100, 20);
  below_target.update(t0 + 1s, 600'000);
  EXPECT_DOUBLE_EQ(below_target.bound_bps(), 600'000 * 0.9);  // moves from the lower target
}

// A loss episode (a hole that drops nearly everything) halves the bound every interval, never
// below the floor; once clean intervals come, the bound climbs back fast (four times a clean
// interval) to where it stood before the episode, and from there on 8 % again. A climb back that
// meets loss again stops there: the rate the loss came back at (or what got through then, if a burst
// above the bound sent more) is the most it climbs to.
TEST(LossBasedControl, ALossEpisodeEndsInAFastClimbBackNeverBelowTheFloor) {
  LossBasedControl loss(4'000'000, 300'000);
  base::Instant t = t0;
  auto interval = [&](std::uint64_t lost, double target) {
    t += 1s;
    loss.add(100, lost);
    loss.update(t, target);
    return loss.bound_bps();
  };
  loss.update(t, 4'000'000);
  for (int i = 0; i < 10; ++i) interval(60, 4'000'000);
  EXPECT_DOUBLE_EQ(loss.bound_bps(), 300'000);  // 0.7 a time, down to the floor and no further
  EXPECT_DOUBLE_EQ(loss.recovering_to().value_or(0), 4'000'000);
  EXPECT_DOUBLE_EQ(interval(0, 4'000'000), 1'200'000);
  EXPECT_DOUBLE_EQ(interval(0, 4'000'000), 4'000'000);  // back where it stood, not beyond
  EXPECT_FALSE(loss.recovering_to().has_value());
  EXPECT_DOUBLE_EQ(interval(0, 5'000'000), 4'000'000 * 1.08 + 1000);

  // Ten intervals of a hole take a bound down to the floor; then one clean interval.
  auto hole_then_clean = [](LossBasedControl& c, base::Instant& at) {
    c.update(at, 4'000'000);
    for (int i = 0; i < 10; ++i) {
      at += 1s;
      c.add(100, 60);
      c.update(at, 4'000'000, 200'000);
    }
    at += 1s;
    c.add(100, 0);
    c.update(at, 4'000'000, 300'000);  // up to 1.2 Mbit/s
  };
  auto next = [](LossBasedControl& c, base::Instant& at, std::uint64_t lost, std::optional<double> delivered) {
    at += 1s;
    c.add(100, lost);
    c.update(at, 4'000'000, delivered);
  };

  LossBasedControl policed(4'000'000, 300'000);
  t = t0;
  hole_then_clean(policed, t);
  next(policed, t, 50, std::nullopt);  // and that is too much now
  EXPECT_DOUBLE_EQ(policed.recovering_to().value_or(0), 1'200'000);
  EXPECT_DOUBLE_EQ(policed.bound_bps(), 1'200'000 * 0.75);
  next(policed, t, 0, std::nullopt);
  EXPECT_DOUBLE_EQ(policed.bound_bps(), 1'200'000);

  // The loss the climb meets came with a burst above the bound (a key frame and its resends) of
  // which 3 Mbit/s got through: the path still carries that much.
  LossBasedControl burst(4'000'000, 300'000);
  t = t0;
  hole_then_clean(burst, t);
  next(burst, t, 30, 3'000'000);
  EXPECT_DOUBLE_EQ(burst.recovering_to().value_or(0), 3'000'000);
  next(burst, t, 0, 1'000'000);
  EXPECT_DOUBLE_EQ(burst.bound_bps(), 3'000'000);
}

// After a fault that ends, the delay-based rate climbs back fast (four times a second) to the
// highest rate the receiver confirmed lately, once no capacity is known any more (the path carries
// clearly more than the one learnt in the fault); beyond it, 8 % a second again. An overuse on the
// way makes the rate it came at the highest one. Right after a decrease is taken back no climb
// begins until the time given.
TEST(AimdRateControl, AfterAFaultTheRateClimbsBackFastToWhatThePathCarried) {
  AimdRateControl aimd(4'000'000, 300'000, 12'000'000);
  base::Instant t = t0;
  aimd.update(BandwidthUsage::Normal, 4'000'000, t, 50ms);  // the path carried 4 Mbit/s
  t += 100ms;
  aimd.update(BandwidthUsage::Overusing, 400'000, t, 50ms);  // a cap: capacity 400 kbit/s now
  EXPECT_DOUBLE_EQ(aimd.estimate_bps(), 360'000);
  EXPECT_FALSE(aimd.recovering_to(t).has_value());  // near a known capacity: additive
  t += 1s;
  aimd.update(BandwidthUsage::Normal, 400'000, t, 50ms);
  EXPECT_NEAR(aimd.estimate_bps(), 360'000 + 9600 / 0.15, 1);
  // The cap is lifted: the path carries clearly more than 400 kbit/s, and the climb back begins.
  t += 500ms;
  aimd.update(BandwidthUsage::Normal, 600'000, t, 50ms);
  ASSERT_TRUE(aimd.recovering_to(t).has_value());
  EXPECT_DOUBLE_EQ(*aimd.recovering_to(t), 4'000'000);
  const double start = aimd.estimate_bps();
  t += 500ms;
  EXPECT_NEAR(aimd.update(BandwidthUsage::Normal, 4'000'000, t, 50ms), start * 2, 1);
  t += 1s;
  EXPECT_DOUBLE_EQ(aimd.update(BandwidthUsage::Normal, 4'000'000, t, 50ms), 4'000'000);  // not beyond
  t += 1s;
  EXPECT_NEAR(aimd.update(BandwidthUsage::Normal, 4'000'000, t, 50ms), 4'000'000 * 1.08, 1);

  // A climb back that meets a queue: what came through then is the most it climbs to.
  AimdRateControl met(4'000'000, 300'000, 12'000'000);
  t = t0;
  met.update(BandwidthUsage::Normal, 4'000'000, t, 50ms);
  t += 100ms;
  met.update(BandwidthUsage::Overusing, 400'000, t, 50ms);
  t += 500ms;
  met.update(BandwidthUsage::Normal, 600'000, t, 50ms);  // clearly more: no capacity known
  t += 500ms;
  met.update(BandwidthUsage::Normal, 600'000, t, 50ms);
  t += 100ms;
  met.update(BandwidthUsage::Overusing, 700'000, t, 50ms);
  EXPECT_DOUBLE_EQ(met.estimate_bps(), 630'000);
  t += 500ms;
  // Clearly more than 700 kbit/s again: fast, but only up to that.
  EXPECT_DOUBLE_EQ(met.update(BandwidthUsage::Normal, 800'000, t, 50ms), 700'000);

  // A decrease taken back: no climb back before the time the undo gives.
  AimdRateControl undone(4'000'000, 300'000, 12'000'000);
  t = t0;
  undone.update(BandwidthUsage::Normal, 4'000'000, t, 50ms);
  t += 100ms;
  undone.update(BandwidthUsage::Overusing, 1'000'000, t, 50ms);
  undone.undo_decrease(1'000'000, t + 3s);
  EXPECT_FALSE(undone.recovering_to(t + 2s).has_value());
  EXPECT_DOUBLE_EQ(undone.recovering_to(t + 3s).value_or(0), 4'000'000);
}

}  // namespace
}  // namespace rtc::congestion

namespace rtc::congestion {
namespace {

// steady(): `batches` feedbacks about a steady 1 Mbit/s stream (1250 bytes every 10 ms, 20 ms one
// way), each 30 ms after its last packet left; `shape` adjusts each result (packet number, result).
// Packet n leaves n * 10 ms after t0; the stream starts with packet `first`.
void steady(Gcc& gcc, int batches, const std::function<void(std::int64_t, PacketResult&)>& shape,
            std::int64_t first = 0) {
  const base::Instant t0 = base::Instant{} + std::chrono::hours(1);
  std::int64_t seq = first;
  for (int batch = 0; batch < batches; ++batch) {
    std::vector<PacketResult> results;
    for (int i = 0; i < 10; ++i, ++seq) {
      const auto sent = t0 + std::chrono::milliseconds(seq * 10);
      const std::int64_t sent_us = std::chrono::duration_cast<std::chrono::microseconds>(sent.time_since_epoch()).count();
      results.push_back({seq, 1250, sent, sent_us + 20'000});
      shape(seq, results.back());
    }
    gcc.on_feedback(t0 + std::chrono::milliseconds(seq * 10 + 30), results);
  }
}

// Half an hour of the stream with its one-way delay creeping up by 50 us per second, as a receiver
// clock running 50 ppm fast makes it: no queue is building, so the target must not be held down as
// if one were.
TEST(Gcc, ClockDriftIsNotTakenForAStandingQueue) {
  Gcc gcc({1'000'000, 300'000, 1'200'000});
  steady(gcc, 18000, [](std::int64_t seq, PacketResult& r) { *r.arrival_us += seq * 10 * 50 / 1000; });
  EXPECT_GE(gcc.target_bps(), 1'100'000);
}

// Three seconds without any feedback, and then a report of everything sent meanwhile as lost: the
// link was down, which says nothing of congestion, so the target holds. (Counted as loss it was
// halved after every outage.) Loss after the link is back counts again.
TEST(Gcc, PacketsLostInAnOutageAreNoLoss) {
  Gcc gcc({1'000'000, 300'000, 1'200'000});
  steady(gcc, 300, [](std::int64_t, PacketResult&) {});
  const double before = gcc.target_bps();
  const base::Instant t0 = base::Instant{} + std::chrono::hours(1);
  auto report = [&](std::int64_t from, std::int64_t to, std::int64_t lost_until, std::int64_t feedback_ms) {
    std::vector<PacketResult> results;
    for (std::int64_t seq = from; seq < to; ++seq) {
      const auto sent = t0 + std::chrono::milliseconds(seq * 10);
      const std::int64_t sent_us = std::chrono::duration_cast<std::chrono::microseconds>(sent.time_since_epoch()).count();
      results.push_back({seq, 1250, sent, std::nullopt});
      if (seq >= lost_until) results.back().arrival_us = sent_us + 20'000;
    }
    gcc.on_feedback(t0 + std::chrono::milliseconds(feedback_ms), results);
  };
  // Packets 3000 to 3299 are sent into the outage; from 3300 on they arrive again.
  report(3000, 3310, 3300, 3310 * 10 + 30);
  for (std::int64_t seq = 3310; seq < 3500; seq += 10) report(seq, seq + 10, 0, (seq + 10) * 10 + 30);
  EXPECT_LT(gcc.figures().loss_fraction, 0.02);
  EXPECT_GE(gcc.target_bps(), 0.9 * before);
  // Every other packet lost once the link is back is loss again.
  for (std::int64_t seq = 3500; seq < 3800; seq += 10) report(seq, seq + 10, seq + 5, (seq + 10) * 10 + 30);
  EXPECT_GT(gcc.figures().loss_fraction, 0.4);
}

// A packet whose first copy the path lost and whose resend arrived before any feedback is loss all
// the same: a tenth of the packets arriving only as resends is a loss of a tenth.
TEST(Gcc, PacketsThatArriveOnlyAsResendsCountAsLost) {
  Gcc gcc({1'000'000, 300'000, 1'200'000});
  steady(gcc, 300, [](std::int64_t seq, PacketResult& r) { r.resend = seq % 10 == 3; });
  EXPECT_NEAR(gcc.figures().loss_fraction, 0.1, 0.01);
}

// Headroom: a stream well below the target on a clean path has it, also just after a key frame; loss,
// a target the stream fills, or a queue that the stream builds (a decrease) take it away, the
// decrease for some seconds.
TEST(Gcc, HeadroomIsAStreamWellBelowTheTargetOnAPathThatShowsNoLimit) {
  struct Case {
    const char* name;
    GccConfig config;
    std::function<void(std::int64_t, PacketResult&)> shape;
    bool headroom;
  } cases[] = {
      {"clean, a quarter of the target", {4'000'000, 300'000, 12'000'000}, [](std::int64_t, PacketResult&) {}, true},
      // 100 KB in 100 ms, just before the last feedback, at twice the target: the rate over the last
      // second stays well below it.
      {"clean, a key frame just sent", {4'000'000, 300'000, 12'000'000}, [](std::int64_t seq, PacketResult& r) {
         if (seq >= 1480 && seq < 1490) r.size = 12'500;
       }, true},
      {"a tenth lost", {4'000'000, 300'000, 12'000'000}, [](std::int64_t seq, PacketResult& r) {
         if (seq % 10 == 3) r.arrival_us.reset();
       }, false},
      {"the stream fills the target", {1'000'000, 300'000, 1'000'000}, [](std::int64_t, PacketResult&) {}, false},
      {"a queue builds up", {4'000'000, 300'000, 12'000'000}, [](std::int64_t seq, PacketResult& r) {
         if (seq > 1000) *r.arrival_us += (seq - 1000) * 2000;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gcc gcc(c.config);
    steady(gcc, 150, c.shape);
    EXPECT_EQ(gcc.figures().headroom, c.headroom);
  }
  // A queue that builds from 5 s to 7 s and drains by 9 s: no headroom until ten seconds after the
  // decrease it brought, then headroom again.
  Gcc gcc({4'000'000, 300'000, 12'000'000});
  std::vector<bool> seen;  // each second
  steady(gcc, 300, [&](std::int64_t seq, PacketResult& r) {
    if (seq > 500 && seq <= 700) *r.arrival_us += (seq - 500) * 2000;
    if (seq > 700 && seq <= 900) *r.arrival_us += (900 - seq) * 2000;
    if (seq % 100 == 99) seen.push_back(gcc.figures().headroom);
  });
  ASSERT_EQ(seen.size(), 30u);
  EXPECT_TRUE(seen[4]);
  EXPECT_FALSE(seen[6]);
  EXPECT_FALSE(seen[12]);
  EXPECT_TRUE(seen[28]);
}

// A second of silence after headroom was granted: on the timer it lapses at the outage bound, so that
// a key frame sent as the link returns is paced, not sent as a burst before feedback has judged the
// path again. The link comes back with a queue it kept through the outage, and only the verdict on
// feedback gives headroom back: not while the decrease that queue brings is under ten seconds old.
TEST(Gcc, HeadroomLapsesInASilenceAndReturnsOnlyByTheVerdictOnFeedback) {
  Gcc gcc({4'000'000, 300'000, 12'000'000});
  steady(gcc, 150, [](std::int64_t, PacketResult&) {});
  ASSERT_TRUE(gcc.figures().headroom);
  const base::Instant last = t0 + 15'030ms;  // the last batch's feedback
  EXPECT_EQ(gcc.poll_timeout(), last + 500ms);
  gcc.on_timeout(last + 499ms);
  EXPECT_TRUE(gcc.figures().headroom);
  gcc.on_timeout(last + 500ms);
  EXPECT_FALSE(gcc.figures().headroom);
  EXPECT_FALSE(gcc.poll_timeout().has_value());
  const double target = gcc.target_bps();
  gcc.on_timeout(last + 950ms);
  EXPECT_FALSE(gcc.figures().headroom);
  EXPECT_EQ(gcc.target_bps(), target);  // the target holds through the silence
  // Packets 1500 to 1599 went into the outage and are never reported; from 1600 on they arrive
  // behind 150 ms of queue that drains within a second.
  std::vector<bool> seen;  // each second
  steady(gcc, 150, [&](std::int64_t seq, PacketResult& r) {
    *r.arrival_us += std::max<std::int64_t>(0, 150'000 - (seq - 1600) * 1500);
    if (seq % 100 == 99) seen.push_back(gcc.figures().headroom);
  }, 1600);
  ASSERT_EQ(seen.size(), 15u);
  EXPECT_FALSE(seen[0]);
  EXPECT_FALSE(seen[9]);  // 9.7 s after the decrease, which came as the link returned
  EXPECT_TRUE(seen[11]);
  EXPECT_TRUE(gcc.figures().headroom);
}

}  // namespace
}  // namespace rtc::congestion
