#include "loopback_driver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "rtc/ice/agent.hpp"

namespace rtc::ice::testing {
namespace {

using rtc::ice::Agent;
using rtc::stun::SocketAddress;

struct Socket {
  int fd = -1;
  SocketAddress address;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool open_loopback(Socket& s) {
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  socklen_t len = sizeof sa;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  s.address = SocketAddress::from_bytes(rtc::stun::AddressFamily::V4, reinterpret_cast<const std::uint8_t*>(&sa.sin_addr),
                                        ntohs(sa.sin_port));
  return true;
}

void flush(Agent& agent, const Socket& s) {
  while (auto t = agent.poll_transmit()) {
    if (!t->remote.is_loopback()) continue;  // never anything but loopback
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, t->remote.bytes().data(), 4);
    to.sin_port = htons(t->remote.port());
    (void)::sendto(s.fd, t->data.data(), t->data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  while (agent.poll_event()) {
  }
}

void receive(Agent& agent, const Socket& s) {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    auto remote = SocketAddress::from_bytes(rtc::stun::AddressFamily::V4,
                                            reinterpret_cast<const std::uint8_t*>(&from.sin_addr), ntohs(from.sin_port));
    agent.handle_receive(base::monotonic_now(), {s.address, remote, {buffer.data(), static_cast<std::size_t>(n)}})
        .ignore_error();  // the bench counts only the outcome
  }
}

bool connected(const Agent& agent) {
  auto s = agent.state();
  return s == rtc::ice::ConnectionState::Connected || s == rtc::ice::ConnectionState::Completed;
}

rtc::ice::Candidate host_of(const SocketAddress& a) {
  rtc::ice::CandidateConfig c;
  c.address = a.ip_string();
  c.port = a.port();
  return rtc::ice::make_host_candidate(c).value();
}

}  // namespace

std::optional<std::chrono::microseconds> connect_over_loopback(std::chrono::milliseconds limit) {
  Socket sa;
  Socket sb;
  if (!open_loopback(sa) || !open_loopback(sb)) return std::nullopt;
  auto a = Agent::create({}).value();
  auto b = Agent::create({}).value();
  if (!a.add_local_candidate(host_of(sa.address)).ok() || !b.add_local_candidate(host_of(sb.address)).ok() ||
      !a.add_remote_candidate(host_of(sb.address)).ok() || !b.add_remote_candidate(host_of(sa.address)).ok()) {
    return std::nullopt;
  }
  auto start = base::monotonic_now();
  if (!a.start(start, true, b.local_credentials()).ok() || !b.start(start, false, a.local_credentials()).ok()) {
    return std::nullopt;
  }
  auto end = start + limit;
  while (!(connected(a) && connected(b))) {
    auto now = base::monotonic_now();
    if (now >= end) return std::nullopt;
    a.handle_timeout(now);
    b.handle_timeout(now);
    flush(a, sa);
    flush(b, sb);
    auto next = end;
    for (auto t : {a.poll_timeout(), b.poll_timeout()}) {
      if (t && *t < next) next = *t;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - base::monotonic_now()).count();
    pollfd fds[2] = {{sa.fd, POLLIN, 0}, {sb.fd, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait_ms, 0, 100)));
    receive(a, sa);
    receive(b, sb);
    flush(a, sa);
    flush(b, sb);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(base::monotonic_now() - start);
}

}  // namespace rtc::ice::testing
