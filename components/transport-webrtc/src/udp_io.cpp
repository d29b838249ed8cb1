#include "udp_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.hpp"

namespace transport {
namespace {

constexpr const char* kLog = "[transport] ";
// Room for the two control messages a datagram may carry: its destination address and its stamp.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec));
constexpr std::chrono::seconds kMaxStampAge{1};

std::string system_text(int error) { return std::strerror(error); }

sockaddr_in to_sockaddr(const rtc::stun::SocketAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port());
  std::memcpy(&sa.sin_addr, address.bytes().data(), 4);
  return sa;
}

rtc::stun::SocketAddress from_in_addr(const in_addr& addr, std::uint16_t port) {
  return rtc::stun::SocketAddress::from_bytes(rtc::stun::AddressFamily::V4, reinterpret_cast<const std::uint8_t*>(&addr),
                                              port);
}

std::chrono::nanoseconds wall_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The two clocks read at one moment: the kernel stamps a datagram on the wall clock, the process
// counts on the monotonic one. A thread preempted between the two readings would carry the pause into
// every stamp of the batch (seen as arrivals milliseconds early on a loaded machine), so the wall clock
// is read between two monotonic readings and the tightest of a few tries is kept.
struct ClockPair {
  base::Instant now;
  std::chrono::nanoseconds wall_now;
};

ClockPair read_clocks() {
  constexpr auto kTight = std::chrono::microseconds(20);
  ClockPair best{};
  base::Duration best_gap = base::Duration::max();
  for (int attempt = 0; attempt < 3 && best_gap > kTight; ++attempt) {
    const base::Instant first = base::monotonic_now();
    const auto wall = wall_clock_now();
    const base::Instant second = base::monotonic_now();
    if (second - first < best_gap) {
      best_gap = second - first;
      best = ClockPair{first + (second - first) / 2, wall};
    }
  }
  return best;
}

// read_control() takes the destination address and the receive stamp from a datagram's control
// messages; the stamp is left as wall-clock nanoseconds.
void read_control(msghdr& msg, const rtc::stun::SocketAddress& bound, ReceivedDatagram& datagram,
                  std::optional<std::chrono::nanoseconds>& stamp) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      datagram.local = from_in_addr(info.ipi_addr, bound.port());
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      stamp = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
}

bool transient_send_error(int error) { return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH; }

// size_buffers() sizes both buffers of `fd` and says so when the kernel kept them smaller.
SocketBuffers size_buffers(int fd, const std::string& where) {
  const BufferCalls calls{
      [fd](int option, int value) { return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value)) == 0; },
      [fd](int option) {
        int value = 0;
        socklen_t length = sizeof(value);
        return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
      }};
  SocketBuffers buffers;
  buffers.receive = size_buffer(calls, SO_RCVBUF, SO_RCVBUFFORCE, UdpSocket::kBufferBytes);
  buffers.send = size_buffer(calls, SO_SNDBUF, SO_SNDBUFFORCE, UdpSocket::kBufferBytes);
  // Said once per process: every session's socket meets the same cap.
  static std::atomic<bool> told{false};
  if ((buffers.receive.capped || buffers.send.capped) && !told.exchange(true)) {
    base::diag(kLog, where + ": socket buffers of " + std::to_string(buffers.receive.granted) + " bytes (receive) and " +
                         std::to_string(buffers.send.granted) + " (send) where " +
                         std::to_string(2 * UdpSocket::kBufferBytes) +
                         " were asked for; the system caps them (net.core.rmem_max, net.core.wmem_max), and a burst "
                         "that overflows them is lost");
  }
  return buffers;
}

}  // namespace

BufferSize size_buffer(const BufferCalls& calls, int option, int force_option, int bytes) {
  BufferSize size;
  size.asked = bytes;
  // Linux doubles the figure it takes, to count its own bookkeeping: a buffer given in full reads
  // back as twice what was asked.
  const long long full = 2LL * bytes;
  // A refused request leaves the buffer as it was; the read-back says what it is either way.
  (void)calls.set(option, bytes);
  size.granted = calls.get(option);
  if (size.granted >= full) return size;
  if (calls.set(force_option, bytes)) size.granted = calls.get(option);
  size.capped = size.granted < full;
  return size;
}

base::Instant arrival_from_stamp(std::chrono::nanoseconds stamp, std::chrono::nanoseconds wall_now, base::Instant now) {
  const auto age = std::clamp<std::chrono::nanoseconds>(wall_now - stamp, std::chrono::nanoseconds::zero(), kMaxStampAge);
  return now - std::chrono::duration_cast<base::Duration>(age);
}

struct ReceiveBatch::Storage {
  explicit Storage(std::size_t slots)
      : headers(slots), iovecs(slots), names(slots), control(slots * kControlBytes), data(slots * kSlotBytes) {}
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovecs;
  std::vector<sockaddr_in> names;
  std::vector<std::uint8_t> control;
  std::vector<std::uint8_t> data;

  // reset() prepares every header for the next call (the kernel rewrites lengths and flags).
  void reset() {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      iovecs[i] = iovec{data.data() + i * kSlotBytes, kSlotBytes};
      msghdr& msg = headers[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = &names[i];
      msg.msg_namelen = sizeof(sockaddr_in);
      msg.msg_iov = &iovecs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = control.data() + i * kControlBytes;
      msg.msg_controllen = kControlBytes;
      headers[i].msg_len = 0;
    }
  }
};

