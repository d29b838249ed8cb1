/*
 * Tests how raw link reports become the transport statistics a caller sees, and how bandwidth
 * estimates are published. reduce_link_report() is called with a report, a time, a BitrateSample
 * and the stats to fill. The sample carries the byte counters and time from one call to the next,
 * so bitrates need two calls with the same sample, while the other figures come from the current
 * report alone. GccStats is tested apart: publish() stores an estimate and the getters return the
 * latest.
 */
#include "link_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "gcc_stats.hpp"

namespace transport {
namespace {

const base::Instant kT0 = base::Instant{} + std::chrono::seconds(50);

// Packet and loss counts stay 0, since the callers look at bitrates alone.
LinkReport with_bytes(std::uint64_t sent, std::uint64_t received) {
  LinkReport r;
  r.outbound.push_back({sent});
  r.inbound.push_back({received, 0, 0});
  return r;
}

TEST(LinkStats, BitratesComeFromDeltasBetweenCalls) {
  struct Case {
    const char* name;
    std::uint64_t sent_before, sent_after;
    base::Duration apart;
    double kbps;
  };
  // 250 000 bytes are 2 000 000 bits, over 2 s 1000 kbit/s. In the second row the gap is raised to
  // 1 ms: 8000 bits in 1 ms are 8000 kbit/s. The third must not wrap round as an unsigned
  // difference would.
  const Case cases[] = {
      {"250 000 bytes in 2 s", 1000, 251'000, std::chrono::seconds(2), 1000.0},
      {"100 us apart divides by 1 ms", 0, 1000, std::chrono::microseconds(100), 8000.0},
      {"a counter that went down is 0", 5000, 10, std::chrono::seconds(1), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitrateSample sample;
    node::TransportStats first;
    reduce_link_report(with_bytes(c.sent_before, 0), kT0, sample, first);
    EXPECT_FALSE(first.send_bitrate_kbps);  // the first call has no previous sample
    EXPECT_FALSE(first.recv_bitrate_kbps);
    node::TransportStats second;
    reduce_link_report(with_bytes(c.sent_after, 0), kT0 + c.apart, sample, second);
    ASSERT_TRUE(second.send_bitrate_kbps);
    EXPECT_NEAR(*second.send_bitrate_kbps, c.kbps, 1e-9);
    // An unchanged counter gives a bitrate of 0, not a missing one.
    EXPECT_EQ(*second.recv_bitrate_kbps, 0.0);
  }

  // A report without counters gives no bitrate, and the sample then counts 0.
  BitrateSample sample;
  node::TransportStats first;
  reduce_link_report(LinkReport{}, kT0, sample, first);
  node::TransportStats second;
  reduce_link_report(LinkReport{}, kT0 + std::chrono::seconds(1), sample, second);
  EXPECT_FALSE(second.send_bitrate_kbps);
  node::TransportStats third;
  reduce_link_report(with_bytes(1000, 2000), kT0 + std::chrono::seconds(2), sample, third);
  // The call without counters still moved the sample's time on: 8000 bits over the last second
  // give 8. Measured from the first call, two seconds back, it would be 4.
  EXPECT_NEAR(*third.send_bitrate_kbps, 8.0, 1e-9);
  EXPECT_NEAR(*third.recv_bitrate_kbps, 16.0, 1e-9);
}

TEST(LinkStats, LossAndRemoteFigures) {
  struct Case {
    const char* name;
    LinkReport::Inbound inbound;
    std::optional<LinkReport::RemoteInbound> remote;
    double loss;
    std::optional<double> remote_loss;
    std::optional<double> remote_rtt;
  };
  // Loss is lost / (received + lost): 10 / 100 is 10 %, and 0 / 0 counts as 0. The remote entry
  // holds the round trip in seconds, then the lost fraction, which is held to 0..1 before it
  // becomes a percentage. A round trip of 0 means not measured and stays unset.
  const Case cases[] = {
      {"90 received, 10 lost", {0, 90, 10}, std::nullopt, 10.0, std::nullopt, std::nullopt},
      {"negative loss counts as none", {0, 90, -3}, std::nullopt, 0.0, std::nullopt, std::nullopt},
      {"nothing received", {0, 0, 0}, std::nullopt, 0.0, std::nullopt, std::nullopt},
      {"fraction above one", {0, 1, 0}, LinkReport::RemoteInbound{0.025, 1.5}, 0.0, 100.0, 25.0},
      {"negative fraction, no rtt", {0, 1, 0}, LinkReport::RemoteInbound{0.0, -0.5}, 0.0, 0.0, std::nullopt},
      {"not-a-number fraction", {0, 1, 0}, LinkReport::RemoteInbound{0.1, std::nan("")}, 0.0, 0.0, 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkReport report;
    report.inbound.push_back(c.inbound);
    if (c.remote) report.remote_inbound.push_back(*c.remote);
    BitrateSample sample;
    node::TransportStats stats;
    reduce_link_report(report, kT0, sample, stats);
    ASSERT_TRUE(stats.loss_percent);
    EXPECT_NEAR(*stats.loss_percent, c.loss, 1e-9);
    // Presence is compared as well as the value, so that an unset figure cannot pass for a 0.
    EXPECT_EQ(stats.remote_loss_percent.has_value(), c.remote_loss.has_value());
    if (c.remote_loss) {
      EXPECT_NEAR(*stats.remote_loss_percent, *c.remote_loss, 1e-9);
    }
    EXPECT_EQ(stats.remote_rtt_ms.has_value(), c.remote_rtt.has_value());
    if (c.remote_rtt) {
      EXPECT_NEAR(*stats.remote_rtt_ms, *c.remote_rtt, 1e-9);
    }
  }
}

TEST(LinkStats, SelectedPairCandidatesAndRelay) {
  LinkReport report;
  // State 5 is the succeeded one. L3 comes before L4 and is taken though only L4 is nominated; its
  // 0.012 s become 12 ms.
  report.pairs = {{"L1", "R1", 4, true, 0.5}, {"L2", "R2", 3, false, 0.7}, {"L3", "R3", 5, false, 0.012}, {"L4", "R4", 5, true, 1}};
  report.local_candidates = {{"RTCLocalIceCandidate_L3", std::string("10.0.0.1"), 4000, 1},
                             {"RTCLocalIceCandidate_xL3", std::string("10.0.0.2"), 4001, 2},
                             {"RTCLocalIceCandidate_L1", std::string("10.0.0.9"), 1, 1}};
  report.remote_candidates = {{"RTCRemoteIceCandidate_R3", std::nullopt, 5000, 3}, {"RTCRemoteIceCandidate_R9", std::string("1.2.3.4"), 9, 4}};
  BitrateSample sample;
  node::TransportStats stats;
  reduce_link_report(report, kT0, sample, stats);
  ASSERT_TRUE(stats.rtt_ms);
  EXPECT_NEAR(*stats.rtt_ms, 12.0, 1e-9);            // the first succeeded pair; nominated-but-failed is skipped
  EXPECT_EQ(stats.local_candidate, "10.0.0.2:4001 srflx");  // ids ending in the pair's id; the later wins
  EXPECT_EQ(stats.remote_candidate, " prflx");        // no address: an empty text before the type
  EXPECT_TRUE(stats.relay_in_use);                     // any relay entry counts once a pair is selected

  LinkReport no_pair = report;
  // The relay candidate is still in the report, but the one pair has failed, so nothing is
  // selected and the relay does not count.
  no_pair.pairs = {{"L1", "R1", 4, true, 0.5}};
  node::TransportStats none;
  reduce_link_report(no_pair, kT0, sample, none);
  EXPECT_FALSE(none.rtt_ms);
  EXPECT_FALSE(none.relay_in_use);
  EXPECT_EQ(none.local_candidate, "");

  LinkReport nominated;
  // With no succeeded pair, a nominated one that has not failed is used: state 2 here, against
  // state 4 above.
  nominated.pairs = {{"A", "B", 2, true, 0.1}};
  node::TransportStats picked;
  reduce_link_report(nominated, kT0, sample, picked);
  EXPECT_NEAR(picked.rtt_ms.value(), 100.0, 1e-9);
}

TEST(LinkStats, TheLastEntryOfEachKindWins) {
  LinkReport report;
  report.outbound = {{100}, {200}};
  report.inbound = {{10, 5, 1, 4}, {20, 9, 1, 2}};
  report.remote_inbound = {{0.1, 0.1}, {0.2, 0.2}};
  BitrateSample sample;
  node::TransportStats stats;
  reduce_link_report(report, kT0, sample, stats);
  EXPECT_EQ(stats.bytes_sent, 200u);
  EXPECT_EQ(stats.bytes_received, 20u);
  EXPECT_EQ(stats.packets_received, 9u);
  EXPECT_EQ(stats.packets_duplicated, 2u);
  // From the last inbound entry, 1 / (9 + 1). The first would give 1 / 6, and sums over both 2 /
  // 16.
  EXPECT_NEAR(*stats.loss_percent, 10.0, 1e-9);
  EXPECT_NEAR(*stats.remote_rtt_ms, 200.0, 1e-9);
}

TEST(GccStats, PublishAndFigures) {
  GccStats gcc;
  EXPECT_FALSE(gcc.available_bandwidth());
  EXPECT_FALSE(gcc.figures().has_estimate);
  // The fraction of the target is cut off, not rounded: 2 500 000.7 is stored as 2 500 000.
  gcc.publish(2'500'000.7, GccSnapshot{{std::optional<double>(3e6), std::optional<double>(-1)}, {0.02, 1.5}, std::chrono::milliseconds(40)});
  auto f = gcc.figures();
  EXPECT_TRUE(f.has_estimate);
  EXPECT_EQ(f.target_bps, 2'500'000u);
  EXPECT_EQ(f.publish_count, 1u);
  EXPECT_EQ(f.bitrates_bps[0], 3'000'000u);
  EXPECT_FALSE(f.bitrates_bps[1]);  // negative: not reported
  EXPECT_EQ(f.further[0], 0.02);
  EXPECT_FALSE(f.duration_ms);      // not kept across publications
  EXPECT_EQ(gcc.available_bandwidth(), 2'500'000u);

  // Not-a-number becomes 0, so a later publication can take the available bandwidth away again.
  gcc.publish(std::nan(""), {});
  EXPECT_EQ(gcc.figures().target_bps, 0u);
  EXPECT_FALSE(gcc.available_bandwidth());  // an estimate of 0 is no bandwidth
  // Converting a double outside the integer's range is undefined in C++, so the helper has to
  // clamp at both ends first.
  EXPECT_EQ(to_u64_saturating(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_u64_saturating(-5), 0u);
}

}  // namespace
}  // namespace transport
