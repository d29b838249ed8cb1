/*
 * Converts candidate records of the peer connection to and from the ICE library's candidates, and
 * their enum values to and from text. The way in to the library fills one config and lets the
 * candidate type pick the factory, so a record without a usable type fails there. The way back
 * copies fields and cannot fail. The JSON form takes the first route and then lets the library
 * write the candidate line.
 */
#include "peerlink/ice_candidate.hpp"

#include "fmtp.hpp"

namespace peerlink {

namespace {

// Fallback for a value outside the enumerators, which a cast can produce: 9 gives "unknown(9)".
std::string unknown(unsigned v) { return "unknown(" + std::to_string(v) + ")"; }

}  // namespace

// The lower-case names are more than display text: to_ice_candidate() passes them to the library
// as the network.
std::string to_string(RTCIceProtocol protocol) {
  switch (protocol) {
    case RTCIceProtocol::Unspecified: return "Unspecified";
    case RTCIceProtocol::Udp: return "udp";
    case RTCIceProtocol::Tcp: return "tcp";
  }
  return unknown(static_cast<unsigned>(protocol));
}

// Matches without regard to ASCII case, so "UDP" gives Udp. Other text gives Unspecified and no
// error, so callers must check for it themselves.
RTCIceProtocol ice_protocol_from_str(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  if (lower == "udp") return RTCIceProtocol::Udp;
  if (lower == "tcp") return RTCIceProtocol::Tcp;
  return RTCIceProtocol::Unspecified;
}

std::string to_string(RTCIceCandidateType type) {
  switch (type) {
    case RTCIceCandidateType::Unspecified: return "Unspecified";
    case RTCIceCandidateType::Host: return "host";
    case RTCIceCandidateType::Srflx: return "srflx";
    case RTCIceCandidateType::Prflx: return "prflx";
    case RTCIceCandidateType::Relay: return "relay";
  }
  return unknown(static_cast<unsigned>(type));
}

std::string to_string(RTCIceTcpType type) {
  switch (type) {
    case RTCIceTcpType::Unspecified: return "Unspecified";
    case RTCIceTcpType::Active: return "active";
    case RTCIceTcpType::Passive: return "passive";
    case RTCIceTcpType::So: return "so";
  }
  return unknown(static_cast<unsigned>(type));
}

base::Result<rtc::ice::Candidate> RTCIceCandidate::to_ice_candidate() const {
  rtc::ice::CandidateConfig config;
  config.id = stats_id;
  config.network = to_string(protocol);
  config.address = address;
  config.port = port;
  config.component = component;
  config.foundation = foundation;
  config.priority = priority;
  switch (candidate_type) {
    case RTCIceCandidateType::Host:
      // Only a host candidate hands its tcp_type on. The cast needs both enumerations to keep the
      // same numeric values.
      config.tcp_type = static_cast<rtc::ice::TcpType>(tcp_type);
      return rtc::ice::make_host_candidate(config);
    case RTCIceCandidateType::Srflx:
      config.related_address = related_address;
      config.related_port = related_port;
      config.url = url;
      return rtc::ice::make_server_reflexive_candidate(config);
    case RTCIceCandidateType::Prflx:
      config.related_address = related_address;
      config.related_port = related_port;
      return rtc::ice::make_peer_reflexive_candidate(config);
    case RTCIceCandidateType::Relay:
      config.related_address = related_address;
      config.related_port = related_port;
      config.url = url;
      return rtc::ice::make_relay_candidate(config);
    case RTCIceCandidateType::Unspecified: break;
  }
  // Reached by Unspecified and by values outside the enumerators.
  return base::invalid_input("unknown candidate type");
}

RTCIceCandidate RTCIceCandidate::from_ice_candidate(const rtc::ice::Candidate& c) {
  RTCIceCandidate out;
  out.stats_id = c.id;
  out.foundation = c.foundation;
  out.priority = c.priority;
  out.address = c.address;
  // The address family is dropped here: Udp4 and Udp6 both become Udp, and only the address text
  // still tells them apart.
  switch (c.network_type) {
    case rtc::ice::NetworkType::Udp4:
    case rtc::ice::NetworkType::Udp6: out.protocol = ice_protocol_from_str("udp"); break;
    case rtc::ice::NetworkType::Tcp4:
    case rtc::ice::NetworkType::Tcp6: out.protocol = ice_protocol_from_str("tcp"); break;
    case rtc::ice::NetworkType::Unspecified: out.protocol = RTCIceProtocol::Unspecified; break;
  }
  out.port = c.port;
  // Converted by number, like tcp_type below, so reordering either enumeration would silently
  // change the type.
  out.candidate_type = static_cast<RTCIceCandidateType>(c.type);
  out.component = c.component;
  // Without a related address, both related fields keep the record's defaults.
  if (c.related) {
    out.related_address = c.related->address;
    out.related_port = c.related->port;
  }
  out.tcp_type = static_cast<RTCIceTcpType>(c.tcp_type);
  out.url = c.url;
  return out;
}

base::Result<RTCIceCandidateInit> RTCIceCandidate::to_json() const {
  ORV_ASSIGN_OR_RETURN(rtc::ice::Candidate ice, to_ice_candidate());
  RTCIceCandidateInit init;
  init.candidate = "candidate:" + ice.to_line();
  // The mid and line index are fixed values, not taken from the candidate.
  init.sdp_mid = std::string();
  init.sdp_mline_index = 0;
  return init;
}

}  // namespace peerlink
