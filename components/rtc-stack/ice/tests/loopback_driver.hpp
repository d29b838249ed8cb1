// A minimal UDP driver for the bench and the loopback test: two agents, each on its own socket bound to 127.0.0.1, moved
// by poll() and the monotonic clock. Loopback only; gives up after a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/stun/socket_address.hpp"

namespace rtc::ice::testing {

// LoopbackSocket: a non-blocking UDP socket bound to 127.0.0.1 on a free port. It sends to loopback
// addresses only.
class LoopbackSocket {
 public:
  LoopbackSocket();  // check ok()
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const stun::SocketAddress& address() const { return address_; }
  void send_to(const stun::SocketAddress& to, base::ByteView data) const;
  // receive_all() hands every datagram waiting on the socket to `on` (sender, bytes).
  void receive_all(const std::function<void(const stun::SocketAddress&, base::ByteView)>& on) const;

 private:
  int fd_ = -1;
  stun::SocketAddress address_;
};

// host_of() is the host candidate of a socket address.
rtc::ice::Candidate host_of(const stun::SocketAddress& address);

// wait_readable() blocks until one of the sockets has a datagram or `deadline` (at most 100 ms on).
void wait_readable(const LoopbackSocket& a, const LoopbackSocket& b, std::chrono::steady_clock::time_point deadline);

// connect_over_loopback() returns the time from start to both agents connected, or nothing when they
// did not connect within `limit` (or a socket could not be opened).
std::optional<std::chrono::microseconds> connect_over_loopback(std::chrono::milliseconds limit);

}  // namespace rtc::ice::testing
