// XvfbServer: a private X server for one test binary. It starts Xvfb on a free display (Xvfb picks
// the number and reports it through -displayfd), and stops it by its pid when dropped.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.hpp"

namespace testsupport {

class XvfbServer {
 public:
  // start() launches "Xvfb -displayfd <fd> -screen 0 <w>x<h>x24 -nolisten tcp" and waits (at most 20 s)
  // until it accepts connections.
  static base::Result<XvfbServer*> start(int width, int height);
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
