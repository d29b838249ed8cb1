// A window manager on a private X server, for the presenter tests, and the child processes behind it.
// Every child is stopped by its pid when its owner is dropped, also when a test fails.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace media::x11_test {

// ChildProcess: one started program, stopped (SIGTERM, then SIGKILL after 2 s) and reaped when dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = other.pid_;
      other.pid_ = -1;
    }
    return *this;
  }
  ~ChildProcess() { stop(); }

  void stop();
  void kill_now();  // SIGKILL and reap: the program gets no chance to clean up
  bool running();  // false once the program has ended
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// spawn() starts `argv` (argv[0] is looked up on PATH) with stdout and stderr discarded and `env`
// ("NAME=value") put over the inherited environment. Descriptors without close-on-exec are inherited.
base::Result<ChildProcess> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// WindowManager: jwm on `display` with a minimal configuration written to a temporary folder (also its
// HOME, so nothing of the user's is read). start() waits at most 5 s until the root window names the
// manager's check window (_NET_SUPPORTING_WM_CHECK). Not found: not_found error.
struct WindowManager {
  ChildProcess process;
  std::string folder;
  ~WindowManager();
  static bool installed();
  static base::Result<std::unique_ptr<WindowManager>> start(const std::string& display);
};

}  // namespace media::x11_test