ReceiveBatch::ReceiveBatch(std::size_t slots)
    : storage_(std::make_unique<Storage>(std::max<std::size_t>(slots, 1))), datagrams_(std::max<std::size_t>(slots, 1)) {}

ReceiveBatch::~ReceiveBatch() = default;

base::ByteView ReceiveBatch::bytes(std::size_t i) const {
  const ReceivedDatagram& d = datagrams_[i];
  if (d.size > kSlotBytes) return {};
  return base::ByteView(storage_->data.data() + i * kSlotBytes, d.size);
}

base::Result<UdpSocket> UdpSocket::bind(std::string_view ip) {
  const std::string where = "udp bind " + std::string(ip);
  auto address = rtc::stun::SocketAddress::from_ip_port(ip, 0);
  if (!address.ok() || address->family() != rtc::stun::AddressFamily::V4) {
    return base::invalid_input(where + ": not an IPv4 address");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::io_error(where + ": " + system_text(errno));
  UdpSocket socket(fd, *address);
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
    return base::io_error(where + ": IP_PKTINFO: " + system_text(errno));
  }
  // Without stamps every datagram arrives when it is read, as before.
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
    base::diag(kLog, where + ": no receive timestamps (" + system_text(errno) + ")");
  }
  socket.buffers_ = size_buffers(fd, where);
  sockaddr_in sa = to_sockaddr(*address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return base::io_error(where + ": " + system_text(errno));
  socklen_t length = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    return base::io_error(where + ": " + system_text(errno));
  }
  socket.local_ = from_in_addr(sa.sin_addr, ntohs(sa.sin_port));
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_), buffers_(other.buffers_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
    buffers_ = other.buffers_;
  }
  return *this;
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::optional<ReceivedDatagram>> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  sockaddr_in from{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[kControlBytes];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<ReceivedDatagram>{};
    // An ICMP error from an earlier send (port unreachable) is reported on a later receive; it says
    // nothing about this socket.
    if (transient_send_error(errno)) return receive(buffer);
    return base::io_error("udp receive: " + system_text(errno));
  }
  const auto [now, wall_now] = read_clocks();
  ReceivedDatagram datagram;
  datagram.remote = from_in_addr(from.sin_addr, ntohs(from.sin_port));
  datagram.local = local_;
  datagram.size = static_cast<std::size_t>(n);
  std::optional<std::chrono::nanoseconds> stamp;
  read_control(msg, local_, datagram, stamp);
  if (stamp) datagram.received_at = arrival_from_stamp(*stamp, wall_now, now);
  return std::optional<ReceivedDatagram>(datagram);
}

base::Status UdpSocket::receive_batch(ReceiveBatch& batch) {
  ReceiveBatch::Storage& s = *batch.storage_;
  batch.count_ = 0;
  int n;
  do {
    s.reset();
    n = ::recvmmsg(fd_, s.headers.data(), static_cast<unsigned>(s.headers.size()), MSG_DONTWAIT, nullptr);
  } while (n < 0 && (errno == EINTR || transient_send_error(errno)));
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return base::io_error("udp receive: " + system_text(errno));
  }
  // One reading of both clocks serves the whole batch: the stamps carry the differences.
  const auto [now, wall_now] = read_clocks();
  for (int i = 0; i < n; ++i) {
    msghdr& msg = s.headers[static_cast<std::size_t>(i)].msg_hdr;
    ReceivedDatagram& d = batch.datagrams_[static_cast<std::size_t>(i)];
    const sockaddr_in& from = s.names[static_cast<std::size_t>(i)];
    d = ReceivedDatagram{};
    d.remote = from_in_addr(from.sin_addr, ntohs(from.sin_port));
    d.local = local_;
    // A datagram cut at the slot size reports more than the slot holds, so the caller drops it.
    d.size = (msg.msg_flags & MSG_TRUNC) != 0 ? ReceiveBatch::kSlotBytes + 1 : s.headers[static_cast<std::size_t>(i)].msg_len;
    std::optional<std::chrono::nanoseconds> stamp;
    read_control(msg, local_, d, stamp);
    if (stamp) d.received_at = arrival_from_stamp(*stamp, wall_now, now);
  }
  batch.count_ = static_cast<std::size_t>(n);
  return {};
}

bool UdpSocket::readable() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

base::Status UdpSocket::send(const rtc::stun::SocketAddress& from, const rtc::stun::SocketAddress& to, base::ByteView bytes) {
  if (to.family() != rtc::stun::AddressFamily::V4) return base::invalid_input("udp send: not an IPv4 destination");
  sockaddr_in dest = to_sockaddr(to);
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &dest;
  msg.msg_namelen = sizeof(dest);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const bool pick_source = from.family() == rtc::stun::AddressFamily::V4 && from.ip_string() != "0.0.0.0";
  if (pick_source) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, from.bytes().data(), 4);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::io_error("udp send to " + to.to_string() + ": " + system_text(errno));
  return {};
}

}  // namespace transport
