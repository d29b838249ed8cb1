/*
 * Checks the bounded queue that hands items between threads and the slot that keeps only the
 * latest value. The queue tests build their queue through a fixture whose sink logs a sample for
 * each push and each successful pop, so a test can compare what the queue returned with what it
 * reported. Single-threaded cases pin down exact counters, while the threaded ones check sums and
 * orderings that must hold under any interleaving.
 */
#include "session_metrics/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session_metrics/latest_slot.hpp"
#include "recording_sink.hpp"

namespace node {
namespace {

using namespace std::chrono_literals;

// Everything a queue needs, with a clock that goes up by one per reading, so sample times are
// distinct and follow the order of the readings. The clock keeps a pointer to this fixture, which
// therefore has to outlive the queues made from it.
struct QueueFixture {
  std::shared_ptr<testing::RecordLog> log = std::make_shared<testing::RecordLog>();
  std::atomic<std::uint64_t> ticks{0};
  SharedMetricsClock clock = std::make_shared<const MetricsClock>([this] { return ++ticks; });
  SharedSessionSlot session = std::make_shared<SessionSlot>("dev-1-pre-session");

  BoundedQueue<std::string> make(std::uint32_t capacity, FullPolicy policy) {
    return BoundedQueue<std::string>(QueueName::DecodeToPresent, capacity, policy, clock,
                                     std::make_unique<testing::RecordingSink>(log), session);
  }
  std::vector<QueueSample> samples() {
    std::vector<QueueSample> out;
    // std::get throws if the log holds any other kind of record, which fails the test.
    for (auto& r : log->snapshot()) out.push_back(std::get<QueueSample>(r));
    return out;
  }
};

// With room for one item, pushing A and then B must lose one of them: replacing keeps B and counts
// one replaced, rejecting hands B back, keeps A and counts one dropped.
TEST(BoundedQueue, FullPolicyDecidesWhichItemIsLost) {
  struct Case {
    FullPolicy policy;
    std::optional<std::string> refused;  // what the second push hands back
    std::string queued;                  // what remains queued
    std::uint64_t dropped, replaced;
  };
  const Case cases[] = {
      {FullPolicy::ReplaceOldest, std::nullopt, "B", 0, 1},
      {FullPolicy::RejectNewest, "B", "A", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy == FullPolicy::ReplaceOldest ? "replace oldest" : "reject newest");
    QueueFixture f;
    auto q = f.make(1, c.policy);
    EXPECT_EQ(q.push("A"), std::nullopt);
    EXPECT_EQ(q.push("B"), c.refused);
    EXPECT_EQ(q.pop_timeout(0ms), c.queued);
    EXPECT_EQ(q.pop_timeout(0ms), std::nullopt);  // an empty pop produces no sample

    const auto s = f.samples();
    ASSERT_EQ(s.size(), 3u);  // two pushes and one successful pop
    for (const auto& sample : s) {
      EXPECT_EQ(sample.session_id, "dev-1-pre-session");
      EXPECT_EQ(sample.queue, QueueName::DecodeToPresent);
      EXPECT_EQ(sample.capacity, 1u);
      EXPECT_EQ(sample.high_water, 1u);
    }
    EXPECT_EQ(s[0].depth, 1u);
    // The depth stays 1 under both policies, because the second push either swaps the item or
    // leaves it in place.
    EXPECT_EQ(s[1].depth, 1u);
    EXPECT_EQ(s[1].dropped, c.dropped);
    EXPECT_EQ(s[1].replaced, c.replaced);
    EXPECT_EQ(s[2].depth, 0u);
    // Strictly rising times show that the clock was read afresh for each sample.
    EXPECT_LT(s[0].at_ns, s[1].at_ns);
    EXPECT_LT(s[1].at_ns, s[2].at_ns);
  }
}

TEST(BoundedQueue, HighWaterNeverFallsAndOrderIsFirstInFirstOut) {
  QueueFixture f;
  auto q = f.make(8, FullPolicy::RejectNewest);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(q.push(std::to_string(i)), std::nullopt);
  EXPECT_EQ(q.pop_timeout(0ms), "0");
  EXPECT_EQ(q.pop_timeout(0ms), "1");
  EXPECT_EQ(q.push("3"), std::nullopt);
  // Three pushes, two pops and one more push leave depth 2, while the high water stays at the
  // earlier 3; nothing was lost and the queue is still open.
  EXPECT_EQ(q.counters(), (QueueCounters{2, 3, 0, 0, true}));
  EXPECT_EQ(q.pop_timeout(0ms), "2");
  EXPECT_EQ(q.pop_timeout(0ms), "3");
}

// The second push is handed back, so the reported capacity of 1 is also the limit that push()
// enforces.
TEST(BoundedQueue, CapacityZeroActsAsOne) {
  QueueFixture f;
  auto q = f.make(0, FullPolicy::RejectNewest);
  EXPECT_EQ(q.capacity(), 1u);
  EXPECT_EQ(q.push("A"), std::nullopt);
  EXPECT_EQ(q.push("B"), "B");
}

TEST(BoundedQueue, CloseWakesAWaiterLongBeforeItsTimeout) {
  QueueFixture f;
  auto q = f.make(1, FullPolicy::ReplaceOldest);
  std::atomic<bool> returned{false};
  // Starts with a value the queue cannot return here, so the final check for nullopt proves that
  // the waiter stored its result.
  std::optional<std::string> got = "unset";
  std::thread waiter([&] {
    got = q.pop_timeout(1h);
    returned = true;
  });
  // Only a waiter that has blocked shows the wake-up: one that arrives after close() returns at once.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (q.waiting() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Without a blocked waiter the rest would prove nothing, so the test stops here.
  ASSERT_EQ(q.waiting(), 1u);
  q.close();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(returned) << "close() left the waiter blocked";
  // A closed queue still accepts items, so this push gives a stuck waiter something to return
  // with.
  if (!returned) (void)q.push("release");  // so that the join below ends
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(q.is_open());
  EXPECT_TRUE(f.samples().empty());  // close produces no sample
}

// wait_nonempty() reports without taking: it is true twice for the same item, which the pop then
// still finds. On an empty queue it is false, both when the time runs out and after close().
TEST(BoundedQueue, WaitingForAnItemLeavesItQueued) {
  QueueFixture f;
  auto q = f.make(2, FullPolicy::ReplaceOldest);
  EXPECT_FALSE(q.wait_nonempty(0ms));
  std::thread producer([&] { EXPECT_EQ(q.push("frame"), std::nullopt); });
  EXPECT_TRUE(q.wait_nonempty(1h));  // woken by the push, not by its timeout
  producer.join();
  EXPECT_TRUE(q.wait_nonempty(0ms));
  EXPECT_EQ(q.pop_timeout(0ms), "frame");
  q.close();
  EXPECT_FALSE(q.wait_nonempty(1ms));
}

// Closing ends the waiting, not the traffic: a push after close() is still queued, and both items
// come out in order despite the one-hour timeout.
TEST(BoundedQueue, ClosedQueueStillHandsOutItsItems) {
  QueueFixture f;
  auto q = f.make(4, FullPolicy::RejectNewest);
  EXPECT_EQ(q.push("before"), std::nullopt);
  q.close();
  EXPECT_EQ(q.push("after"), std::nullopt);
  EXPECT_EQ(q.pop_timeout(1h), "before");
  EXPECT_EQ(q.pop_timeout(1h), "after");
  EXPECT_EQ(q.pop_timeout(1h), std::nullopt);  // empty and closed: at once
  // Two pushes and two successful pops make four samples; the last, empty pop adds none.
  EXPECT_EQ(f.samples().size(), 4u);
}

// Four producers push 2,000 items each, 8,000 in all, into a queue of four while two consumers
// drain it. How many are refused varies from run to run, so only the totals are compared.
TEST(BoundedQueue, CountersAddUpUnderConcurrentProducersAndConsumers) {
  QueueFixture f;
  auto q = f.make(4, FullPolicy::RejectNewest);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kPushes = kProducers * kPerProducer;
  std::atomic<int> refused{0};
  std::atomic<int> popped{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        if (q.pop_timeout(50ms)) {
          ++popped;
        } else if (!q.is_open()) {
          return;  // closed and empty
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (q.push("x").has_value()) ++refused;
      }
    });
  }
  for (auto& t : producers) t.join();
  q.close();
  // A consumer may time out on an empty queue, miss a late push and then see the queue closed, so
  // items can be left over; the loop after this join collects them, or the sums below would fall
  // short.
  for (auto& t : consumers) t.join();
  while (q.pop_timeout(0ms)) ++popped;

