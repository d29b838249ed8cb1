/*
 * Builds ICE candidates from a CandidateConfig and derives their priority, foundation and text
 * forms. make_base() checks the input and fills the common fields, the factory for the type then
 * adds a TCP type or a related address and URL, and finish() comes last because priority and
 * foundation are computed from those fields. The functions share no state, so they can be called
 * in any order.
 */
#include "rtc/ice/candidate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/random.hpp"

namespace rtc::ice {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// byte above 0x7F becomes where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool looks_ipv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

base::Result<NetworkType> network_for(std::string_view network, std::string_view address) {
  std::string n = lower(network);
  bool v6 = looks_ipv6(address);
  if (n == "udp") return v6 ? NetworkType::Udp6 : NetworkType::Udp4;
  if (n == "tcp") return v6 ? NetworkType::Tcp6 : NetworkType::Tcp4;
  return base::invalid_input("unknown network type");
}

base::Result<Candidate> make_base(const CandidateConfig& c, CandidateType type) {
  Candidate out;
  ORV_ASSIGN_OR_RETURN(out.network_type, network_for(c.network, c.address));
  if (c.address.empty()) return base::invalid_input("candidate address is empty");
  if (c.component == 0 || c.component > 256) return base::invalid_input("candidate component must be 1 to 256");
  out.type = type;
  out.id = c.id.empty() ? new_candidate_id() : c.id;
  out.address = c.address;
  out.port = c.port;
  out.component = c.component;
  return out;
}

// Call this only once tcp_type, related and url are set, since both computed values read them. A
// configured priority of 0 means "compute it", and a configured foundation is kept as it is.
base::Result<Candidate> finish(Candidate out, const CandidateConfig& c) {
  out.priority = c.priority != 0 ? c.priority : compute_priority(out.type, out.network_type, out.tcp_type, out.component);
  // A related address stands in for the base, so reflexive candidates with the same related
  // address, server and transport share a foundation even when their mapped addresses differ.
  std::string_view base = out.related ? std::string_view(out.related->address) : std::string_view(out.address);
  if (out.type == CandidateType::Host) base = out.address;
  out.foundation = !c.foundation.empty() ? c.foundation
                                         : compute_foundation(out.type, base, out.network_type, out.url.value_or(""));
  return out;
}

// Without a related address the candidate is refused if needs_related is set, otherwise its
// related field stays empty. When keeps_url is false the URL is dropped, and the foundation is
// hashed with an empty server.
base::Result<Candidate> make_related(const CandidateConfig& c, CandidateType type, const char* name,
                                     bool needs_related, bool keeps_url) {
  ORV_ASSIGN_OR_RETURN(Candidate out, make_base(c, type));
  if (c.related_address.empty()) {
    if (needs_related) return base::invalid_input(std::string("related address required for ") + name + " candidate");
  } else {
    out.related = RelatedAddress{c.related_address, c.related_port};
  }
  if (keeps_url) out.url = c.url;
  return finish(std::move(out), c);
}

}  // namespace

