// SrflxGatherer: server-reflexive candidate gathering through the configured STUN servers, sans-IO.
//
// It asks every stun server once, through a STUN Binding client, for the address it sees the local
// socket at, and makes each answer a server-reflexive candidate (none when the address is the local
// one). Servers of any other kind are skipped: stuns needs a TLS client, and relay servers were
// refused when the configuration was checked. A server that cannot be resolved or never answers only
// fails, which ends gathering a little later and never holds up the candidates already gathered; once
// every server answered or failed, one Complete event ends gathering.
//
// It never resolves a name, reads a clock or touches a socket. The owner resolves each Lookup it polls
// (the system's resolver blocks, so off its loop) and hands the answer to resolved(); it offers every
// received datagram to handle_receive() first, which takes only the answers to its own requests; and
// it sends what poll_transmit() gives. Drain rule: after start(), resolved(), handle_receive() and
// handle_timeout(), take poll_lookup(), poll_transmit() and poll_event() until all three give nothing,
// then arm a timer for poll_timeout(). One thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/stun/binding_client.hpp"
#include "rtc/stun/socket_address.hpp"

namespace rtc::ice {

// A server name to resolve to its first IPv4 address.
struct SrflxLookup {
  std::uint64_t id = 0;  // for resolved()
  std::string host;
  std::uint16_t port = 0;
};

struct SrflxCandidate {
  Candidate candidate;  // its url names the server that saw it
};
// One server gave nothing: "stun <url>: <why>".
struct SrflxFailure {
  std::string message;
};
// Every server answered or failed: gathering is over (also at once, with no stun server).
struct SrflxComplete {};

using SrflxEvent = std::variant<SrflxCandidate, SrflxFailure, SrflxComplete>;

class SrflxGatherer {
 public:
  explicit SrflxGatherer(stun::BindingClientConfig config = {}) : client_(config) {}

  // start() begins gathering once; later calls do nothing. Requests leave from `local`. A server
  // named by an IP address is asked at once, one named by a host name after its Lookup is resolved.
  void start(base::Instant now, const std::vector<std::string>& urls, const stun::SocketAddress& local);
  bool started() const { return started_; }

  std::optional<SrflxLookup> poll_lookup();
  // resolved() takes a Lookup's answer; nothing, or an address that is not IPv4, fails that server.
  // An unknown id is ignored.
  void resolved(base::Instant now, std::uint64_t lookup_id, std::optional<stun::SocketAddress> server);

  // handle_receive() takes a datagram; true when it was the answer to one of the requests (consumed).
  bool handle_receive(base::Instant now, const stun::SocketAddress& local, const stun::SocketAddress& remote,
                      base::ByteView data);
  void handle_timeout(base::Instant now);

  std::optional<stun::BindingTransmit> poll_transmit();
  std::optional<SrflxEvent> poll_event();
  std::optional<base::Instant> poll_timeout() const { return client_.poll_timeout(); }

 private:
  void ask(base::Instant now, const std::string& url, const stun::SocketAddress& server);
  void take_results();
  void finished_one();

  stun::BindingClient client_;
  bool started_ = false;
  stun::SocketAddress local_;
  std::size_t outstanding_ = 0;                   // servers that have not answered or failed
  std::uint64_t next_lookup_ = 1;
  std::deque<SrflxLookup> lookups_;               // for the owner to resolve
  std::map<std::uint64_t, std::string> resolving_;  // lookup id -> server URL
  std::map<std::uint64_t, std::string> asking_;     // binding request id -> server URL
  std::deque<SrflxEvent> events_;
};

}  // namespace rtc::ice
