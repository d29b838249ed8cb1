#include "base/wake_signal.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using base::WakeSignal;
using namespace std::chrono_literals;

TEST(WakeSignal, KeepsOnePermitForTheNextWait) {
  WakeSignal signal;
  signal.notify();
  signal.notify();  // still one permit
  EXPECT_TRUE(signal.wait_for(0ms));
  EXPECT_FALSE(signal.wait_for(1ms));  // used up: the wait runs to its end

  int ran = 0;
  signal.notify();
  EXPECT_EQ(signal.arm([&] { ++ran; }), 0u);  // the permit: runs at once, nothing stays armed
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(signal.armed());
  EXPECT_FALSE(signal.wait_for(0ms));
}

TEST(WakeSignal, NotifyRunsTheArmedWaiterOnceAndItsTimeOutThenFindsNothing) {
  WakeSignal signal;
  int first = 0;
  int second = 0;
  int cancelled = 0;
  const auto replaced = signal.arm([&] { ++first; });
  signal.on_taken(replaced, [&] { ++cancelled; });
  const auto token = signal.arm([&] { ++second; });  // replaces the first waiter
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(signal.take(replaced));
  signal.on_taken(token, [&] { ++cancelled; });
  EXPECT_TRUE(signal.armed());

  signal.notify();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(signal.take(token));  // the time-out comes too late
  EXPECT_FALSE(signal.wait_for(0ms));  // a notify that woke a waiter keeps no permit

  // A time-out first: the waiter is taken back and a later notify keeps a permit instead.
  const auto timed_out = signal.arm([&] { ++second; });
  auto wake = signal.take(timed_out);
  ASSERT_TRUE(wake);
  signal.notify();
  EXPECT_EQ(second, 1);
  int late = 0;
  signal.on_taken(timed_out, [&] { ++late; });  // already gone: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(signal.wait_for(0ms));
}

TEST(WakeSignal, NotifyFromAnotherThreadEndsABlockedWait) {
  WakeSignal signal;
  std::jthread notifier([&] { signal.notify(); });
  EXPECT_TRUE(signal.wait_for(1h));  // a permit kept or a wake while blocked: either ends the wait
}

}  // namespace
