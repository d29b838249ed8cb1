#include "base/favour.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fair_slice.hpp"

namespace base {

namespace {

constexpr std::uint64_t kWindowNs = 1'000'000'000;

std::optional<int> nice_of(int tid) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (value == -1 && errno != 0) return std::nullopt;
  return value;
}

// The time slice of a favoured thread. The kernel's fair scheduler lets a thread that wakes with a
// shorter slice than the running one take the processor at once; with the default slice (3 ms on
// eight processors), a favoured thread that woke on a processor running a busy program waited for the
// rest of that program's slice (up to 5 ms measured beside four busy threads), however far ahead its
// priority put it. About what a picture's thread runs for one frame: a 0.5 ms slice cut a decode into
// pieces among the other favoured threads. Kernels before 6.12 keep their own slice and ignore this.
constexpr std::uint64_t kFavouredSliceNs = 1'500'000;

// The process's ordinary priority: the nice value it started with, read before main() runs, which
// is the one the user chose for the program (`nice -n 5 orvello_app` runs it at 5). A thread that
// leaves the favour, or from which it is withdrawn, returns to it, never above it.
int started_nice() {
  static const int value = nice_of(static_cast<int>(gettid())).value_or(0);
  return value;
}
[[maybe_unused]] const int kStartedNice = started_nice();

// ordinary(): the thread back at the process's ordinary priority with the kernel's default slice.
bool ordinary(int tid) {
  const int nice = started_nice();
  return set_fair(tid, nice, 0) || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

// raise(): the thread at kFavouredNice, or as near as RLIMIT_NICE lets it go from `current`, with
// the favoured slice.
bool raise(int tid, int current) {
  if (current <= kFavouredNice) {
    set_fair(tid, current, kFavouredSliceNs);
    return true;
  }
  if (set_fair(tid, kFavouredNice, kFavouredSliceNs)) return true;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kFavouredNice) == 0) return true;
  // Without CAP_SYS_NICE a process may go down to 20 - RLIMIT_NICE.
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 40) {
    const int floor = 20 - static_cast<int>(limit.rlim_cur);
    if (floor < current) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor);
  }
  return false;
}

// While the favour is withdrawn: the threads it was taken from, and those that asked for it since.
struct Withdrawal {
  std::mutex mutex;
  bool withdrawn = false;
  std::vector<int> waiting;
};

Withdrawal& withdrawal() {
  static Withdrawal w;
  return w;
}

std::uint64_t clock_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000ull + std::uint64_t(t.tv_nsec);
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

bool favour_current_thread() {
  const int tid = static_cast<int>(gettid());
  const auto current = nice_of(tid);
  if (!current) return false;
  {
    Withdrawal& w = withdrawal();
    std::lock_guard lock(w.mutex);
    if (w.withdrawn) {
      w.waiting.push_back(tid);
      return *current <= kFavouredNice;
    }
    if (raise(tid, *current)) return true;
  }
  static std::once_flag said;
  std::call_once(said, [] {
    diag("", "scheduling: this process may not raise its threads' priority to nice " + std::to_string(kFavouredNice) +
                 "; the picture's threads share the processor with ordinary work");
  });
  return false;
}

void unfavour_current_thread() {
  const int tid = static_cast<int>(gettid());
  Withdrawal& w = withdrawal();
  std::lock_guard lock(w.mutex);
  std::erase(w.waiting, tid);
  const auto current = nice_of(tid);
  if (current && *current < started_nice()) ordinary(tid);
}

// for_each_thread() calls `each` with the id of every thread of this process.
template <class Each>
void for_each_thread(Each each) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
    each(static_cast<int>(tid));
  }
  closedir(dir);
}

std::size_t withdraw_favour() {
  Withdrawal& w = withdrawal();
  std::lock_guard lock(w.mutex);
  w.withdrawn = true;
  std::size_t changed = 0;
  for_each_thread([&](int tid) {
    const auto nice = nice_of(tid);
    if (!nice || *nice >= started_nice()) return;
    if (ordinary(tid)) {
      w.waiting.push_back(tid);
      ++changed;
    }
  });
  return changed;
}

std::size_t favour_inherited() {
  Withdrawal& w = withdrawal();
  std::lock_guard lock(w.mutex);
  if (w.withdrawn) return 0;
  std::size_t given = 0;
  for_each_thread([&](int tid) {
    const auto nice = nice_of(tid);
    if (nice && *nice <= kFavouredNice && set_fair(tid, *nice, kFavouredSliceNs)) ++given;
  });
  return given;
}

std::size_t restore_favour() {
  Withdrawal& w = withdrawal();
  std::lock_guard lock(w.mutex);
  w.withdrawn = false;
  std::size_t changed = 0;
  for (const int tid : w.waiting) {
    // A thread that ended meanwhile is gone from the task list; one whose id a newer thread of this
    // process took is favoured with it, a small cost against a lookup on every thread start.
    if (access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0) continue;
    const auto nice = nice_of(tid);
    if (nice && *nice == started_nice() && raise(tid, *nice)) ++changed;
  }
  w.waiting.clear();
  return changed;
}

FavourBudget::Verdict FavourBudget::tick(std::uint64_t now_ns, std::uint64_t cpu_ns) {
  if (!since_ns_) {
    since_ns_ = now_ns;
    cpu_since_ns_ = cpu_ns;
    return Verdict::Keep;
  }
  const std::uint64_t wall = now_ns - *since_ns_;
  if (wall < kWindowNs) return Verdict::Keep;
  const double used = double(cpu_ns - *cpu_since_ns_) / double(wall);  // processors, over the window
  since_ns_ = now_ns;
  cpu_since_ns_ = cpu_ns;
  if (!withdrawn_ && used > 0.5 * processors_) {
    withdrawn_ = true;
    return Verdict::Withdraw;
  }
  if (withdrawn_ && used < 0.25 * processors_) {
    withdrawn_ = false;
    return Verdict::Restore;
  }
  return Verdict::Keep;
}

void govern_favour() {
  static std::mutex mutex;
  static FavourBudget budget(usable_processors());
  std::lock_guard lock(mutex);
  switch (budget.tick(clock_ns(CLOCK_MONOTONIC), clock_ns(CLOCK_PROCESS_CPUTIME_ID))) {
    case FavourBudget::Verdict::Keep:
      favour_inherited();  // the threads favoured threads started meanwhile (a new encoder's among them)
      return;
    case FavourBudget::Verdict::Withdraw:
      if (const std::size_t n = withdraw_favour(); n > 0) {
        diag("", "scheduling: this process used more than half of the processors over the last second; " +
                     std::to_string(n) + " favoured threads run at ordinary priority until it uses less than a quarter");
      }
      return;
    case FavourBudget::Verdict::Restore:
      if (const std::size_t n = restore_favour(); n > 0) {
        diag("", "scheduling: " + std::to_string(n) + " threads are favoured again");
      }
      return;
  }
}

}  // namespace base
