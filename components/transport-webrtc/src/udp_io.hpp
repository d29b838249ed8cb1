// The UDP socket of a peer connection on Linux: one IPv4 socket bound at a port the system chooses,
// with IP_PKTINFO so that every received datagram says which local address it arrived at and every
// sent one leaves from the local address the ICE agent chose, and with the kernel's receive
// timestamps (SO_TIMESTAMPNS), so that a datagram's arrival is the time the kernel took it in, not
// the time a busy thread got round to reading it.
//
// Plain POSIX and non-blocking; the driver waits for readiness on the descriptor. Any thread may use
// it, one at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/stun/socket_address.hpp"

namespace transport {

struct ReceivedDatagram {
  rtc::stun::SocketAddress local;   // where it arrived (the bound port, the packet's destination address)
  rtc::stun::SocketAddress remote;  // who sent it
  std::size_t size = 0;
  // When the kernel took it in, on the monotonic clock; none when the kernel gave no timestamp.
  std::optional<base::Instant> received_at;
};

// The socket buffers: what was asked and what the kernel holds, in bytes as getsockopt reports them
// (the kernel doubles the figure asked for, to count its own bookkeeping).
struct BufferSize {
  int asked = 0;
  int granted = 0;
  bool capped = false;  // the kernel holds less than asked, even after trying to pass its cap
};

struct SocketBuffers {
  BufferSize receive;
  BufferSize send;
};

// The system calls that sizing a buffer makes, so that a test can play a kernel that caps them.
struct BufferCalls {
  std::function<bool(int option, int value)> set;  // setsockopt at SOL_SOCKET; false when refused
  std::function<int(int option)> get;              // getsockopt at SOL_SOCKET; -1 when refused
};

// size_buffer() asks for `bytes` through `option` (SO_RCVBUF or SO_SNDBUF). The kernel caps that at
// net.core.rmem_max / wmem_max without an error; when it holds less than asked, `force_option`
// (SO_RCVBUFFORCE or SO_SNDBUFFORCE), which passes the cap for a process with CAP_NET_ADMIN, is
// tried, and without that right the capped size is kept.
BufferSize size_buffer(const BufferCalls& calls, int option, int force_option, int bytes);

// arrival_from_stamp() turns a kernel receive stamp on the wall clock into a monotonic time, through
// the datagram's age when both clocks were read together (`wall_now`, `now`). The age is held between
// zero and a second, so that a step of the wall clock can neither put an arrival after `now` nor far
// before it.
base::Instant arrival_from_stamp(std::chrono::nanoseconds stamp, std::chrono::nanoseconds wall_now, base::Instant now);

// ReceiveBatch: room for the datagrams that one system call reads, each up to 64 KiB.
class ReceiveBatch {
 public:
  static constexpr std::size_t kSlotBytes = 65536;
  explicit ReceiveBatch(std::size_t slots = 16);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  std::size_t slots() const { return datagrams_.size(); }
  // count() is the number of datagrams the last receive_batch() read.
  std::size_t count() const { return count_; }
  const ReceivedDatagram& datagram(std::size_t i) const { return datagrams_[i]; }
  // bytes() is the datagram's content; empty for a datagram cut by the slot size (it is dropped).
  base::ByteView bytes(std::size_t i) const;

 private:
  friend class UdpSocket;
  struct Storage;  // the system call's headers, addresses, control and data buffers
  std::unique_ptr<Storage> storage_;
  std::vector<ReceivedDatagram> datagrams_;
  std::size_t count_ = 0;
};

class UdpSocket {
 public:
  // The buffer size asked for each direction: room for a burst of video packets, a key frame's worth
  // of incoming media, or a data channel at full speed while the reader is held up.
  static constexpr int kBufferBytes = 4 * 1024 * 1024;

  // bind() opens a non-blocking IPv4 UDP socket on `ip` at a system-chosen port, with buffers of
  // kBufferBytes where the kernel allows them (see buffers()). Errors name the address and the
  // system's reason: "udp bind 127.0.0.1: <reason>".
  static base::Result<UdpSocket> bind(std::string_view ip);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  // local() is the bound address (0.0.0.0 when bound to all interfaces) and port.
  const rtc::stun::SocketAddress& local() const { return local_; }
  // buffers() is what the kernel gave the socket's buffers.
  const SocketBuffers& buffers() const { return buffers_; }

  // receive() reads one datagram into `buffer`: nothing when none is waiting. A datagram larger than
  // the buffer is cut (its size says so) and should be dropped by the caller.
  base::Result<std::optional<ReceivedDatagram>> receive(std::span<std::uint8_t> buffer);
  // receive_batch() reads into `batch` as many waiting datagrams as it has slots, in one system call;
  // a count of 0 means the socket is empty.
  base::Status receive_batch(ReceiveBatch& batch);
  // readable() says, without waiting, whether a datagram is waiting.
  bool readable() const;
  // send() sends one datagram from `from` (its address selects the source; its port is ignored) to
  // `to`. A full send buffer is reported as an error like any other; the caller drops the datagram.
  base::Status send(const rtc::stun::SocketAddress& from, const rtc::stun::SocketAddress& to, base::ByteView bytes);

  void close();

 private:
  UdpSocket(int fd, rtc::stun::SocketAddress local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  rtc::stun::SocketAddress local_;
  SocketBuffers buffers_;
};

}  // namespace transport
