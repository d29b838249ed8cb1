// ICE candidates as the peer connection exchanges them: the RTCIceCandidate record and its
// conversions to and from the ICE agent's candidate, the RTCIceCandidateInit form that travels through
// signaling, the ICE parameters and the selected pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rtc/ice/candidate.hpp"

namespace peerlink {

enum class RTCIceProtocol : std::uint8_t { Unspecified = 0, Udp = 1, Tcp = 2 };
// "Unspecified", "udp", "tcp".
std::string to_string(RTCIceProtocol protocol);
// ice_protocol_from_str() compares with "udp" and "tcp" ignoring letter case; anything else (also
// "udp " with a space) is Unspecified. Never an error.
RTCIceProtocol ice_protocol_from_str(std::string_view text);

enum class RTCIceCandidateType : std::uint8_t { Unspecified = 0, Host = 1, Srflx = 2, Prflx = 3, Relay = 4 };
// "Unspecified", "host", "srflx", "prflx", "relay".
std::string to_string(RTCIceCandidateType type);

enum class RTCIceTcpType : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, So = 3 };
// "Unspecified", "active", "passive", "so".
std::string to_string(RTCIceTcpType type);

// The exchange form. `candidate` is "candidate:" followed by the candidate line.
struct RTCIceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;  // on a gathered candidate: the server it came from
  bool operator==(const RTCIceCandidateInit&) const = default;
};

struct RTCIceCandidate {
  std::string stats_id;  // the agent's id of the candidate; key of its statistics
  std::string foundation;
  std::uint32_t priority = 0;
  std::string address;
  RTCIceProtocol protocol = RTCIceProtocol::Unspecified;
  std::uint16_t port = 0;
  RTCIceCandidateType candidate_type = RTCIceCandidateType::Unspecified;
  std::uint16_t component = 1;
  std::string related_address;  // empty when none
  std::uint16_t related_port = 0;
  RTCIceTcpType tcp_type = RTCIceTcpType::Unspecified;
  std::optional<std::string> url;
  bool operator==(const RTCIceCandidate&) const = default;

  // to_ice_candidate() builds the agent's candidate with the constructor of its type; type
  // Unspecified fails with "unknown candidate type", the constructors' errors come back unchanged.
  base::Result<rtc::ice::Candidate> to_ice_candidate() const;
  // from_ice_candidate() copies an agent candidate; never fails.
  static RTCIceCandidate from_ice_candidate(const rtc::ice::Candidate& candidate);
  // to_json() is the init form: "candidate:" + the candidate line, sdp_mid "" and sdp_mline_index 0
  // present, username fragment and url absent.
  base::Result<RTCIceCandidateInit> to_json() const;
};

struct RTCIceParameters {
  std::string username_fragment;
  std::string password;
  bool ice_lite = false;
  bool operator==(const RTCIceParameters&) const = default;
};

struct RTCIceCandidatePair {
  RTCIceCandidate local;
  RTCIceCandidate remote;
};

}  // namespace peerlink
