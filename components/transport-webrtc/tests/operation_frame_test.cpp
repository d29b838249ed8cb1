/*
 * Checks how one step run through run_step ends: with the task's value, with its error, with a
 * refusal while closing, or with a timeout. The fixture joins the step to an executor and a waiter
 * that share a virtual clock, so waits of many seconds finish at once and their lengths can be
 * compared exactly.
 */
#include "operation_frame.hpp"

#include <gtest/gtest.h>

#include "manual_executor.hpp"

namespace transport {
namespace {

using testing::ManualExecutor;
using testing::VirtualWaiter;

struct FrameFixture {
  ManualExecutor executor;
  // Declared after the executor because it holds a reference to it.
  VirtualWaiter waiter{executor};
  std::atomic<bool> closing{false};

  base::Result<int> run(std::function<void(ReplyTo<base::Result<int>>)> task, base::Duration limit = kStepLimit) {
    return run_step<int>("op", &closing, executor, waiter, limit, std::move(task));
  }
};

TEST(OperationFrame, OutcomesOfOneStep) {
  // Outlives the task that fills it, so that reply stays open and the wait runs to its limit. A
  // reply that is merely dropped ends the wait at once.
  std::optional<ReplyTo<base::Result<int>>> kept;
  struct Case {
    const char* name;
    std::function<void(ReplyTo<base::Result<int>>)> task;
    bool closing;
    std::optional<int> value;
    const char* error;
    // Virtual time the wait should take; an empty value means zero. It is not checked for the
    // closing case, which never waits.
    base::Duration waited;
  };
  const Case cases[] = {
      {"a reply", [](ReplyTo<base::Result<int>> r) { r.send(7); }, false, 7, nullptr, {}},
      {"an error reply", [](ReplyTo<base::Result<int>> r) { r.send(base::io_error("no route")); }, false, std::nullopt,
       "no route", {}},
      {"closing: nothing starts", [](ReplyTo<base::Result<int>> r) { r.send(1); }, true, std::nullopt,
       "op: transport is closing", {}},
      {"the task ends without a reply", [](ReplyTo<base::Result<int>>) {}, false, std::nullopt, "op timed out after 15s", {}},
      {"the task never replies", [&](ReplyTo<base::Result<int>> r) { kept.emplace(std::move(r)); }, false, std::nullopt,
       "op timed out after 15s", kStepLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameFixture f;
    f.closing = c.closing;
    auto result = f.run(c.task);
    if (c.value) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, c.error);
    }
    // A step that starts makes exactly one wait. When closing, there must be no wait and no task
    // left in the queue.
    if (!c.closing) {
      ASSERT_EQ(f.waiter.waited.size(), 1u);
      EXPECT_EQ(f.waiter.waited[0], c.waited);
    } else {
      EXPECT_TRUE(f.waiter.waited.empty());
      EXPECT_EQ(f.executor.ready(), 0u);
    }
  }
}

// The timer at 14 s falls inside the default limit of 15 s, so the clock stops at 14 s and not at
// the limit.
TEST(OperationFrame, ReplyAfterATimerArrivesWithinTheLimit) {
  FrameFixture f;
  auto result = f.run([&](ReplyTo<base::Result<int>> reply) {
    f.executor.post_after(std::chrono::seconds(14), [reply] { reply.send(14); });
  });
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 14);
  EXPECT_EQ(f.waiter.waited.at(0), std::chrono::seconds(14));
}

TEST(OperationFrame, LateReplyGoesNowhere) {
  FrameFixture f;
  auto first = f.run([&](ReplyTo<base::Result<int>> reply) {
    f.executor.post_after(std::chrono::seconds(20), [reply] { reply.send(1); });
  });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "op timed out after 15s");
  // This step starts at 15 s, where the first timed out, so its own timer is due at 25 s. The wait
  // passes the stale timer at 20 s on the way and must not take its 1 as the answer.
  auto second = f.run([&](ReplyTo<base::Result<int>> reply) {
    f.executor.post_after(std::chrono::seconds(10), [reply] { reply.send(2); });
  });
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 2);  // the first task's reply fired at 20 s, into its own abandoned slot
}

TEST(OperationFrame, LimitTextAndWrapping) {
  EXPECT_EQ(limit_text(std::chrono::seconds(15)), "15s");
  EXPECT_EQ(limit_text(std::chrono::seconds(5)), "5s");
  FrameFixture f;
  auto result = f.run([](ReplyTo<base::Result<int>>) {}, std::chrono::seconds(5));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(operation_failed("close", result.error()).message, "close failed: op timed out after 5s");
}

}  // namespace
}  // namespace transport
