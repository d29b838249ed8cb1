/*
 * Sets a thread's nice value and time slice in one raw system call, reporting any failure as
 * false.
 */
#include "fair_slice.hpp"

#include <linux/sched.h>
#include <linux/sched/types.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

bool set_fair(int tid, int nice, std::uint64_t slice_ns) {
  sched_attr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_NORMAL;
  attr.sched_nice = nice;
  attr.sched_runtime = slice_ns;
  return syscall(SYS_sched_setattr, tid, &attr, 0) == 0;
}

}  // namespace base
