// The socket layer under the driver: which local addresses become host candidates, and a loopback
// socket that reports where and when each datagram arrived and sizes its buffers within the system's
// limits.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "host_candidates.hpp"
#include "rtc/ice/candidate.hpp"
#include "udp_io.hpp"

namespace transport {
namespace {

TEST(HostCandidates, AddressesOfferedForABinding) {
  const std::vector<InterfaceAddress> machine = {
      {"lo", "127.0.0.1", true, true},
      {"eth0", "10.1.2.3", true, false},
      {"eth1", "192.168.7.9", false, false},  // down
      {"eth0", "10.1.2.3", true, false},      // listed twice
      {"wlan0", "172.16.0.4", true, false},
  };
  struct Case {
    const char* name;
    std::string bind;
    CandidateFilter filter;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all interfaces: every address that is up, loopback left out", "0.0.0.0", CandidateFilter::All, machine,
       {"10.1.2.3", "172.16.0.4"}},
      {"all interfaces, loopback only", "0.0.0.0", CandidateFilter::LoopbackOnly, machine, {"127.0.0.1"}},
      {"bound to loopback", "127.0.0.1", CandidateFilter::All, machine, {"127.0.0.1"}},
      {"bound to one address", "10.1.2.3", CandidateFilter::All, machine, {"10.1.2.3"}},
      {"bound elsewhere with loopback only: nothing", "10.1.2.3", CandidateFilter::LoopbackOnly, machine, {}},
      {"a machine with only loopback", "0.0.0.0", CandidateFilter::All, {{"lo", "127.0.0.1", true, true}}, {"127.0.0.1"}},
      {"no interfaces", "0.0.0.0", CandidateFilter::All, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_candidate_ips(c.bind, c.filter, c.interfaces), c.expected);
  }
}

TEST(HostCandidates, LineIsAParsableUdpHostCandidate) {
  const std::string line = host_candidate_line("127.0.0.1", 40000);
  ASSERT_TRUE(line.starts_with("candidate:")) << line;
  auto parsed = rtc::ice::parse_candidate_line(line);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->address, "127.0.0.1");
  EXPECT_EQ(parsed->port, 40000);
  EXPECT_EQ(parsed->type, rtc::ice::CandidateType::Host);
  EXPECT_EQ(parsed->network_type, rtc::ice::NetworkType::Udp4);
}

TEST(UdpSocket, DatagramsCarryTheirLocalAddress) {
  auto a = UdpSocket::bind("0.0.0.0");
  auto b = UdpSocket::bind("127.0.0.1");
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_NE(a->local().port(), 0);
  EXPECT_EQ(b->local().ip_string(), "127.0.0.1");
  auto to_a = rtc::stun::SocketAddress::from_ip_port("127.0.0.1", a->local().port()).value();
  const base::Bytes hello{1, 2, 3};
  ASSERT_TRUE(b->send(b->local(), to_a, hello).ok());

  std::array<std::uint8_t, 2048> buffer{};
  std::optional<ReceivedDatagram> got;
  for (int i = 0; i < 1000 && !got; ++i) {  // the datagram is in flight on loopback for microseconds
    auto r = a->receive(buffer);
    ASSERT_TRUE(r.ok()) << r.error().message;
    got = *r;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(got->local.to_string(), "127.0.0.1:" + std::to_string(a->local().port()));  // not 0.0.0.0
  EXPECT_EQ(got->remote, b->local());
  EXPECT_EQ(base::Bytes(buffer.begin(), buffer.begin() + 3), hello);

  auto empty = a->receive(buffer);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  auto bad = UdpSocket::bind("not an address");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "udp bind not an address: not an IPv4 address");
}

// A kernel that caps a buffer at `cap` bytes (as net.core.rmem_max does) and doubles what it takes,
// and that grants the forcing option only to a privileged process.
struct FakeKernel {
  explicit FakeKernel(int cap_in, bool privileged_in = false, bool refuses_everything_in = false)
      : cap(cap_in), privileged(privileged_in), refuses_everything(refuses_everything_in) {}
  int cap = 0;
  bool privileged = false;
  bool refuses_everything = false;
  int held = 212992;  // the default buffer, as read back
  std::vector<int> options_set;
  BufferCalls calls() {
    return {[this](int option, int value) {
              options_set.push_back(option);
              if (refuses_everything) return false;
              if (option == SO_RCVBUFFORCE) {
                if (!privileged) return false;
                held = 2 * value;
                return true;
              }
              held = 2 * std::min(value, cap);
              return true;
            },
            [this](int) { return refuses_everything ? -1 : held; }};
  }
};

