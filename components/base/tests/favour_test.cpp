#include "base/favour.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.hpp"

namespace {

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }
int nice_of(int tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
// The priority this test program was started with (its main thread is never favoured here): CTest also
// runs these tests under `nice -n 5`, where ordinary priority is 5 and not 0.
int ordinary_nice() { return nice_of(static_cast<int>(getpid())); }
bool may_raise() {
  rlimit limit{};
  return geteuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20 - base::kFavouredNice);
}

// The thread's time slice in nanoseconds, where the kernel shows it (none elsewhere).
std::optional<long> slice_of(int tid) {
  std::ifstream sched("/proc/self/task/" + std::to_string(tid) + "/sched");
  for (std::string line; std::getline(sched, line);) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return std::stol(line.substr(colon + 1));
  }
  return std::nullopt;
}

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

// A thread that does what it is told and reports its id, until the test ends.
class Parked {
 public:
  explicit Parked(bool favour) {
    thread_ = base::spawn_named("parked", [this, favour](std::stop_token stop) {
      if (favour) base::favour_current_thread();
      std::unique_lock lock(mutex_);
      tid_ = static_cast<int>(gettid());
      cv_.notify_all();
      cv_.wait(lock, [&] { return stop.stop_requested() || ask_; });
      if (ask_ && leave_) base::unfavour_current_thread();
      if (ask_ && !leave_) asked_ = base::favour_current_thread();
      done_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stop.stop_requested(); });
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return tid_ != 0; });
  }
  ~Parked() {
    thread_.request_stop();
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
  int tid() const { return tid_; }
  // ask(): the thread calls favour_current_thread() now; what it returned. With `leave`, it calls
  // unfavour_current_thread() instead.
  bool ask(bool leave = false) {
    std::unique_lock lock(mutex_);
    ask_ = true;
    leave_ = leave;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int tid_ = 0;
  bool ask_ = false, leave_ = false, done_ = false, asked_ = false;
  std::jthread thread_;
};

TEST(FavourThread, AWithdrawnFavourComesBackToEveryThreadThatHadOrAskedForIt) {
  if (!may_raise()) GTEST_SKIP() << "this process may not raise a thread's priority";
  Parked favoured(true), ordinary(false), asking(false);
  ASSERT_EQ(nice_of(favoured.tid()), base::kFavouredNice);
  const int ordinary_before = nice_of(ordinary.tid());

  EXPECT_GE(base::withdraw_favour(), 1u);
  EXPECT_EQ(nice_of(favoured.tid()), ordinary_nice());
  EXPECT_FALSE(asking.ask());  // asked while withdrawn: waits for the restore
  EXPECT_EQ(nice_of(asking.tid()), ordinary_nice());

  EXPECT_GE(base::restore_favour(), 2u);
  EXPECT_EQ(nice_of(favoured.tid()), base::kFavouredNice);
  EXPECT_EQ(nice_of(asking.tid()), base::kFavouredNice);
  EXPECT_EQ(nice_of(ordinary.tid()), ordinary_before);
  EXPECT_EQ(base::restore_favour(), 0u);  // nothing left to restore
}

// A favoured thread runs with a short time slice, so that it takes the processor as it wakes beside a
// busy program; a thread it starts inherits the nice value but not the slice until favour_inherited()
// gives it, and a thread that leaves the favour has the kernel's slice again.
TEST(FavourThread, FavouredThreadsAndThoseTheyStartGetTheShortSlice) {
  if (!may_raise()) GTEST_SKIP() << "this process may not raise a thread's priority";
  const int own = static_cast<int>(gettid());
  const std::optional<long> ordinary_slice = slice_of(own);
  if (!ordinary_slice) GTEST_SKIP() << "this kernel does not show a thread's slice";
  on_new_thread([&] {
    ASSERT_TRUE(base::favour_current_thread());
    const int parent = static_cast<int>(gettid());
    if (slice_of(parent) == ordinary_slice) GTEST_SKIP() << "this kernel keeps its own slice for every thread";
    const long favoured_slice = *slice_of(parent);
    EXPECT_LT(favoured_slice, *ordinary_slice);
    on_new_thread([&] {
      const int child = static_cast<int>(gettid());
      EXPECT_EQ(nice_of(child), base::kFavouredNice);
      EXPECT_GE(base::favour_inherited(), 2u);
      EXPECT_EQ(slice_of(child), favoured_slice);
      base::unfavour_current_thread();
      EXPECT_EQ(slice_of(child), ordinary_slice);
    });
  });
}

// A thread that leaves the favour runs at ordinary priority and a restore leaves it there, also when
// it left while the favour was withdrawn.
TEST(FavourThread, AThreadThatLeavesTheFavourStaysOrdinary) {
  if (!may_raise()) GTEST_SKIP() << "this process may not raise a thread's priority";
  Parked leaving(true), staying(true);
  ASSERT_EQ(nice_of(leaving.tid()), base::kFavouredNice);
  EXPECT_GE(base::withdraw_favour(), 2u);
  leaving.ask(/*leave=*/true);
  EXPECT_GE(base::restore_favour(), 1u);
  EXPECT_EQ(nice_of(leaving.tid()), ordinary_nice());
  EXPECT_EQ(nice_of(staying.tid()), base::kFavouredNice);

  Parked favoured(true);
  favoured.ask(/*leave=*/true);
  EXPECT_EQ(nice_of(favoured.tid()), ordinary_nice());
}

TEST(FavourBudget, WithdrawsAboveHalfTheProcessorsAndRestoresBelowAQuarter) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  struct Step {
    std::uint64_t at_ms;
    double cores_since_last;  // over the time since the previous step
    base::FavourBudget::Verdict verdict;
  };
  using V = base::FavourBudget::Verdict;
  // Four processors: withdrawn above 2 cores, restored below 1.
  const std::vector<Step> steps = {
      {0, 0, V::Keep},        // the first tick only starts the window
      {1000, 1.9, V::Keep},   // under half
      {1500, 4.0, V::Keep},   // half a second judges nothing yet
      {2000, 0.5, V::Withdraw},  // 2.25 over the second since 1000
      {3000, 1.5, V::Keep},   // between a quarter and half: stays withdrawn
      {4000, 2.5, V::Keep},   // already withdrawn
      {5000, 0.9, V::Restore},
      {6000, 1.5, V::Keep},
      {7000, 2.1, V::Withdraw},
  };
  base::FavourBudget budget(4);
  std::uint64_t cpu = 0, last_ms = 0;
  for (const Step& s : steps) {
    cpu += static_cast<std::uint64_t>(s.cores_since_last * double(s.at_ms - last_ms) * 1e6);
    last_ms = s.at_ms;
    EXPECT_EQ(budget.tick(s.at_ms * (kSecond / 1000), cpu), s.verdict) << "at " << s.at_ms << " ms";
  }
}

}  // namespace
