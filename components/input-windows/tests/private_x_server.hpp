// Private X servers with their own options, and a window manager on them, for the presenter tests
// that the shared Xvfb fixture cannot set up (an Xvfb without MIT-SHM, a running window manager).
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

// PrivateXvfb: "<launcher...> Xvfb -displayfd <fd> -screen 0 <w>x<h>x24 -nolisten tcp <extra...>" on a
// display number the server picks; start() waits at most 20 s for it to accept connections. The
// launcher must exec the server in its place (as "unshare --ipc" does), so that the pid is the server's.
struct PrivateXvfb {
  ChildProcess process;
  std::string display;  // ":<n>"
  static base::Result<std::unique_ptr<PrivateXvfb>> start(int width, int height, const std::vector<std::string>& extra,
                                                          const std::vector<std::string>& launcher = {});
};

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
