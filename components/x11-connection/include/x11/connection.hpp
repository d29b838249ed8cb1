// One Xlib display connection of this process, and the process-wide error routing behind every such
// connection. Xlib has a single protocol-error handler and a single I/O-error handler per process; the
// one installed here records each protocol error against the connection it arrived on (so that its
// owner can check a request that may fail, such as attaching shared memory) and turns a lost server
// into a broken connection instead of an exit. Errors of displays opened elsewhere go on to the handler
// that another library (a toolkit) installed, and are dropped when none did.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

struct _XDisplay;  // Xlib's Display

namespace media::x11 {

struct Connection {
  _XDisplay* display = nullptr;
  std::atomic<bool> broken{false};  // set when the server is lost; Xlib forbids further use then

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes the display (after a loss only the client side is freed)
};

// How open() tries again. A running X server turns a connection away for a moment now and then: an
// Xvfb or Xorg started without -noreset resets when its last client leaves, and refuses connections
// until the reset is done, which on a loaded machine takes a while. A process whose own connection
// was the last one (a monitor list read just before the capture opens its own) then met a refusal
// from a display that had served it a moment before.
struct OpenRetry {
  std::chrono::milliseconds first_pause{25};  // doubled after every failed attempt
  std::chrono::milliseconds max_pause{800};
  std::chrono::milliseconds give_up_after{3000};  // the pauses between attempts add up to no more
  // One connection attempt (XOpenDisplay; nullptr when it fails) and the pause between attempts (a
  // sleep); tests script both.
  std::function<_XDisplay*(const char* name)> attempt;
  std::function<void(std::chrono::milliseconds)> pause;
};

// open() connects to `name` ("" = $DISPLAY), trying again as `retry` says while the server turns it
// away. Fails with "cannot open display <display_label(name)> after <n> attempts in <t> s". Any thread
// (it blocks for the attempts and pauses); the connection is then used by one thread at a time (or
// under its owner's lock). Each attempt and each connection's close take turns with those of every
// other thread: Xlib's extension libraries keep process-wide records of their displays that a close
// may free while an open on another thread adds to them.
base::Result<std::unique_ptr<Connection>> open(const std::string& name, const OpenRetry& retry = {});

// display_label() names the display a name stands for, for messages: the name itself; for "" the
// value of $DISPLAY as ":1 (from $DISPLAY)", or "$DISPLAY (not set)".
std::string display_label(const std::string& name);

// A protocol error as the server reported it: its code, Xlib's name for it, and the request that
// failed (major opcode, and the extension's minor opcode).
struct ProtocolError {
  int code = 0;  // 0: no error
  int request = 0;
  int minor = 0;
  std::string name;
  // to_string() is "X error {code} ({name}) on request {request}.{minor}".
  std::string to_string() const;
};

// take_protocol_error() is the last protocol error that arrived on `connection` since the previous
// take (code 0 for none) and forgets it; take_error() gives only its code. Errors arrive with replies
// and syncs: make a round trip (XSync) after the request in question before asking.
ProtocolError take_protocol_error(const Connection& connection);

// take_error() returns the code of the last protocol error that arrived on `connection` since the
// previous call (0 for none) and forgets it. Errors arrive with replies and syncs: make a round trip
// (XSync) after the request in question before asking.
int take_error(const Connection& connection);

}  // namespace media::x11
