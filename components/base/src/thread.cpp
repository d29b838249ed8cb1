/*
 * Names the calling thread for diagnostics and for the kernel, and reports threads that stop or
 * cannot be started. The name is stored per thread, so enter_thread has to run on the thread being
 * named.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include "base/log.hpp"
#include "base/named_mutex.hpp"

namespace base {

namespace {
// Read by threads that never passed through enter_thread.
thread_local std::string t_thread_name = "unnamed";
}  // namespace

const std::string& current_thread_name() { return t_thread_name; }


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
