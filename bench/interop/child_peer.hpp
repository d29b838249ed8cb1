// A peer in a child process that takes JSON lines on its standard input and answers with JSON lines
// on its standard output: the libwebrtc peer (node/peer.js) and this stack's peer (stack_peer.cpp)
// speak the same exchange, so the bench relays between any two of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace interop {

// The nice value every peer process starts with.
inline constexpr int kPeerNice = -10;

class ChildPeer {
 public:
  // start() runs `argv` (argv[0] found on PATH) in `dir` with pipes on its standard input and output;
  // its standard error stays the bench's. Throws when the program cannot be started.
  ChildPeer(std::string name, const std::vector<std::string>& argv, const std::string& dir = {});
  ~ChildPeer();  // closes its input and waits for it (killing it after 5 s)
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  const std::string& name() const { return name_; }
  void send(const nlohmann::json& op);
  // next() is the next event line, waiting until `deadline`; nothing at the deadline. Throws when the
  // peer ended or wrote something that is not JSON.
  std::optional<nlohmann::json> next(std::chrono::steady_clock::time_point deadline);
  // poll_fd() is readable when next() may have a line; buffered() says whether one waits already.
  int poll_fd() const { return out_; }
  bool buffered() const { return buffer_.find('\n') != std::string::npos; }
  // take() returns a buffered line without waiting (after poll_fd() was readable: reads it first).
  std::optional<nlohmann::json> take(bool read_first);

 private:
  bool fill();  // reads what waits; false at the end of the output
  std::optional<nlohmann::json> line();

  std::string name_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// wait_for() reads `peer`'s events until one of kind `ev` comes (earlier ones go to `other`, when
// given, else are dropped); throws at the deadline or on an "error" event.
nlohmann::json wait_for(ChildPeer& peer, const std::string& ev, std::chrono::steady_clock::time_point deadline);

}  // namespace interop
