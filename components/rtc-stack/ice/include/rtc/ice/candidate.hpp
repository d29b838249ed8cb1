// ICE candidates (RFC 8445 section 5.1, RFC 8839 section 5.1, RFC 6544 for TCP): the record, the
// per-type constructors that fill in foundation, priority and id, and the candidate line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "rtc/stun/socket_address.hpp"

namespace rtc::ice {

enum class CandidateType : std::uint8_t { Unspecified, Host, ServerReflexive, PeerReflexive, Relay };
enum class NetworkType : std::uint8_t { Unspecified, Udp4, Udp6, Tcp4, Tcp6 };
enum class TcpType : std::uint8_t { Unspecified, Active, Passive, SimultaneousOpen };

// Texts as the candidate line spells them: "host", "srflx", "prflx", "relay"; "active", "passive",
// "so"; network types "udp4", "udp6", "tcp4", "tcp6". Unset values read "unspecified".
const char* to_string(CandidateType type);
const char* to_string(NetworkType type);
const char* to_string(TcpType type);

// parse_network_type() reads "udp4", "udp6", "tcp4" or "tcp6" (any letter case), the texts of the
// candidate network type settings; anything else gives nothing.
std::optional<NetworkType> parse_network_type(std::string_view text);

bool is_tcp(NetworkType type);
// network_name() is "udp" or "tcp" (what the candidate line's transport field carries).
const char* network_name(NetworkType type);

struct RelatedAddress {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const RelatedAddress&) const = default;
};

struct Candidate {
  std::string id;           // this agent's identifier of the candidate; key of its statistics
  std::string foundation;
  std::uint16_t component = 1;
  NetworkType network_type = NetworkType::Unspecified;
  std::uint32_t priority = 0;
  std::string address;      // IP text or host name
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Unspecified;
  TcpType tcp_type = TcpType::Unspecified;
  std::optional<RelatedAddress> related;
  std::optional<std::string> url;  // the STUN or TURN server of an srflx or relay candidate
  // Extension attributes after the known fields ("generation 0", "network-id 1"), kept in order.
  std::vector<std::pair<std::string, std::string>> extensions;

  // to_line() is the RFC 8839 candidate-attribute value without "candidate:": foundation, component,
  // transport, priority, address, port, "typ", type, then " tcptype " and the TCP type when set, then
  // " raddr " / " rport " when a related address is set, then the extensions.
  std::string to_line() const;
  // short_text() is "udp4 host 192.0.2.1:5000", for logs.
  std::string short_text() const;
  // socket_address() is the address and port when the address is an IP literal.
  std::optional<stun::SocketAddress> socket_address() const;
  // same_transport_address() compares network type, address and port.
  bool same_transport_address(const Candidate& other) const;
};

// The fields a constructor takes. `network` is "udp" or "tcp" in any letter case (the type of IP is
// taken from the address: an IPv6 literal gives udp6/tcp6, anything else udp4/tcp4). Empty `id`,
// empty `foundation` and `priority` 0 are filled in.
struct CandidateConfig {
  std::string id;
  std::string network = "udp";
  std::string address;
  std::uint16_t port = 0;
  std::uint16_t component = 1;
  std::uint32_t priority = 0;
  std::string foundation;
  TcpType tcp_type = TcpType::Unspecified;  // host candidates only
  std::string related_address;              // srflx, prflx, relay
  std::uint16_t related_port = 0;
  std::optional<std::string> url;           // srflx, relay
};

// Constructors. Errors: "unknown network type", "candidate address is empty",
// "candidate component must be 1 to 256", "related address required for srflx candidate" (and relay).
base::Result<Candidate> make_host_candidate(const CandidateConfig& config);
base::Result<Candidate> make_server_reflexive_candidate(const CandidateConfig& config);
base::Result<Candidate> make_peer_reflexive_candidate(const CandidateConfig& config);
base::Result<Candidate> make_relay_candidate(const CandidateConfig& config);

// type_preference() is RFC 8445 section 5.1.2.2's recommendation: host 126, prflx 110, srflx 100,
// relay 0.
std::uint32_t type_preference(CandidateType type);
// compute_priority() is (2^24)*type preference + (2^8)*local preference + (256 - component); UDP uses
// local preference 65535, TCP the RFC 6544 section 4.2 direction preferences.
std::uint32_t compute_priority(CandidateType type, NetworkType network, TcpType tcp_type, std::uint16_t component);
// compute_foundation() is the same for candidates of one type, base address, server and transport
// (RFC 8445 section 5.1.1.3).
std::string compute_foundation(CandidateType type, std::string_view base_address, NetworkType network,
                               std::string_view server);
// new_candidate_id() is "candidate:" followed by 16 random letters.
std::string new_candidate_id();

// strip_candidate_prefix() drops a leading "candidate:" (exactly those ten characters) when present.
std::string_view strip_candidate_prefix(std::string_view text);

// parse_candidate_line() reads a candidate line with or without "candidate:". Errors name the field,
// never its value: "candidate: too few fields", "candidate: invalid component",
// "candidate: unknown transport", "candidate: invalid priority", "candidate: invalid port",
// "candidate: expected typ", "candidate: unknown candidate type", "candidate: invalid tcptype",
// "candidate: invalid rport", "candidate: extension without value", "candidate: empty" (for an empty
// remainder, which callers treat as the end-of-candidates mark before they get here).
base::Result<Candidate> parse_candidate_line(std::string_view text);

}  // namespace rtc::ice
