/*
 * Checks that a CommandWorker runs submitted bridge messages in order on a thread of its own, and
 * what it does with a full backlog and at destruction. A reply callback runs on the worker's
 * thread, so results come back through Collected or an atomic counter. What the callbacks touch is
 * declared before the worker, whose destructor waits for the job in progress.
 */
#include "shell/command_worker.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "test_app.hpp"

namespace shell {
namespace {

using testing::TestApp;

// add() runs on the worker's thread and wait() on the test's, with the mutex between them. After
// 10 s wait() returns whatever has come, so the caller checks the count before indexing.
struct Collected {
  std::mutex mutex;
  std::vector<std::string> replies;
  std::condition_variable changed;
  void add(const base::Result<std::string>& r) {
    std::lock_guard lock(mutex);
    replies.push_back(r.ok() ? "ok " + *r : "err " + r.error().message);
    changed.notify_all();
  }
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; });
    return replies;
  }
};

TEST(CommandWorker, RunsMessagesInOrderOffTheCallersThread) {
  TestApp app({testing::settings_with("")});
  Collected out;
  std::thread::id worker_thread;
  {
    CommandWorker worker(*app.app);
    const auto caller = std::this_thread::get_id();
    ASSERT_TRUE(worker.submit(R"({"cmd":"add_favorite","args":{"args":{"name":"a","code":"1111111111111111"}}})", [&](auto r) { out.add(r); }));
    ASSERT_TRUE(worker.submit(R"({"cmd":"add_favorite","args":{"args":{"name":"b","code":"1111111111111111"}}})", [&](auto r) { out.add(r); }));
    ASSERT_TRUE(worker.submit(R"({"cmd":"nope"})", [&](auto r) { out.add(r); }));
    // args comes twice in this message and the last one wins, so connect sees an empty record and
    // reports code as missing.
    ASSERT_TRUE(worker.submit(R"({"cmd":"connect","args":{"args":{"code":"x"}},"args":{"args":{}}})", [&](auto r) { out.add(r); }));
    // Column 23, which the refusal names, is the closing brace right after the comma.
    ASSERT_TRUE(worker.submit(R"({"cmd":"get_settings",})", [&](auto r) { out.add(r); }));
    ASSERT_TRUE(worker.submit(R"({"args":{}})", [&](auto r) { out.add(r); }));
    ASSERT_TRUE(worker.submit(R"({"cmd":"shell:open","args":{"path":"/etc"}})", [&](auto r) { out.add(r); }));
    ASSERT_TRUE(worker.submit(R"({"cmd":"pairings_list"})", [&](auto r) {
      worker_thread = std::this_thread::get_id();
      out.add(r);
    }));
    const auto replies = out.wait(8);
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_TRUE(replies[0].starts_with("ok {\"id\":"));
    EXPECT_EQ(replies[1], "err this code is already in favorites");
    EXPECT_EQ(replies[2], "err Command nope not found");
    EXPECT_EQ(replies[3], "err invalid args `args` for command `connect`: missing field `code`");
    EXPECT_EQ(replies[4], "err invalid bridge message: trailing comma at line 1 column 23");
    EXPECT_EQ(replies[5], "err invalid bridge message: no command name");
    EXPECT_EQ(replies[6], "err shell operation shell:open not allowed");
    EXPECT_EQ(replies[7], "ok []");
    EXPECT_NE(worker_thread, caller);
  }
}

TEST(CommandWorker, AFullBacklogRefusesAndTheDestructorDropsWaitingWork) {
  TestApp app;
  std::latch release(1);
  std::promise<void> running;
  std::atomic<int> done{0};
  {
    // The limit of 2 counts waiting jobs only: with one running, two more are accepted and the
    // fourth is refused.
    CommandWorker worker(*app.app, 2);
    // The first job blocks the worker inside its reply until the test lets it go.
    ASSERT_TRUE(worker.submit(R"({"cmd":"get_identity"})", [&](auto) {
      running.set_value();
      release.wait();
      ++done;
    }));
    running.get_future().wait();
    ASSERT_TRUE(worker.submit(R"({"cmd":"get_identity"})", [&](auto) { ++done; }));
    ASSERT_TRUE(worker.submit(R"({"cmd":"get_identity"})", [&](auto) { ++done; }));
    EXPECT_FALSE(worker.submit(R"({"cmd":"get_identity"})", [&](auto) { ++done; }));
    // Without this the destructor at the end of the block would wait forever for the blocked job.
    release.count_down();
  }
  // The destructor returned after the job in progress; the waiting ones may or may not have run first.
  EXPECT_GE(done.load(), 1);
  // A count of four would mean that the refused message had run.
  EXPECT_LE(done.load(), 3);
}

}  // namespace
}  // namespace shell