TEST(UdpSocket, BufferSizingAsksTheCapThenForcesItAndKeepsWhatTheKernelGives) {
  constexpr int kAsk = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    FakeKernel kernel;
    int granted;
    bool capped;
    bool forced;  // the forcing option was tried
  };
  Case cases[] = {
      {"under the cap: given in full, nothing forced", FakeKernel(8 * 1024 * 1024), 2 * kAsk, false, false},
      {"capped, unprivileged: the cap is kept", FakeKernel(212992), 2 * 212992, true, true},
      {"capped, privileged: forced past the cap", FakeKernel(212992, true), 2 * kAsk, false, true},
      {"every call refused: the default stays", FakeKernel(212992, false, true), -1, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BufferSize size = size_buffer(c.kernel.calls(), SO_RCVBUF, SO_RCVBUFFORCE, kAsk);
    EXPECT_EQ(size.asked, kAsk);
    EXPECT_EQ(size.granted, c.granted);
    EXPECT_EQ(size.capped, c.capped);
    const bool forced = std::count(c.kernel.options_set.begin(), c.kernel.options_set.end(), SO_RCVBUFFORCE) > 0;
    EXPECT_EQ(forced, c.forced);
  }
  // A real socket reports what the kernel holds, whatever this machine's cap.
  auto socket = UdpSocket::bind("127.0.0.1");
  ASSERT_TRUE(socket.ok()) << socket.error().message;
  for (const auto& [option, size] : {std::pair{SO_RCVBUF, socket->buffers().receive}, std::pair{SO_SNDBUF, socket->buffers().send}}) {
    int held = 0;
    socklen_t length = sizeof held;
    ASSERT_EQ(::getsockopt(socket->fd(), SOL_SOCKET, option, &held, &length), 0);
    EXPECT_EQ(size.granted, held);
    EXPECT_EQ(size.asked, UdpSocket::kBufferBytes);
    EXPECT_EQ(size.capped, held < 2 * UdpSocket::kBufferBytes);
  }
}

TEST(UdpSocket, AStampBecomesAnArrivalNoLaterThanNowAndNoMoreThanASecondBefore) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const base::Instant now = base::Instant{} + std::chrono::hours(5);
  const std::chrono::nanoseconds wall = seconds(1'700'000'000);
  struct Case {
    const char* name;
    std::chrono::nanoseconds stamp;
    base::Instant expected;
  };
  const Case cases[] = {
      {"taken in just now", wall, now},
      {"waited 7 ms in the buffer", wall - milliseconds(7), now - milliseconds(7)},
      {"stamped after the wall clock was set back", wall + seconds(30), now},
      {"stamped before the wall clock was set forward", wall - seconds(3600), now - seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arrival_from_stamp(c.stamp, wall, now), c.expected);
  }
}

// A datagram that waited in the socket buffer arrives when the kernel took it, not when it was read:
// on loopback that is while its send is under way. Linux turns receive stamps on for the whole system
// lazily: while no other socket wants them, the first socket's request is carried out by a kernel
// worker a moment later, and a datagram that comes before that is stamped when it is read. The test
// therefore tries a few datagrams; a socket that never stamped at arrival fails every try.
TEST(UdpSocket, ADatagramArrivesWhenTheKernelTookItNotWhenItIsRead) {
  auto a = UdpSocket::bind("127.0.0.1");
  auto b = UdpSocket::bind("127.0.0.1");
  ASSERT_TRUE(a.ok() && b.ok());
  const base::Bytes hello{1, 2, 3};
  bool stamped_on_arrival = false;
  for (int attempt = 0; attempt < 20 && !stamped_on_arrival; ++attempt) {
    SCOPED_TRACE(attempt);
    const base::Instant before = base::monotonic_now();
    ASSERT_TRUE(b->send(b->local(), a->local(), hello).ok());
    const base::Instant after = base::monotonic_now();
    while (!a->readable()) std::this_thread::yield();  // on loopback it is there at once
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader comes late
    std::array<std::uint8_t, 2048> buffer{};
    auto got = a->receive(buffer);
    const base::Instant read = base::monotonic_now();
    ASSERT_TRUE(got.ok() && *got);
    ASSERT_TRUE((*got)->received_at.has_value());
    const base::Instant arrival = *(*got)->received_at;
    // The wall and monotonic clocks are read a moment apart: allow a millisecond each way.
    EXPECT_GE(arrival, before - std::chrono::milliseconds(1));
    EXPECT_LE(arrival, read);
    stamped_on_arrival = arrival <= after + std::chrono::milliseconds(1) && read - arrival >= std::chrono::milliseconds(19);
  }
  EXPECT_TRUE(stamped_on_arrival) << "every datagram was stamped when it was read, not when it arrived";
}

