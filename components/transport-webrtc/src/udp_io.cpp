#include "udp_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace transport {
namespace {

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

}  // namespace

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
  // Room for a burst of video packets and a key frame's worth of incoming media.
  const int buffer = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  sockaddr_in sa = to_sockaddr(*address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return base::io_error(where + ": " + system_text(errno));
  socklen_t length = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    return base::io_error(where + ": " + system_text(errno));
  }
  socket.local_ = from_in_addr(sa.sin_addr, ntohs(sa.sin_port));
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), local_(other.local_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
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
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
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
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return receive(buffer);
    return base::io_error("udp receive: " + system_text(errno));
  }
  ReceivedDatagram datagram;
  datagram.remote = from_in_addr(from.sin_addr, ntohs(from.sin_port));
  datagram.local = local_;
  datagram.size = static_cast<std::size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      datagram.local = from_in_addr(info.ipi_addr, local_.port());
    }
  }
  return std::optional<ReceivedDatagram>(datagram);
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
