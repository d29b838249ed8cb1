/*
 * Checks the emulated link rule by rule and then runs a competing flow over two links. Time is a
 * plain value that the tests add to, so nothing waits and seeded runs repeat exactly. The link
 * tests send a batch of packets, then poll at a late enough instant and compare what arrives with
 * the drop counters. The flow test instead needs an event loop, which jumps from one arrival or
 * timeout to the next.
 */
#include "netsim/link.hpp"
#include "netsim/tcp_like_flow.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace netsim {
namespace {

using namespace std::chrono_literals;

TEST(Link, DelaysAndDeliversInArrivalOrder) {
  Link link({.delay = 10ms});
  base::Instant t0{};
  link.send(t0, {1});
  link.send(t0 + 1ms, {2});
  EXPECT_FALSE(link.poll(t0 + 9ms).has_value());
  EXPECT_EQ(*link.next_arrival(), t0 + 10ms);
  auto first = link.poll(t0 + 11ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, base::Bytes{1});
  auto second = link.poll(t0 + 11ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, base::Bytes{2});
  EXPECT_FALSE(link.poll(t0 + 1s).has_value());
}

TEST(Link, BottleneckSerialisesAndTailDrops) {
  // 8000 bit/s: a 100-byte packet takes 100 ms; the queue holds 250 bytes.
  Link link({.rate_bps = 8000, .queue_bytes = 250});
  base::Instant t0{};
  for (int i = 0; i < 4; ++i) link.send(t0, base::Bytes(100, static_cast<std::uint8_t>(i)));
  // The first two packets bring the backlog to 200 bytes. The third would make 300, over the 250
  // allowed, and because a dropped packet adds no backlog the fourth meets the same 200 and is
  // dropped too.
  EXPECT_EQ(link.stats().queue_dropped, 2u);
  auto a = link.poll(t0 + 100ms);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->arrives_at, t0 + 100ms);
  EXPECT_FALSE(link.poll(t0 + 199ms).has_value());
  EXPECT_TRUE(link.poll(t0 + 200ms).has_value());
}

TEST(Link, SeededLossIsReproducible) {
  auto run = [] {
    Link link({.loss = 0.3, .seed = 7});
    base::Instant t0{};
    for (int i = 0; i < 1000; ++i) link.send(t0, {0});
    return link.stats().lost;
  };
  auto lost = run();
  EXPECT_EQ(lost, run());
  // About 300 of 1000 are expected with a standard deviation near 14.5, so the bounds leave almost
  // five deviations on either side.
  EXPECT_GT(lost, 230u);
  EXPECT_LT(lost, 370u);
}

TEST(Link, JitterReordersUnlessOrderIsKept) {
  auto arrivals_in_order = [](bool keep_order) {
    Link link({.delay = 10ms, .jitter = 5ms, .keep_order = keep_order, .seed = 3});
    base::Instant t0{};
    // Packets leave 100 µs apart, so 5 ms of jitter spans 50 of them and overtaking is all but
    // certain unless order is kept.
    for (int i = 0; i < 200; ++i) link.send(t0 + std::chrono::microseconds(100 * i), {static_cast<std::uint8_t>(i)});
    std::vector<std::uint8_t> order;
    while (auto d = link.poll(t0 + 1s)) {
      EXPECT_GE(d->arrives_at, d->sent_at + 10ms);
      // This holds with keep_order too: a delayed packet only moves to the arrival time of one
      // sent earlier, which is itself within 15 ms of its own sending.
      EXPECT_LE(d->arrives_at, d->sent_at + 15ms);
      order.push_back(d->data[0]);
    }
    EXPECT_EQ(order.size(), 200u);
    return std::is_sorted(order.begin(), order.end());
  };
  EXPECT_FALSE(arrivals_in_order(false));
  EXPECT_TRUE(arrivals_in_order(true));
}