// to_line() writes these words after "typ" and read_candidate_type() reads them back, so a change
// here has to be made there too.
const char* to_string(CandidateType type) {
  switch (type) {
    case CandidateType::Unspecified: return "unspecified";
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "unknown";
}

const char* to_string(NetworkType type) {
  switch (type) {
    case NetworkType::Unspecified: return "unspecified";
    case NetworkType::Udp4: return "udp4";
    case NetworkType::Udp6: return "udp6";
    case NetworkType::Tcp4: return "tcp4";
    case NetworkType::Tcp6: return "tcp6";
  }
  return "unknown";
}

const char* to_string(TcpType type) {
  switch (type) {
    case TcpType::Unspecified: return "unspecified";
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
  }
  return "unknown";
}

// Comparing with to_string() keeps the two in step. Case is ignored, so "UDP4" gives Udp4, but
// plain "udp" names no family and gives nullopt.
std::optional<NetworkType> parse_network_type(std::string_view text) {
  std::string t = lower(text);
  for (auto type : {NetworkType::Udp4, NetworkType::Udp6, NetworkType::Tcp4, NetworkType::Tcp6}) {
    if (t == to_string(type)) return type;
  }
  return std::nullopt;
}

bool is_tcp(NetworkType type) { return type == NetworkType::Tcp4 || type == NetworkType::Tcp6; }

const char* network_name(NetworkType type) {
  if (is_tcp(type)) return "tcp";
  if (type == NetworkType::Udp4 || type == NetworkType::Udp6) return "udp";
  return "unspecified";
}

std::string Candidate::to_line() const {
  std::string out = foundation + ' ' + std::to_string(component) + ' ' + network_name(network_type) + ' ' +
                    std::to_string(priority) + ' ' + address + ' ' + std::to_string(port) + " typ " +
                    ice::to_string(type);
  if (tcp_type != TcpType::Unspecified) out += std::string(" tcptype ") + ice::to_string(tcp_type);
  if (related) out += " raddr " + related->address + " rport " + std::to_string(related->port);
  for (const auto& [key, value] : extensions) out += ' ' + key + ' ' + value;
  return out;
}

std::string Candidate::short_text() const {
  // The brackets keep the port apart from the colons of an IPv6 address: "udp6 host [::1]:5000".
  std::string host = looks_ipv6(address) ? "[" + address + "]" : address;
  return std::string(ice::to_string(network_type)) + ' ' + ice::to_string(type) + ' ' + host + ':' +
         std::to_string(port);
}

std::optional<stun::SocketAddress> Candidate::socket_address() const {
  auto a = stun::SocketAddress::from_ip_port(address, port);
  if (!a.ok()) return std::nullopt;
  return a.value();
}

// Addresses are compared as text, so two spellings of one IPv6 address count as different. Type
// and component play no part.
bool Candidate::same_transport_address(const Candidate& other) const {
  return network_type == other.network_type && address == other.address && port == other.port;
}

base::Result<Candidate> make_host_candidate(const CandidateConfig& config) {
  ORV_ASSIGN_OR_RETURN(Candidate out, make_base(config, CandidateType::Host));
  // Has to precede finish(), because compute_priority() reads the TCP type.
  out.tcp_type = config.tcp_type;
  return finish(std::move(out), config);
}

base::Result<Candidate> make_server_reflexive_candidate(const CandidateConfig& config) {
  return make_related(config, CandidateType::ServerReflexive, "srflx", true, true);
}

base::Result<Candidate> make_peer_reflexive_candidate(const CandidateConfig& config) {
  return make_related(config, CandidateType::PeerReflexive, "prflx", false, false);
}

base::Result<Candidate> make_relay_candidate(const CandidateConfig& config) {
  return make_related(config, CandidateType::Relay, "relay", true, true);
}

// The RFC 8445 recommended values. They fill the top byte of the priority, so a better type
// outranks whatever the lower bits hold.
std::uint32_t type_preference(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relay:
    case CandidateType::Unspecified: return 0;
  }
  return 0;
}

// Packs type preference (8 bits), local preference (16 bits) and 256 minus the component. UDP
// host, component 1: (126 << 24) + (65535 << 8) + 255 = 2130706431; component 2 gives one less.
std::uint32_t compute_priority(CandidateType type, NetworkType network, TcpType tcp_type, std::uint16_t component) {
  std::uint32_t local = 65535;
  if (is_tcp(network)) {
    // RFC 6544 section 4.2: (2^13) * direction preference + other preference.
    std::uint32_t direction = 0;
    bool host_like = type == CandidateType::Host || type == CandidateType::Relay;
    switch (tcp_type) {
      case TcpType::Active: direction = host_like ? 6 : 4; break;
      case TcpType::Passive: direction = host_like ? 4 : 2; break;
      case TcpType::SimultaneousOpen: direction = host_like ? 2 : 6; break;
      case TcpType::Unspecified: direction = 0; break;
    }
    // With 8191 filling the low 13 bits, an active TCP host gets (6 << 13) + 8191 = 57343. This
    // stays below the 65535 of UDP, so UDP ranks above TCP for the same type.
    local = (direction << 13) + 8191;
  }
  // Capping at 256 keeps the unsigned subtraction below from wrapping.
  std::uint32_t comp = std::min<std::uint32_t>(component, 256);
  return (type_preference(type) << 24) + (local << 8) + (256 - comp);
}

std::string compute_foundation(CandidateType type, std::string_view base_address, NetworkType network,
                               std::string_view server) {
  // FNV-1a over the four inputs; any stable hash serves, the value only groups candidates.
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::string_view part) {
    for (unsigned char c : part) h = (h ^ c) * 16777619u;
    // Ends each part with a separator byte, so that "ab" then "c" does not hash like "a" then
    // "bc".
    h = (h ^ 0xFF) * 16777619u;
  };
  mix(to_string(type));
  mix(base_address);
  mix(network_name(network));
  mix(server);
  // At most ten decimal digits, which fits the 32 ice-chars the line parser allows for a
  // foundation.
  return std::to_string(h);
}

std::string new_candidate_id() { return "candidate:" + base::random_letters(16); }

// Removes one prefix at most and matches it exactly, so "a=candidate:" stays as it is.
std::string_view strip_candidate_prefix(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

}  // namespace rtc::ice