  const auto counters = q.counters();
  EXPECT_EQ(popped + refused, kPushes);  // each item was either handed out or handed back
  EXPECT_EQ(counters.dropped, static_cast<std::uint64_t>(refused.load()));
  EXPECT_EQ(counters.depth, 0u);
  EXPECT_LE(counters.high_water, 4u);
  const auto samples = f.samples();
  // A refused push also logs a sample, so all 8,000 pushes count here whatever their outcome.
  EXPECT_EQ(samples.size(), static_cast<std::size_t>(kPushes + popped));  // one per push, one per pop
  // Neither total may fall from one sample to the next, which holds only if samples reach the log
  // in the order the counters changed.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_LE(samples[i].depth, 4u);
    EXPECT_GE(samples[i].dropped, samples[i - 1].dropped);
    EXPECT_GE(samples[i].high_water, samples[i - 1].high_water);
  }
}

// The 1 is overwritten before anyone takes it, so it counts as replaced, and the 2 counts as
// taken. A take() on an empty slot changes no counter.
TEST(LatestSlot, KeepsOnlyTheNewestValueAndCountsBoth) {
  LatestSlot<int> slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_EQ(slot.taken(), 0u);
  slot.put(1);
  slot.put(2);
  EXPECT_EQ(slot.take(), 2);
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_EQ(slot.replaced(), 1u);
  EXPECT_EQ(slot.taken(), 1u);
}

TEST(LatestSlot, EveryPutIsEitherTakenOrReplacedAcrossThreads) {
  LatestSlot<int> slot;
  constexpr int kPuts = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kPuts; ++i) slot.put(i);
    done = true;
  });
  int last = -1;
  bool increasing = true;
  // The reader may miss values but must never see an older one after a newer one.
  while (!done.load()) {
    if (auto v = slot.take()) {
      increasing = increasing && *v > last;
      last = *v;
    }
  }
  writer.join();
  // The last value may arrive between the final take() of the loop and the flag being seen, so one
  // more take() is needed after the join.
  if (auto v = slot.take()) {
    increasing = increasing && *v > last;
    last = *v;
  }
  EXPECT_TRUE(increasing);
  EXPECT_EQ(last, kPuts - 1);
  // Each of the 20,000 puts ends in exactly one counter; a value counted twice or not at all would
  // break the sum.
  EXPECT_EQ(slot.taken() + slot.replaced(), static_cast<std::uint64_t>(kPuts));
}

}  // namespace
}  // namespace node
