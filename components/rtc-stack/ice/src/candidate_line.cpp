// The RFC 8839 section 5.1 candidate-attribute reader.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <span>

#include "rtc/ice/candidate.hpp"

namespace rtc::ice {
namespace {

// The views point into the caller's text, which must outlive them. A run of spaces or tabs acts as
// one separator.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    // Trailing blanks leave start equal to i at the end of the text; the test keeps that from
    // adding an empty field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Parses into 64 bits and checks the maximum before narrowing, so port "65536" fails instead of
// turning into 0. Signs, trailing characters as in "80x" and empty text fail too, and out is
// written only on success.
template <class T>
bool read_number(std::string_view text, T& out, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max) return false;
  out = static_cast<T>(value);
  return true;
}

// Used for the transport alone, so "UDP" is accepted while "typ", the candidate types and the
// extension keys must be in lower case.
bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Empty text passes; the caller hands in fields from split_fields(), which are not empty.
bool is_ice_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

base::Result<CandidateType> read_candidate_type(std::string_view text) {
  if (text == "host") return CandidateType::Host;
  if (text == "srflx") return CandidateType::ServerReflexive;
  if (text == "prflx") return CandidateType::PeerReflexive;
  if (text == "relay") return CandidateType::Relay;
  return base::invalid_input("candidate: unknown candidate type");
}

base::Result<TcpType> read_tcp_type(std::string_view text) {
  if (text == "active") return TcpType::Active;
  if (text == "passive") return TcpType::Passive;
  if (text == "so") return TcpType::SimultaneousOpen;
  return base::invalid_input("candidate: invalid tcptype");
}

// The key-value pairs after the candidate type: the related address and port, the TCP type, and
// any other extension as it is written.
base::Status read_extensions(std::span<const std::string_view> fields, Candidate& c) {
  std::optional<std::string> raddr;
  std::uint16_t rport = 0;
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    // Catches an odd number of fields, where the last key has no value to read.
    if (i + 1 >= fields.size()) return base::invalid_input("candidate: extension without value");
    std::string_view key = fields[i];
    std::string_view value = fields[i + 1];
    if (key == "raddr") {
      raddr = std::string(value);
    } else if (key == "rport") {
      if (!read_number(value, rport, 65535)) return base::invalid_input("candidate: invalid rport");
    } else if (key == "tcptype") {
      ORV_ASSIGN_OR_RETURN(c.tcp_type, read_tcp_type(value));
    } else {
      c.extensions.emplace_back(std::string(key), std::string(value));
    }
  }
  // Set after the loop so that raddr and rport may come in either order. A raddr without rport
  // gets port 0, an rport without raddr is dropped, and for a repeated key the last value wins.
  if (raddr) c.related = RelatedAddress{*raddr, rport};
  return {};
}

}  // namespace

// Reads eight fixed fields by position: foundation, component, transport, priority, address, port,
// "typ" and the type. Whatever follows is taken as key-value pairs, and the first field that does
// not fit ends the parse with an error.
base::Result<Candidate> parse_candidate_line(std::string_view text) {
  text = strip_candidate_prefix(text);
  auto f = split_fields(text);
  if (f.empty()) return base::invalid_input("candidate: empty");
  // Guards the indexing up to f[7] and the subspan(8) further down, which is empty for exactly
  // eight fields.
  if (f.size() < 8) return base::invalid_input("candidate: too few fields");

  Candidate c;
  if (f[0].size() > 32 || !is_ice_chars(f[0])) return base::invalid_input("candidate: invalid foundation");
  c.foundation = std::string(f[0]);
  // read_number() has only an upper bound, so component 0 needs its own test.
  if (!read_number(f[1], c.component, 256) || c.component == 0) return base::invalid_input("candidate: invalid component");
  bool tcp = false;
  if (equals_nocase(f[2], "tcp")) tcp = true;
  else if (!equals_nocase(f[2], "udp")) return base::invalid_input("candidate: unknown transport");
  if (!read_number(f[3], c.priority, 0xFFFFFFFFull)) return base::invalid_input("candidate: invalid priority");
  // The address is stored unchecked: a host name passes here and is classed as IPv4, since it has
  // no colon.
  c.address = std::string(f[4]);
  bool v6 = c.address.find(':') != std::string::npos;
  c.network_type = tcp ? (v6 ? NetworkType::Tcp6 : NetworkType::Tcp4) : (v6 ? NetworkType::Udp6 : NetworkType::Udp4);
  if (!read_number(f[5], c.port, 65535)) return base::invalid_input("candidate: invalid port");
  if (f[6] != "typ") return base::invalid_input("candidate: expected typ");
  ORV_ASSIGN_OR_RETURN(c.type, read_candidate_type(f[7]));
  ORV_TRY(read_extensions(std::span(f).subspan(8), c));
  // The id is made up locally and does not come from the line.
  c.id = new_candidate_id();
  return c;
}

}  // namespace rtc::ice
