/*
 * Checks that a lock whose holder unwinds becomes poisoned, and how threads started by spawn_named
 * end. A later lock() on a poisoned value throws InvariantBroken carrying the lock's name, which
 * inside a named thread stops that thread and logs a line. An ordinary release poisons nothing.
 */
#include "base/named_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace base {
namespace {

TEST(NamedMutex, HolderThatUnwindsPoisonsAndNextLockStopsWithTheName) {
  Guarded<int> slot("engine slot", 0);
  try {
    auto access = slot.lock();
    *access = 1;
    // Unwinding destroys access before the handler runs, and that release is what poisons the
    // slot.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(slot.poisoned());
  try {
    (void)slot.lock();
    FAIL() << "a poisoned lock must not be handed out";
  } catch (const InvariantBroken& e) {
    EXPECT_STREQ(e.what(), "engine slot poisoned");
  }
  // This variant reports poisoning as an empty optional instead of throwing.
  EXPECT_FALSE(slot.lock_unless_poisoned().has_value());
}

TEST(NamedMutex, OrdinaryReleaseLeavesTheLockHealthy) {
  Guarded<int> counter("counter", 0);
  { *counter.lock() += 1; }
  { *counter.lock() += 1; }
  EXPECT_FALSE(counter.poisoned());
  EXPECT_EQ(*counter.lock(), 2);
  auto maybe = counter.lock_unless_poisoned();
  ASSERT_TRUE(maybe.has_value());
  // The first star unwraps the optional, the second reaches the guarded int.
  EXPECT_EQ(**maybe, 2);
}

TEST(NamedThread, BrokenInvariantStopsOnlyThatThreadWithALine) {
  DiagCapture capture;
  Guarded<int> shared("viewer queue", 0);
  std::atomic<bool> reached_after{false};
  {
    auto t = spawn_named("present", [&] {
      EXPECT_EQ(current_thread_name(), "present");
      try {
        auto access = shared.lock();
        // Caught inside the body, so the thread itself survives this exception and goes on to the
        // next lock.
        throw std::runtime_error("boom");
      } catch (const std::runtime_error&) {
      }
      (void)shared.lock();  // poisoned: stops this thread here
      reached_after = true;
    });
  }  // joined
  // Reading the flag and the captured log is meaningful only after the join above.
  EXPECT_FALSE(reached_after.load());
  EXPECT_TRUE(capture.contains("thread 'present' stopped: viewer queue poisoned"));
}

TEST(NamedThread, StopTokenReachesTheBody) {
  std::atomic<bool> saw_stop{false};
  {
    // Leaving the scope requests the stop and joins; without that request the loop would spin
    // forever. The name is also longer than the 15 bytes the kernel keeps.
    auto t = spawn_named("a-rather-long-thread-name", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  }
  EXPECT_TRUE(saw_stop.load());
}

}  // namespace
}  // namespace base
