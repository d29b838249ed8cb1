/*
 * Checks that raising priority affects the calling thread and threads it starts afterwards, and
 * never the thread that started it. Priorities are read as nice values, where lower means more
 * favoured, and each change happens on a short-lived thread so that the test runner keeps its own.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

namespace {

// On Linux a nice value belongs to a thread, so the thread id is passed where a process id is
// expected.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

// Runs `body` on a thread of its own and waits for it.
template <class F>
void on_new_thread(F&& body) {
  std::jthread t = base::spawn_named("favour-test", std::forward<F>(body));
  t.join();
}

TEST(FavourThread, RaisesOnlyTheCallingThreadAndWhatItStartsLater) {
  const int main_before = own_nice();
  std::optional<bool> favoured;
  int after = 0, child = 0;
  on_new_thread([&] {
    const int before = own_nice();
    favoured = base::favour_current_thread();
    after = own_nice();
    if (!*favoured) {
      EXPECT_LE(after, before);  // an unprivileged process gets as near as its limit allows
    }
    on_new_thread([&] { child = own_nice(); });
  });
  ASSERT_TRUE(favoured.has_value());
  if (*favoured) {
    EXPECT_LE(after, base::kFavouredNice);
  }
  // A new thread inherits the nice value of its creator, whether or not the raise succeeded.
  EXPECT_EQ(child, after);
  EXPECT_EQ(own_nice(), main_before);
}

TEST(FavourThread, NeverLowersAThreadAlreadyAboveIt) {
  on_new_thread([] {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), base::kFavouredNice - 5) != 0) {
      GTEST_SKIP() << "this process may not raise a thread's priority";
    }
    EXPECT_TRUE(base::favour_current_thread());
    EXPECT_EQ(own_nice(), base::kFavouredNice - 5);
  });
}

}  // namespace