TEST(UdpSocket, ABatchReadsWhatWaitsUpToItsSlotsEachWithItsAddressesAndArrival) {
  auto a = UdpSocket::bind("127.0.0.1");
  auto b = UdpSocket::bind("127.0.0.1");
  ASSERT_TRUE(a.ok() && b.ok());
  for (std::uint8_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(b->send(b->local(), a->local(), base::Bytes(100 + i, i)).ok());
  }
  while (!a->readable()) std::this_thread::yield();
  ReceiveBatch batch(3);
  std::vector<base::Bytes> got;
  std::optional<base::Instant> previous;
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(a->receive_batch(batch).ok());
    EXPECT_EQ(batch.count(), call == 0 ? 3u : call == 1 ? 2u : 0u);
    for (std::size_t i = 0; i < batch.count(); ++i) {
      const ReceivedDatagram& d = batch.datagram(i);
      EXPECT_EQ(d.remote, b->local());
      EXPECT_EQ(d.local, a->local());
      ASSERT_TRUE(d.received_at.has_value());
      if (previous) EXPECT_GE(*d.received_at, *previous);  // in the order they came
      previous = d.received_at;
      got.emplace_back(batch.bytes(i).begin(), batch.bytes(i).end());
    }
  }
  ASSERT_EQ(got.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], base::Bytes(100 + i, i));
}

}  // namespace
}  // namespace transport

// ---- server-reflexive gathering through a STUN server on loopback

#include <poll.h>

#include <atomic>
#include <thread>

#include "base/thread.hpp"
#include "rtc/stun/message.hpp"
#include "transport_pair.hpp"

namespace transport {
namespace {

// A STUN server on 127.0.0.1 that answers every Binding request with a fixed mapped address, as a
// server behind a NAT would see this machine.
class StunResponder {
 public:
  StunResponder() : socket_(UdpSocket::bind("127.0.0.1").value()) {
    thread_ = base::spawn_named("stun-responder", [this](std::stop_token stop) { serve(stop); });
  }
  ~StunResponder() {
    thread_.request_stop();
    thread_.join();
  }
  // url() names the server by "localhost", which the system resolves from its hosts file.
  std::string url() const { return "stun:localhost:" + std::to_string(socket_.local().port()); }
  std::atomic<int> answered{0};

 private:
  void serve(std::stop_token stop) {
    std::array<std::uint8_t, 2048> buffer{};
    const auto mapped = rtc::stun::SocketAddress::parse("198.51.100.7:61000").value();
    while (!stop.stop_requested()) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      auto got = socket_.receive(buffer);
      if (!got.ok() || !*got) continue;
      auto request = rtc::stun::decode(base::ByteView(buffer.data(), (*got)->size));
      if (!request.ok() || request->message_class() != rtc::stun::MessageClass::Request) continue;
      socket_.send(socket_.local(), (*got)->remote, rtc::stun::binding_success_for(*request, mapped, std::nullopt))
          .ignore_error();  // a lost answer is the client's to retry
      ++answered;
    }
  }
  UdpSocket socket_;
  std::jthread thread_;
};

TransportConfig with_stun(std::vector<std::string> urls) {
  TransportConfig config = TransportConfig::loopback();
  config.candidate_filter = CandidateFilter::All;  // loopback-only skips server-reflexive gathering
  config.ice_server_urls = std::move(urls);
  return config;
}

TEST(StunGathering, ServerReflexiveCandidateJoinsTheHostOne) {
  StunResponder server;
  testing::TransportPair pair(with_stun({server.url()}), with_stun({}));
  pair.negotiate();
  ASSERT_TRUE(pair.wait_until([&] {
    for (const auto& c : testing::TransportPair::of<node::TransportEvent::LocalCandidate>(pair.controller_events)) {
      if (c.candidate.find("typ srflx") != std::string::npos) return true;
    }
    return false;
  }));
  const auto candidates = testing::TransportPair::of<node::TransportEvent::LocalCandidate>(pair.controller_events);
  EXPECT_NE(candidates.front().candidate.find("typ host"), std::string::npos);  // the host one came first
  bool srflx = false;
  for (const auto& c : candidates) {
    if (c.candidate.find("198.51.100.7 61000 typ srflx raddr 127.0.0.1") != std::string::npos) srflx = true;
  }
  EXPECT_TRUE(srflx);
  EXPECT_GE(server.answered.load(), 1);
  // The unusable srflx candidate costs nothing: the host pair connects.
  ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); }));
}

TEST(StunGathering, UnreachableServersNeverHoldUpTheSession) {
  // A closed port and a secure server this client does not speak.
  UdpSocket closed = UdpSocket::bind("127.0.0.1").value();
  const std::string dead = "stun:127.0.0.1:" + std::to_string(closed.local().port());
  closed.close();
  testing::TransportPair pair(with_stun({dead, "stuns:127.0.0.1:5349"}),
                              with_stun({dead}));
  pair.negotiate();
  ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); }));
  const auto candidates = testing::TransportPair::of<node::TransportEvent::LocalCandidate>(pair.controller_events);
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) EXPECT_EQ(c.candidate.find("srflx"), std::string::npos) << c.candidate;
}

}  // namespace
}  // namespace transport
