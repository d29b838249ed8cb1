#include "base/thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/log.hpp"
#include "base/named_mutex.hpp"

namespace base {

namespace {
thread_local std::string t_thread_name = "unnamed";
}  // namespace

const std::string& current_thread_name() { return t_thread_name; }

bool favour_current_thread() {
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  if (current <= kFavouredNice) return true;
  if (setpriority(PRIO_PROCESS, tid, kFavouredNice) == 0) return true;
  // Without CAP_SYS_NICE a process may go down to 20 - RLIMIT_NICE.
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= 40) {
    const int floor = 20 - static_cast<int>(limit.rlim_cur);
    if (floor < current) setpriority(PRIO_PROCESS, tid, floor);
  }
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    diag("", "scheduling: this process may not raise its threads' priority to nice " +
                 std::to_string(kFavouredNice) + "; the picture's threads share the processor with ordinary work");
  }
  return false;
}

namespace thread_internal {

void enter_thread(const std::string& name) {
  t_thread_name = name;
  // The kernel keeps 15 bytes plus the terminator.
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

void report_stop(const std::string& name, const char* what) {
  diag("", "thread '" + name + "' stopped: " + what);
}

void spawn_failed(const std::string& name) { broken_invariant("spawn " + name + " thread"); }

}  // namespace thread_internal
}  // namespace base
