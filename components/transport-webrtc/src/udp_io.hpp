// The UDP socket of a peer connection on Linux: one IPv4 socket bound at a port the system chooses,
// with IP_PKTINFO so that every received datagram says which local address it arrived at and every
// sent one leaves from the local address the ICE agent chose.
//
// Plain POSIX and non-blocking; the driver waits for readiness on the descriptor. Any thread may use
// it, one at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/stun/socket_address.hpp"

namespace transport {

struct ReceivedDatagram {
  rtc::stun::SocketAddress local;   // where it arrived (the bound port, the packet's destination address)
  rtc::stun::SocketAddress remote;  // who sent it
  std::size_t size = 0;
};

class UdpSocket {
 public:
  // bind() opens a non-blocking IPv4 UDP socket on `ip` at a system-chosen port. Errors name the
  // address and the system's reason: "udp bind 127.0.0.1: <reason>".
  static base::Result<UdpSocket> bind(std::string_view ip);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  // local() is the bound address (0.0.0.0 when bound to all interfaces) and port.
  const rtc::stun::SocketAddress& local() const { return local_; }

  // receive() reads one datagram into `buffer`: nothing when none is waiting. A datagram larger than
  // the buffer is cut (its size says so) and should be dropped by the caller.
  base::Result<std::optional<ReceivedDatagram>> receive(std::span<std::uint8_t> buffer);
  // send() sends one datagram from `from` (its address selects the source; its port is ignored) to
  // `to`. A full send buffer is reported as an error like any other; the caller drops the datagram.
  base::Status send(const rtc::stun::SocketAddress& from, const rtc::stun::SocketAddress& to, base::ByteView bytes);

  void close();

 private:
  UdpSocket(int fd, rtc::stun::SocketAddress local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  rtc::stun::SocketAddress local_;
};

}  // namespace transport
