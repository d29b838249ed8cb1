// Favoured threads: the threads a picture passes through on its way from the screen to the viewer
// run ahead of ordinary work, so that a build or any other busy program beside a session costs the
// picture little of its time; but only while the process leaves the machine room for the rest. A
// favoured pipeline that cannot keep up (an encoder too slow for its picture) would otherwise take
// the processors from everything else, the display server it captures from among them.
#pragma once

#include <cstdint>
#include <optional>

namespace base {

// favour_current_thread() sets the calling thread's nice value to kFavouredNice, or as near to it as
// the process's RLIMIT_NICE allows, and never lowers a thread that already runs at a higher priority.
// Threads the calling thread starts afterwards inherit it. While the favour is withdrawn (below) the
// thread stays as it is and is favoured when the favour is restored. True when the thread now runs at
// kFavouredNice or above; a process without the right keeps ordinary priority and says so once in the
// log.
inline constexpr int kFavouredNice = -10;
bool favour_current_thread();

// favour_inherited() gives every thread of this process that runs at kFavouredNice or above the
// favoured time slice, which a thread does not inherit as it inherits the nice value: the threads
// that favoured threads start without asking, such as an encoder's own, wake as promptly as those
// that asked. Nothing while the favour is withdrawn. Returns how many threads it set.
std::size_t favour_inherited();

// Ordinary priority is the nice value the process started with (0 unless the user started it under
// `nice`): a thread that leaves the favour, or from which it is withdrawn, returns to it.
//
// unfavour_current_thread() has the calling thread run at ordinary priority from now on,
// whatever it inherited, and a later restore_favour() leaves it there: for a thread that a favoured
// one starts but that works beside the picture's path (a report writer), so that its bursts never
// take a processor from the picture's threads.
void unfavour_current_thread();

// withdraw_favour() sets every thread of this process that runs above ordinary priority back to it,
// and favour_current_thread() calls leave their thread as it is until restore_favour(), which favours
// all of these threads again (those still running at ordinary priority). Each returns how many threads
// it changed.
std::size_t withdraw_favour();
std::size_t restore_favour();

// FavourBudget judges, once a second, whether the process's favoured threads may stay favoured: over
// the last second it used more than half of the processors it may run on, the favour is withdrawn;
// once it uses less than a quarter, it is restored. Sans-IO: fed the monotonic time and the process's
// CPU time, both in nanoseconds.
class FavourBudget {
 public:
  enum class Verdict { Keep, Withdraw, Restore };
  explicit FavourBudget(unsigned processors) : processors_(processors == 0 ? 1 : processors) {}
  Verdict tick(std::uint64_t now_ns, std::uint64_t cpu_ns);
  bool withdrawn() const { return withdrawn_; }

 private:
  unsigned processors_;
  std::optional<std::uint64_t> since_ns_, cpu_since_ns_;
  bool withdrawn_ = false;
};

// govern_favour() applies a FavourBudget of the processors this process may run on to its threads:
// call it about once a second, from any thread; more calls than that change nothing.
void govern_favour();

}  // namespace base