TEST(Link, AnOutageLosesWhatIsSentDuringIt) {
  base::Instant t0{};
  Link link({.delay = 10ms, .outages = {{t0 + 100ms, t0 + 200ms}}});
  for (auto at : {0ms, 99ms, 100ms, 150ms, 199ms, 200ms}) link.send(t0 + at, {1});
  // The interval includes its start and excludes its end: 100, 150 and 199 ms are lost, while 200
  // ms passes.
  EXPECT_EQ(link.stats().outage_dropped, 3u);
  int delivered = 0;
  while (link.poll(t0 + 1s)) ++delivered;
  EXPECT_EQ(delivered, 3);
  // A 2 Mbit/s bottleneck with a 50 ms queue holds 12 500 bytes.
  EXPECT_EQ(LinkConfig::queue_for(2'000'000, 50ms), 12'500u);
}

TEST(Link, AChosenPacketIsLostWhateverElseTheLinkDoes) {
  base::Instant t0{};
  // Declared before the link, because the drop function holds a reference to it.
  std::vector<std::uint8_t> offered;
  Link link({.delay = 10ms, .drop = [&](base::ByteView d) {
    offered.push_back(d[0]);
    return d[0] % 3 == 0;
  }});
  for (std::uint8_t i = 0; i < 7; ++i) link.send(t0, {i});
  EXPECT_EQ(offered, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(link.stats().chosen_dropped, 3u);
  std::vector<std::uint8_t> delivered;
  while (auto d = link.poll(t0 + 1s)) delivered.push_back(d->data[0]);
  EXPECT_EQ(delivered, (std::vector<std::uint8_t>{1, 2, 4, 5}));
}

// Alone on a bottleneck, the competing flow takes the whole link and keeps its queue filled, halving
// its window at each overflow as a loss-based transfer does.
// A path MTU black hole: while the limit holds, a packet over it is lost and one at or under it
// passes; before and after, every size passes.
TEST(Link, ASizeLimitLosesOnlyTheLargerPacketsDuringIt) {
  base::Instant t0{};
  Link link({.delay = 10ms, .size_limits = {{t0 + 100ms, t0 + 200ms, 1000}}});
  struct Sent {
    std::chrono::milliseconds at;
    std::size_t bytes;
    bool passes;
  };
  const Sent sent[] = {{0ms, 1200, true},    {100ms, 1001, false}, {100ms, 1000, true},
                       {199ms, 1200, false}, {150ms, 80, true},    {200ms, 1200, true}};
  std::vector<std::size_t> expected;
  for (const Sent& p : sent) {
    link.send(t0 + p.at, base::Bytes(p.bytes, 7));
    if (p.passes) expected.push_back(p.bytes);
  }
  // The 1001-byte packet at 100 ms and the 1200-byte one at 199 ms are lost; exactly 1000 bytes
  // passes, as does 1200 at 200 ms, when the limit has ended.
  EXPECT_EQ(link.stats().size_dropped, 2u);
  std::vector<std::size_t> delivered;
  while (auto d = link.poll(t0 + 1s)) delivered.push_back(d->data.size());
  std::sort(delivered.begin(), delivered.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(delivered, expected);
}

TEST(TcpLikeFlow, FillsTheBottleneckAndBacksOffOnOverflow) {
  // The queue adds up to about 105 ms to a 40 ms round trip. Even half of the window that
  // overflows it still covers the bare path, so the link stays busy after a halving.
  Link forward({.delay = 20ms, .rate_bps = 5'000'000, .queue_bytes = 64 * 1024});
  Link backward({.delay = 20ms});
  TcpLikeFlow flow;
  base::Instant now{};
  flow.send(now, forward);
  const base::Instant end = now + 20s;
  std::uint64_t delivered_after_warmup = 0;
  while (now < end) {
    std::optional<base::Instant> next = flow.next_timeout();
    for (auto t : {forward.next_arrival(), backward.next_arrival()}) {
      if (t && (!next || *t < *next)) next = t;
    }
    ASSERT_TRUE(next.has_value());
    // Never lets time run backwards, even if the earliest event is already due.
    now = std::max(now, *next);
    while (auto d = forward.poll(now)) {
      flow.on_delivery(now, *d, forward, backward);
      if (now > base::Instant{} + 5s) delivered_after_warmup += d->data.size();
    }
    while (auto d = backward.poll(now)) flow.on_delivery(now, *d, forward, backward);
    // Runs after both links are drained, so an acknowledgement arriving at this very instant
    // counts as progress before the timeout is judged.
    flow.handle_timeout(now, forward);
  }
  // Only bytes delivered after the first 5 s of the 20 s run were counted, hence 15 s.
  const double rate = static_cast<double>(delivered_after_warmup) * 8 / 15.0;
  EXPECT_GT(rate, 0.9 * 5'000'000);
  EXPECT_GT(flow.stats().loss_events, 3u);
  EXPECT_GT(forward.stats().queue_dropped, 0u);
  EXPECT_EQ(flow.stats().timeouts, 0u);
}

}  // namespace
}  // namespace netsim
