// STUN and TURN server URLs (RFC 7064, RFC 7065) as ICE server configuration names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rtc::ice {

enum class UrlScheme : std::uint8_t { Unspecified, Stun, Stuns, Turn, Turns };
enum class UrlTransport : std::uint8_t { Unspecified, Udp, Tcp };

const char* to_string(UrlScheme scheme);        // "stun", "stuns", "turn", "turns", "unspecified"
const char* to_string(UrlTransport transport);  // "udp", "tcp", "unspecified"

struct IceUrl {
  UrlScheme scheme = UrlScheme::Unspecified;
  std::string host;              // name or IP text, IPv6 without brackets
  std::uint16_t port = 0;        // 3478, or 5349 for stuns and turns, when the URL names none
  UrlTransport transport = UrlTransport::Unspecified;  // udp for stun and turn, tcp for stuns and turns
  std::string username;          // TURN only, copied from the server entry
  std::string password;          // TURN only; never printed by to_string()

  bool is_turn() const { return scheme == UrlScheme::Turn || scheme == UrlScheme::Turns; }
  bool is_secure() const { return scheme == UrlScheme::Stuns || scheme == UrlScheme::Turns; }
  // to_string() writes the URL back: "stun:host:3478", "turn:[::1]:3478?transport=tcp".
  std::string to_string() const;
};

// parse_ice_url() reads one URL; the scheme is compared without regard to case. Error texts name the
// fault, never credentials: "unknown scheme type", "missing host", "invalid port",
// "queries not supported in stun address", "invalid query", "invalid transport protocol type".
base::Result<IceUrl> parse_ice_url(std::string_view text);

// parse_server_urls() reads every URL of one ICE server entry in order. A parser error comes back as
// "url parse: " + its text at the first bad entry; a turn or turns URL needs a non-empty username and
// credential ("turn server credentials required"), which it then carries. STUN URLs ignore both.
base::Result<std::vector<IceUrl>> parse_server_urls(const std::vector<std::string>& urls,
                                                    std::string_view username, std::string_view credential);

// cut_stun_query() cuts a URL that is at least four characters long and begins with "stun"
// (case-sensitive: stun and stuns) at its first "?"; any other URL comes back unchanged.
std::string cut_stun_query(std::string_view url);

}  // namespace rtc::ice
