// Host candidates: which local addresses a peer connection offers for its socket. The interfaces
// come from getifaddrs; the choice is a pure function so that it can be tested with any table.
#pragma once

#include <string>
#include <vector>

#include "transport_webrtc/transport_config.hpp"

namespace transport {

struct InterfaceAddress {
  std::string name;
  std::string ip;  // IPv4 dotted quad
  bool up = false;
  bool loopback = false;
};

// local_interfaces() lists the IPv4 addresses of this machine's interfaces.
std::vector<InterfaceAddress> local_interfaces();

// host_candidate_ips() chooses the addresses to offer for a socket bound to `bind_ip`: that address
// alone when it is a specific one; for 0.0.0.0 every address of an interface that is up, loopback
// ones excluded (unless nothing else is up). With LoopbackOnly only loopback addresses are offered.
// Duplicates are removed, order kept.
std::vector<std::string> host_candidate_ips(const std::string& bind_ip, CandidateFilter filter,
                                            const std::vector<InterfaceAddress>& interfaces);

// host_candidate_line() is the "candidate:..." text of a UDP host candidate.
std::string host_candidate_line(const std::string& ip, std::uint16_t port);

}  // namespace transport
