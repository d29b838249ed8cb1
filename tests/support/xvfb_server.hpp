// XvfbServer: a private X server for one test binary. It starts Xvfb on a free display (Xvfb picks
// the number and reports it through -displayfd), and stops it by its pid when dropped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace testsupport {

class XvfbServer {
 public:
  // Whether the server resets when its last client leaves (Xvfb's own default), or never (-noreset).
  enum class Reset { Never, WhenIdle };

  // start() launches "<launcher...> Xvfb -displayfd <fd> -screen 0 <w>x<h>x24 -nolisten tcp -noreset
  // <extra...>" (without -noreset for Reset::WhenIdle) and waits until it accepts connections, at most
  // 60 s (only a bound on a server that never starts: a loaded machine took more than 20 s). A
  // launcher must exec the server in its place (as "unshare --ipc" does), so that the pid stopped on
  // drop is the server's.
  static base::Result<XvfbServer*> start(int width, int height, const std::vector<std::string>& extra = {},
                                         const std::vector<std::string>& launcher = {}, Reset reset = Reset::Never);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }  // ":<n>"

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace testsupport
