// What a WebRtcTransport is built from: its role and its configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netsim/link.hpp"

namespace transport {

// Controller: the viewing side; composes the offer and creates the data channels. Host: the sharing
// side; answers, sends the video track and runs the congestion controller when given a tuning.
enum class TransportRole : std::uint8_t { Controller = 0, Host = 1 };

const char* to_string(TransportRole role);  // "controller", "host"

// Bit rates of the host's congestion controller, bits per second; min <= initial <= max.
struct CongestionTuning {
  std::uint64_t initial_bps = 4'000'000;
  std::uint64_t min_bps = 300'000;
  std::uint64_t max_bps = 12'000'000;
};

// Impairment of the host's outgoing video packets, for experiments; nothing sets it by default.
struct LinkEmulationSettings {
  std::uint32_t loss_percent = 0;
  std::uint32_t delay_ms = 0;
  std::uint32_t rate_kbps = 0;  // 0: no rate limit
  bool drop_all = false;
};

// Which local addresses become ICE candidates.
enum class CandidateFilter : std::uint8_t {
  All = 0,           // every address of the bound interfaces, and server-reflexive ones
  LoopbackOnly = 1,  // only loopback host candidates (tests and single-machine runs)
};

struct TransportConfig {
  std::optional<CongestionTuning> tuning;
  // STUN servers only ("stun:host:port", "stuns:..."); TURN is refused.
  std::vector<std::string> ice_server_urls;
  std::optional<LinkEmulationSettings> link_emulation;
  // The UDP socket listens on all interfaces when true, on 127.0.0.1 when false ...
  bool bind_all_interfaces = true;
  // ... unless an IPv4 address is given here (the port is always chosen by the system).
  std::optional<std::string> bind_address;
  CandidateFilter candidate_filter = CandidateFilter::All;
  // Every datagram this transport sends crosses this emulated link before it reaches the socket (loss,
  // delay, jitter, a bottleneck, outages), so that tests and benchmarks run sessions over a bad network
  // on loopback. Configure both ends for both directions. The engine never sets it.
  std::optional<netsim::LinkConfig> emulated_link;

  // defaults(): the session engine's configuration: a tuning of 4 Mbit/s (0.3 .. 12), two public
  // STUN servers on port 19302, no emulation, all interfaces.
  static TransportConfig defaults();
  // loopback(): nothing beyond 127.0.0.1: no STUN servers, bound to loopback, loopback candidates
  // only, with the default tuning. For tests and for two peers on one machine.
  static TransportConfig loopback();
};

}  // namespace transport
