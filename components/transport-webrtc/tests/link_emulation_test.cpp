/*
 * Tests the two halves of the link emulation: LinkEmulator decides whether a packet passes and
 * after what delay, and DeliveryQueue holds packets until they are due. Time is passed in by the
 * tests, so nothing here sleeps, and fixed seeds make the losses repeatable. The queue reports
 * through an EmulationCounters object that the tests read back.
 */
#include "link_emulation.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(LinkEmulator, LossSettings) {
  struct Case {
    const char* name;
    LinkEmulationSettings settings;
    int expected_min;  // passed packets out of 1000
    int expected_max;
  };
  // The settings are loss in percent, delay in ms, rate in kbit/s and drop-all. At 30 % about 700
  // of 1000 pass; the margin of 60 is some four standard deviations.
  const Case cases[] = {
      {"no impairment", {0, 0, 0, false}, 1000, 1000},
      {"drop all", {0, 0, 0, true}, 0, 0},
      {"loss 100", {100, 0, 0, false}, 0, 0},
      {"loss above 100", {250, 0, 0, false}, 0, 0},
      {"loss 30", {30, 0, 0, false}, 640, 760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkEmulator emulator(c.settings, 0x5EED0001);
    int passed = 0;
    for (int i = 0; i < 1000; ++i) passed += emulator.admit(static_cast<std::uint64_t>(i)).has_value() ? 1 : 0;
    EXPECT_GE(passed, c.expected_min);
    EXPECT_LE(passed, c.expected_max);
    EXPECT_EQ(emulator.passed(), static_cast<std::uint64_t>(passed));
    EXPECT_EQ(emulator.dropped(), static_cast<std::uint64_t>(1000 - passed));
  }
}

TEST(LinkEmulator, DrawsAreTheSeededXorshiftSequence) {
  LinkEmulator a({}, 0x5EED0001);
  LinkEmulator b({}, 0x5EED0001);
  LinkEmulator c({}, 0x5EED9E39);
  // Follows the generator's state by hand. The order of the three shifts matters, and the
  // multiplied value is only the output: it is not fed back into x.
  std::uint64_t x = 0x5EED0001;
  bool differs = false;
  for (int i = 0; i < 64; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const auto expected = static_cast<std::uint32_t>(((x * 0x2545F4914F6CDD1Dull) >> 32) % 100);
    const auto got = a.draw();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(b.draw(), got);
    // Gathered over 64 draws, because two seeds can agree on a single value between 0 and 99.
    differs |= c.draw() != got;
  }
  EXPECT_TRUE(differs);
}

TEST(LinkEmulator, RateLimitDelaysPacketsBeyondTheBucket) {
  // 96 kbit/s: a full bucket holds 300 ms = 28 800 bits = three 9600-bit packets.
  LinkEmulator emulator({0, 0, 96, false}, 1);
  std::vector<std::uint64_t> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(emulator.admit(1000).value());
  // The six packets come at the same millisecond, so nothing refills between them. From the fourth
  // on each lacks 9600 bits, at 96 bits per ms 100 ms; the waits do not add up to 200 and 300.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{0, 0, 0, 100, 100, 100}));

  // 50 ms later the bucket has refilled 4800 bits: still short of one packet by 4800 bits = 50 ms.
  EXPECT_EQ(emulator.admit(1050), 50u);
  // After a long pause the bucket is full again, capped at 300 ms.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(emulator.admit(10'000), 0u);
  // Without the cap the pause of 8950 ms would have saved up 859 200 bits, enough for 89 packets.
  EXPECT_EQ(emulator.admit(10'000), 100u);
}

TEST(LinkEmulator, DelayAddsToTheRateDelay) {
  LinkEmulator emulator({0, 40, 96, false}, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(emulator.admit(0), 40u);
  // The bucket starts full and is now spent: 100 ms for the rate plus the fixed 40.
  EXPECT_EQ(emulator.admit(0), 140u);
}

TEST(DeliveryQueue, ReleasesByDueTimeThenArrival) {
  EmulationCounters counters;
  DeliveryQueue queue(counters);
  const base::Instant t0{};
  auto packet = [&](std::uint64_t id, int due_ms) {
    EmulatedPacket p;
    p.frame_id = id;
    p.due = t0 + std::chrono::milliseconds(due_ms);
    return p;
  };
  ASSERT_TRUE(queue.accept(packet(1, 20)));
  ASSERT_TRUE(queue.accept(packet(2, 10)));
  ASSERT_TRUE(queue.accept(packet(3, 10)));
  ASSERT_TRUE(queue.accept(packet(4, 0)));
  EXPECT_EQ(queue.next_due(), t0);
  std::vector<std::uint64_t> order;
  while (auto p = queue.pop_due(t0 + std::chrono::milliseconds(10))) order.push_back(p->frame_id);
  // Packets 2 and 3 are due together and keep their arrival order; packet 1, due at 20 ms, stays
  // although it came first.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 2, 3}));
  EXPECT_EQ(queue.next_due(), t0 + std::chrono::milliseconds(20));
  EXPECT_FALSE(queue.pop_due(t0 + std::chrono::milliseconds(19)));
  // A high-water mark: it keeps 4 after three packets have left.
  EXPECT_EQ(counters.figures().max_pending, 4u);
}

TEST(DeliveryQueue, PendingLimitDropsAndCounts) {
  EmulationCounters counters;
  DeliveryQueue queue(counters);
  for (std::size_t i = 0; i < kEmulationPendingLimit; ++i) ASSERT_TRUE(queue.accept(EmulatedPacket{}));
  EXPECT_FALSE(queue.accept(EmulatedPacket{}));
  const auto figures = counters.figures();
  // The refused packet is counted as accepted and in the backlog too, 4097 in all, while
  // max_pending stops at the limit of 4096.
  EXPECT_EQ(figures.accepted, kEmulationPendingLimit + 1);
  EXPECT_EQ(figures.dropped, 1u);
  EXPECT_EQ(figures.max_pending, kEmulationPendingLimit);
  EXPECT_EQ(figures.max_backlog, kEmulationPendingLimit + 1);
  EXPECT_EQ(figures.backlog, kEmulationPendingLimit + 1);
  EXPECT_EQ(figures.channel_capacity, 300u);
  EXPECT_EQ(figures.pending_limit, 4096u);
}

}  // namespace
}  // namespace transport
