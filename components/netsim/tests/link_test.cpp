#include "netsim/link.hpp"

#include <gtest/gtest.h>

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
  EXPECT_GT(lost, 230u);
  EXPECT_LT(lost, 370u);
}

}  // namespace
}  // namespace netsim
