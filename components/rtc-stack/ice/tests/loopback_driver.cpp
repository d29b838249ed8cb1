/*
 * Runs two ICE agents against each other over real UDP sockets in one thread. The agents are
 * driven from outside: each turn of the loop in connect_over_loopback() hands them the time, sends
 * the packets they have queued, sleeps until the earliest timer or a datagram, and feeds in what
 * arrived. LoopbackSocket owns its descriptor, and the helpers borrow the socket by reference.
 */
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

// Empties both queues; the events are dropped because connected() reads the agent's state
// directly.
void flush(Agent& agent, const LoopbackSocket& s) {
  while (auto t = agent.poll_transmit()) s.send_to(t->remote, t->data);
  while (agent.poll_event()) {
  }
}

void receive(Agent& agent, const LoopbackSocket& s) {
  s.receive_all([&](const SocketAddress& remote, base::ByteView data) {
    agent.handle_receive(base::monotonic_now(), {s.address(), remote, data}).ignore_error();  // the bench counts only the outcome
  });
}

bool connected(const Agent& agent) {
  auto s = agent.state();
  return s == rtc::ice::ConnectionState::Connected || s == rtc::ice::ConnectionState::Completed;
}

}  // namespace

rtc::ice::Candidate host_of(const SocketAddress& a) {
  rtc::ice::CandidateConfig c;
  c.address = a.ip_string();
  c.port = a.port();
  return rtc::ice::make_host_candidate(c).value();
}

LoopbackSocket::LoopbackSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  // The zeroed port lets the kernel choose a free one, which getsockname() then reads back for
  // address().
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd_);
    // Makes ok() report the failure and keeps the destructor from closing the descriptor again.
    fd_ = -1;
    return;
  }
  address_ = SocketAddress::from_bytes(rtc::stun::AddressFamily::V4, reinterpret_cast<const std::uint8_t*>(&sa.sin_addr),
                                       ntohs(sa.sin_port));
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackSocket::send_to(const SocketAddress& to, base::ByteView data) const {
  if (!to.is_loopback() || to.family() != rtc::stun::AddressFamily::V4) return;  // never anything but loopback
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The family check above is what makes four bytes the right length. They are already in network
  // order, unlike the port.
  std::memcpy(&sa.sin_addr, to.bytes().data(), 4);
  sa.sin_port = htons(to.port());
  (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void LoopbackSocket::receive_all(const std::function<void(const SocketAddress&, base::ByteView)>& on) const {
  // One buffer serves every datagram, so the view given to `on` holds good only until it returns;
  // a datagram over 2048 bytes is cut.
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The socket is non-blocking, so an empty queue ends the loop with -1 instead of a wait.
    if (n <= 0) return;
    on(SocketAddress::from_bytes(rtc::stun::AddressFamily::V4, reinterpret_cast<const std::uint8_t*>(&from.sin_addr),
                                 ntohs(from.sin_port)),
       {buffer.data(), static_cast<std::size_t>(n)});
  }
}

void wait_readable(const LoopbackSocket& a, const LoopbackSocket& b, std::chrono::steady_clock::time_point deadline) {
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  // A past deadline gives 0, and one 250 ms ahead is cut to 100 ms: 100000 us * 1000 = 100000000
  // ns, which keeps tv_nsec below its limit of one second.
  const timespec ts{0, static_cast<long>(std::clamp<long long>(wait.count(), 0, 100'000) * 1000)};
  ::ppoll(fds, 2, &ts, nullptr);
}

std::optional<std::chrono::microseconds> connect_over_loopback(std::chrono::milliseconds limit) {
  LoopbackSocket sa;
  LoopbackSocket sb;
  if (!sa.ok() || !sb.ok()) return std::nullopt;
  auto a = Agent::create({}).value();
  auto b = Agent::create({}).value();
  if (!a.add_local_candidate(host_of(sa.address())).ok() || !b.add_local_candidate(host_of(sb.address())).ok() ||
      !a.add_remote_candidate(host_of(sb.address())).ok() || !b.add_remote_candidate(host_of(sa.address())).ok()) {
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
    // Starting from `end` keeps the wait from running past the limit even when neither agent has a
    // timer.
    auto next = end;
    for (auto t : {a.poll_timeout(), b.poll_timeout()}) {
      if (t && *t < next) next = *t;
    }
    wait_readable(sa, sb, next);
    receive(a, sa);
    receive(b, sb);
    // Replies go out before the loop condition is tested, since that test may end the loop with
    // packets still queued.
    flush(a, sa);
    flush(b, sb);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(base::monotonic_now() - start);
}

}  // namespace rtc::ice::testing
