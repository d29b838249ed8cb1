// One Xlib display connection of this component (a presenter window's or the input injector's), with
// the process-wide error hooks that keep a broken server from ending the process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace media::x11 {

struct Connection {
  Display* display = nullptr;
  std::atomic<bool> broken{false};  // set by the I/O error hook; Xlib forbids further use then
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};

// open() connects to `name` ("" = $DISPLAY); nullptr when that fails. Installs the error hooks:
// protocol errors are recorded (take_error) instead of ending the process, and an I/O error marks the
// connection broken instead of exiting.
std::unique_ptr<Connection> open(const std::string& name);

// take_error() returns the code of the last protocol error seen on `display` (0 for none) and forgets it.
int take_error(Display* display);

}  // namespace media::x11
