#include "rtc/congestion/congestion_interceptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "chain_pair.hpp"
#include "link_scenario.hpp"

namespace rtc::congestion {
namespace {

using namespace std::chrono_literals;

// numbered() is a 1000-byte RTP packet of `ssrc` carrying transport-wide number `seq` under id 3.
rtp::Packet numbered(std::uint32_t ssrc, std::uint8_t seq) {
  rtp::Packet p;
  p.header.ssrc = ssrc;
  const std::uint8_t value[2] = {0, seq};
  (void)p.header.set_extension(3, value).ok();  // a fresh header always takes it
  p.payload.assign(1000, 0);
  return p;
}

TEST(CongestionInterceptor, RecordsBoundStreamsPublishesAndSignalsTargetChanges) {
  int publishes = 0;
  CongestionInterceptor cc({1'000'000, 300'000, 12'000'000}, [&](const Gcc&) { ++publishes; });
  cc.bind_local_stream(interceptor::testing::video_stream(7, 3));
  const base::Instant t0 = interceptor::testing::virtual_start();
  for (std::uint8_t s = 0; s < 50; ++s) {
    ASSERT_TRUE(cc.handle_write({t0 + s * 10ms, {}, interceptor::Payload(numbered(7, s)), {}}).ok());
    ASSERT_TRUE(cc.poll_write());  // passed on
  }
  // A packet of an unbound stream is not recorded.
  rtp::Packet other;
  other.header.ssrc = 8;
  ASSERT_TRUE(cc.handle_write({t0, {}, interceptor::Payload(other), {}}).ok());

  rtcp::TransportLayerCc fb{1, 7, 0, 0, 0, {}};
  for (int s = 0; s < 50; ++s) fb.packets.push_back({true, s == 0 ? 0 : 40});  // 10 ms apart
  ASSERT_TRUE(cc.handle_read(interceptor::rtcp_message(t0 + 600ms, {fb})).ok());
  EXPECT_TRUE(cc.poll_read());
  EXPECT_EQ(publishes, 1);
  auto event = cc.poll_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<interceptor::TargetBitrateChanged>(*event).bps, cc.estimator().target_bps());
  EXPECT_EQ(std::get<interceptor::TargetBitrateChanged>(*event).headroom, cc.estimator().figures().headroom);

  // RTCP without transport-wide feedback publishes nothing; a tick publishes.
  ASSERT_TRUE(cc.handle_read(interceptor::rtcp_message(t0 + 700ms, {rtcp::PictureLossIndication{1, 7}})).ok());
  EXPECT_EQ(publishes, 1);
  ASSERT_TRUE(cc.handle_timeout(t0 + 800ms).ok());
  EXPECT_EQ(publishes, 2);
  EXPECT_FALSE(cc.poll_event());  // the target did not change
}

// The pacer hears of headroom lapsing in a silence of feedback on the tick at the outage bound, which
// the interceptor asks for, and of its return on the feedback whose verdict grants it again.
TEST(CongestionInterceptor, SignalsHeadroomLapsingInASilenceAndReturningWithFeedback) {
  CongestionInterceptor cc({4'000'000, 300'000, 12'000'000});
  cc.bind_local_stream(interceptor::testing::video_stream(7, 3));
  const base::Instant t0 = interceptor::testing::virtual_start();
  // 50 packets 10 ms apart from packet `first` on, sent from `at` and arriving as they left from
  // `reference` (64 ms ticks) on; reported 110 ms after the last left.
  auto send_and_report = [&](std::uint8_t first, base::Instant at, std::int32_t reference, std::uint8_t count) {
    for (std::uint8_t s = 0; s < 50; ++s) {
      ASSERT_TRUE(cc.handle_write({at + s * 10ms, {}, interceptor::Payload(numbered(7, first + s)), {}}).ok());
      ASSERT_TRUE(cc.poll_write());
    }
    rtcp::TransportLayerCc fb{1, 7, first, reference, count, {}};
    for (int s = 0; s < 50; ++s) fb.packets.push_back({true, s == 0 ? 0 : 40});
    ASSERT_TRUE(cc.handle_read(interceptor::rtcp_message(at + 600ms, {fb})).ok());
    ASSERT_TRUE(cc.poll_read());
  };
  auto headroom_signalled = [&]() -> std::optional<bool> {
    std::optional<bool> last;
    while (auto event = cc.poll_event()) {
      const auto& changed = std::get<interceptor::TargetBitrateChanged>(*event);
      EXPECT_EQ(changed.bps, cc.estimator().target_bps());
      EXPECT_EQ(changed.headroom, cc.estimator().figures().headroom);
      last = changed.headroom;
    }
    return last;
  };
  send_and_report(0, t0, 0, 0);
  ASSERT_TRUE(cc.estimator().figures().headroom);
  ASSERT_EQ(headroom_signalled(), true);

  EXPECT_EQ(cc.poll_timeout(), t0 + 1100ms);
  ASSERT_TRUE(cc.handle_timeout(t0 + 1099ms).ok());
  EXPECT_EQ(headroom_signalled(), std::nullopt);
  ASSERT_TRUE(cc.handle_timeout(t0 + 1100ms).ok());
  EXPECT_FALSE(cc.estimator().figures().headroom);
  EXPECT_EQ(headroom_signalled(), false);
  EXPECT_FALSE(cc.poll_timeout().has_value());
  ASSERT_TRUE(cc.handle_timeout(t0 + 1900ms).ok());
  EXPECT_EQ(headroom_signalled(), std::nullopt);  // said once

  // Feedback again two seconds later, of a clean path: its verdict grants headroom again at once.
  send_and_report(50, t0 + 2048ms, 32, 1);
  EXPECT_TRUE(cc.estimator().figures().headroom);
  EXPECT_EQ(headroom_signalled(), true);
}

// A host falling behind holds packets between the estimator and the socket longer and longer (20 ms
// more for each one here), while the path itself carries them all with the same delay. With the
// socket's departure times the estimator sees a path without a queue; with the times the packets
// passed it, it would see the hold growing and take it for one.
TEST(CongestionInterceptor, TheSocketsDepartureTimeIsTheSendTime) {
  CongestionInterceptor cc({4'000'000, 300'000, 12'000'000});
  cc.bind_local_stream(interceptor::testing::video_stream(7, 3));
  const base::Instant t0 = interceptor::testing::virtual_start();
  constexpr int kPackets = 60;
  for (std::uint8_t s = 0; s < kPackets; ++s) {
    ASSERT_TRUE(cc.handle_write({t0 + s * 10ms, {}, interceptor::Payload(numbered(7, s)), {}}).ok());
    auto out = cc.poll_write();
    ASSERT_TRUE(out);
    const auto attribute = std::find_if(out->attributes.begin(), out->attributes.end(),
                                        [](const auto& a) { return a.kind == interceptor::kDepartureAttribute; });
    ASSERT_NE(attribute, out->attributes.end());
    cc.handle_departure(static_cast<std::uint64_t>(attribute->value), t0 + s * 30ms);
  }
  // They arrive 30 ms apart, as they left.
  rtcp::TransportLayerCc fb{1, 7, 0, 0, 0, {}};
  for (int s = 0; s < kPackets; ++s) fb.packets.push_back({true, s == 0 ? 0 : 120});
  ASSERT_TRUE(cc.handle_read(interceptor::rtcp_message(t0 + kPackets * 30ms + 50ms, {fb})).ok());
  EXPECT_EQ(cc.estimator().figures().usage, BandwidthUsage::Normal);
  EXPECT_NEAR(cc.estimator().figures().delay_trend, 0.0, 0.5);
  // A packet of a stream without transport-wide numbers asks for no departure.
  rtp::Packet other;
  other.header.ssrc = 8;
  ASSERT_TRUE(cc.handle_write({t0, {}, interceptor::Payload(other), {}}).ok());
  EXPECT_TRUE(cc.poll_write()->attributes.empty());
}

struct ScenarioCase {
  testing::Scenario scenario;
  std::function<void(const testing::Outcome&)> check;
};

// The host stack against emulated bottlenecks (see link_scenario.hpp). Defaults of the host's
// tuning: 4 Mbit/s initial, 0.3 min, 12 max.
TEST(CongestionScenarios, TargetTracksTheBottleneck) {
  using testing::mean_target;
  using testing::settle_time;
  const GccConfig tuning{4'000'000, 300'000, 12'000'000};
  const ScenarioCase cases[] = {
      {{"2 Mbit/s bottleneck", {{0s, 2'000'000, 0}}, 20s, tuning},
       [](const testing::Outcome& o) {
         auto settled = settle_time(o, 0s, 20s, 0.10);
         ASSERT_TRUE(settled.has_value());
         EXPECT_LE(*settled, 5s);
         EXPECT_NEAR(mean_target(o, 5s, 20s), 2'000'000, 200'000);
         EXPECT_LT(testing::percentile(o.queue_delay_ms, 0.95), 100);
       }},
      {{"step down from 6 to 1.5 Mbit/s at 10 s", {{0s, 6'000'000, 0}, {10s, 1'500'000, 0}}, 16s, tuning},
       [](const testing::Outcome& o) {
         EXPECT_GT(mean_target(o, 8s, 10s), 4'500'000);  // it had found the wide link
         for (const auto& s : o.samples) {
           if (s.at >= 12s) {
             EXPECT_LE(s.target_bps, 1.1 * 1'500'000) << "at " << s.at.count();
           }
         }
       }},
      {{"5 % random loss on a 10 Mbit/s link", {{0s, 10'000'000, 0.05}}, 20s, {1'000'000, 300'000, 12'000'000}},
       [](const testing::Outcome& o) {
         for (const auto& s : o.samples) EXPECT_LE(s.target_bps, 1'100'000) << "at " << s.at.count();
         // NACK repairs nearly all of it: only packets lost twice (0.25 %) or still in flight stay missing.
         EXPECT_GT(static_cast<double>(o.media_delivered), 0.99 * static_cast<double>(o.media_sent));
       }},
      {{"same link without loss", {{0s, 10'000'000, 0}}, 20s, {1'000'000, 300'000, 12'000'000}},
       [](const testing::Outcome& o) { EXPECT_GT(mean_target(o, 18s, 20s), 3'000'000); }},
      {{"2 Mbit/s bottleneck lifting to 8 at 10 s", {{0s, 2'000'000, 0}, {10s, 8'000'000, 0}}, 35s, tuning},
       [](const testing::Outcome& o) {
         EXPECT_LT(mean_target(o, 8s, 10s), 2'200'000);
         auto settled = settle_time(o, 10s, 35s, 0.10);
         ASSERT_TRUE(settled.has_value());
         EXPECT_LE(*settled, 30s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    const testing::Outcome o = testing::run_scenario(c.scenario);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_GT(o.publishes, 0u);
    c.check(o);
  }
}

// What real paths do, against the targets: in the steady state within 10 % of capacity with a 95th
// percentile end-to-end delay (pacer and queues included) under 100 ms.
TEST(CongestionScenarios, RealPathsKeepTheTargetNearCapacityAndTheDelayLow) {
  using testing::delay_percentile;
  using testing::mean_target;
  const GccConfig host{4'000'000, 300'000, 12'000'000};
  auto steady = [](const testing::Outcome& o, base::Duration from, base::Duration to, double capacity) {
    EXPECT_NEAR(mean_target(o, from, to), capacity, 0.10 * capacity);
    EXPECT_LT(delay_percentile(o, from, to, 0.95), 100);
  };
  const ScenarioCase cases[] = {
      // Resends only of what was lost, and only while they can still help: the delay is back down
      // within a second of the outage.
      {{"2 s outage", {{0s, 5'000'000}, {10s, 5'000'000, 0, 0ms, 0ms, true}, {12s, 5'000'000}}, 25s, host},
       [&](const testing::Outcome& o) {
         EXPECT_LT(o.duplicates, 20u);
         EXPECT_LT(o.resends, 400u);
         EXPECT_LT(o.pacer_max_queue, 500u);
         auto back = testing::delay_recovery(o, 12s, 25s, 200);
         ASSERT_TRUE(back.has_value());
         EXPECT_LE(*back, 1s);
         steady(o, 18s, 25s, 5'000'000);
       }},
      // A host timer with a coarse 15.6 ms resolution must not starve the pacer.
      {{"15.6 ms host timer", {{0s, 5'000'000}}, 20s, host, 20ms, 256 * 1024, std::nullopt, 15'625us},
       [&](const testing::Outcome& o) {
         EXPECT_LT(o.pacer_max_queue, 100u);
         EXPECT_EQ(o.pacer_dropped, 0u);
         steady(o, 10s, 20s, 5'000'000);
       }},
      // Reordering is neither loss for the estimator nor a reason to resend. (What remains of the
      // loss figure are late arrivals that fell into the next loss interval; it stays at the edge of
      // the band where the loss bound rises, far below where it falls.)
      {{"0-40 ms jitter", {{0s, 5'000'000, 0, 0ms, 40ms}}, 30s, host},
       [&](const testing::Outcome& o) {
         EXPECT_LT(o.resends, 50u);
         for (const auto& s : o.samples) {
           if (s.at > 5s) {
             EXPECT_LT(s.figures.loss_fraction, 0.025) << "at " << s.at.count();
           }
         }
         EXPECT_NEAR(mean_target(o, 20s, 30s), 5'000'000, 0.10 * 5'000'000);
       }},
      // A route change that adds fixed delay builds no queue: no lasting decrease, no drain.
      {{"+60 ms delay step", {{0s, 5'000'000}, {10s, 5'000'000, 0, 60ms}}, 30s, host},
       [&](const testing::Outcome& o) {
         EXPECT_GT(testing::mean_target(o, 10s, 13s), 0.6 * 5'000'000);  // a dip of a second or two at most
         steady(o, 13s, 30s, 5'000'000);
       }},
      // Against a loss-based download the session keeps a fair part of the link.
      {{"competing download", {{0s, 5'000'000}}, 40s, host, 20ms, 256 * 1024, 5s},
       [&](const testing::Outcome& o) {
         const double media = testing::mean_of(o, 20s, 40s, [](const testing::Sample& x) { return x.media_bps; });
         EXPECT_GT(media, 5'000'000 / 3.0);
       }},
      // The start-up overshoot (4 Mbit/s into 2 and into 0.5) is drained, not left standing.
      {{"start above a 2 Mbit/s link", {{0s, 2'000'000}}, 20s, host}, [&](const testing::Outcome& o) { steady(o, 5s, 20s, 2'000'000); }},
      {{"start above a 500 kbit/s link", {{0s, 500'000}}, 20s, host}, [&](const testing::Outcome& o) { steady(o, 10s, 20s, 500'000); }},
      // Random loss is repaired once per lost packet.
      {{"1 % loss, 50 ms", {{0s, 5'000'000, 0.01}}, 30s, host, 50ms},
       [&](const testing::Outcome& o) {
         EXPECT_LT(o.duplicates, 10u);
         EXPECT_LT(o.resends, o.lost_on_link + o.lost_on_link / 10);
         steady(o, 15s, 30s, 5'000'000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    const testing::Outcome o = testing::run_scenario(c.scenario);
    EXPECT_TRUE(o.errors.empty());
    c.check(o);
    // What the statistics report is what the target follows: the lower of the two estimates.
    for (const auto& s : o.samples) {
      if (!s.figures.delay_based_bps || !s.figures.loss_based_bps) continue;
      const double expected = std::clamp(std::min(*s.figures.delay_based_bps, *s.figures.loss_based_bps), host.min_bps,
                                         host.max_bps);
      ASSERT_NEAR(s.target_bps, expected, 1.0) << "at " << s.at.count();
    }
  }
}

// Faults that end: a path MTU black hole (only packets up to 1000 bytes pass, so no full video
// packet does while feedback still comes), a cap of 400 kbit/s lifted, an outage; behind a home
// router's queue. Once the fault is over the target is back within 20 % of the link's rate within
// 5 s (it stayed at the estimator's floor, or climbed at 8 % a second). And the host never sends
// more than its target for over a second: at the floor it sent one and a half times the target into
// the cap (resends, the pacer's headroom), and the cap's queue overflowed. (In the hole the resends
// of what it drops run ahead of the target for its first seconds, until the loss shows as heavy;
// that is judged from the hole's end.)
TEST(CongestionScenarios, TheTargetIsBackWithinFiveSecondsOfAFaultsEnd) {
  const GccConfig host{4'000'000, 300'000, 12'000'000};
  testing::LinkPhase hole{10s, 4'000'000};
  hole.max_bytes = 1000;
  std::vector<testing::Scenario> cases = {
      {"MTU hole 10-25 s on 4 Mbit/s", {{0s, 4'000'000}, hole, {25s, 4'000'000}}, 35s, host},
      {"400 kbit/s 10-25 s on 4 Mbit/s", {{0s, 4'000'000}, {10s, 400'000}, {25s, 4'000'000}}, 35s, host},
      // The estimate needs 15 s from its start at 4 Mbit/s to find the wider link.
      {"400 kbit/s 20-35 s on 10 Mbit/s", {{0s, 10'000'000}, {20s, 400'000}, {35s, 10'000'000}}, 45s, host},
      {"7 s outage at 10 s on 4 Mbit/s", {{0s, 4'000'000}, {10s, 4'000'000, 0, 0ms, 0ms, true}, {17s, 4'000'000}}, 27s,
       host},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.queue_bytes = 64 * 1024;  // 1.3 s at the cap, 130 ms at 4 Mbit/s
    const testing::Outcome o = testing::run_scenario(c);
    EXPECT_TRUE(o.errors.empty());
    const base::Duration fault_end = c.phases.back().at;
    const auto back = testing::settle_time(o, fault_end, c.length, 0.20);
    ASSERT_TRUE(back.has_value());
    EXPECT_LE(*back - fault_end, 5s);
    EXPECT_LE(testing::longest_above_target(o, c.phases[1].max_bytes > 0 ? fault_end : 0s, c.length), 1s);
  }
}

// A resend is asked for again only once it could have come: on a path whose resends come at times
// that vary (the pacer's gaps, jitter), a request repeated sooner crosses its resend and brings a
// second copy, which the receiver's SRTP refuses. Each lost packet is resent about once.
TEST(CongestionScenarios, ResendsAreAskedForAgainOnlyOnceTheyCouldHaveCome) {
  const GccConfig tuning{1'000'000, 300'000, 12'000'000};
  struct Case {
    const char* name;
    testing::LinkPhase path;
    std::size_t key_frame_bytes;
  };
  // 10 ms each way with up to 2 ms of jitter that keeps the order, as in the engine bench.
  const Case cases[] = {
      {"10 % loss, key frames", {0s, 0, 0.10, 0ms, 2ms, false, true}, 30'000},
      {"10 % loss behind 1 Mbit/s, key frames", {0s, 1'000'000, 0.10, 0ms, 2ms, false, true}, 30'000},
      {"3 % loss behind 1 Mbit/s", {0s, 1'000'000, 0.03, 0ms, 2ms, false, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Scenario scenario{c.name, {c.path}, 30s, tuning, 10ms};
    scenario.key_frame_bytes = c.key_frame_bytes;
    scenario.receiver_refuses_repeats = true;
    const testing::Outcome o = testing::run_scenario(scenario);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_LT(o.duplicates * 200, o.media_sent) << o.duplicates << " of " << o.media_sent << " came twice";
    EXPECT_LE(o.resends, o.lost_on_link + o.lost_on_link / 20) << "lost " << o.lost_on_link;
  }
}

}  // namespace
}  // namespace rtc::congestion
