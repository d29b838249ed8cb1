/*
 * Turns the text of a STUN or TURN server URL into an IceUrl and back again. parse_ice_url cuts
 * the text at the first ':' and then at the first '?', and hands the scheme, the host with its
 * port, and the query to one small reader each; the first reader that fails ends the parse with
 * its error. The pieces are views into the caller's text until the host is copied into the result.
 * parse_server_urls runs this over a list and adds the credentials that TURN entries need.
 */
#include "rtc/ice/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace rtc::ice {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An empty host passes, since all_of is true for an empty range; parse_ice_url rejects it after
// the split.
bool valid_reg_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
  });
}

base::Result<UrlScheme> read_scheme(std::string_view text) {
  const std::string scheme = lower(text);
  if (scheme == "stun") return UrlScheme::Stun;
  if (scheme == "stuns") return UrlScheme::Stuns;
  if (scheme == "turn") return UrlScheme::Turn;
  if (scheme == "turns") return UrlScheme::Turns;
  return base::invalid_input("unknown scheme type");
}

// The host and the port's text (empty when none is given) of the part after the scheme.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "[<IPv6 address>]" with an optional ":<port>".
base::Result<HostPort> read_bracketed_host_port(std::string_view rest) {
  auto close = rest.find(']');
  // close == 1 is "[]". For "[2001:db8::1]:3478" close is 12, so the host is the 11 characters
  // from index 1 and ":3478" is left for the port.
  if (close == std::string_view::npos || close == 1) return base::invalid_input("missing host");
  HostPort out{rest.substr(1, close - 1), {}};
  std::string_view after = rest.substr(close + 1);
  if (!after.empty()) {
    if (after.front() != ':') return base::invalid_input("invalid port");
    out.port = after.substr(1);
    if (out.port.empty()) return base::invalid_input("invalid port");
  }
  const auto address_char = [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; };
  if (!std::all_of(out.host.begin(), out.host.end(), address_char)) return base::invalid_input("missing host");
  return out;
}

base::Result<HostPort> read_host_port(std::string_view rest) {
  if (rest.starts_with('[')) return read_bracketed_host_port(rest);
  // Without a colon rfind gives npos, and substr(0, npos) then takes the whole text as the host.
  auto pc = rest.rfind(':');
  HostPort out{rest.substr(0, pc), {}};
  if (pc != std::string_view::npos) {
    out.port = rest.substr(pc + 1);
    if (out.port.empty()) return base::invalid_input("invalid port");
  }
  // A colon left in the host means an IPv6 address without brackets: "::1" splits into host ":"
  // and port "1" and is refused here.
  if (out.host.find(':') != std::string_view::npos || !valid_reg_name(out.host)) {
    return base::invalid_input("missing host");
  }
  return out;
}

base::Result<std::uint16_t> read_port(std::string_view text, std::uint16_t default_port) {
  if (text.empty()) return default_port;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so "3478x" is caught by the end
  // check. 70000 fits an unsigned and is caught by the range check; larger overflows set ec.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return base::invalid_input("invalid port");
  }
  return static_cast<std::uint16_t>(port);
}

// The query of a TURN URL, when it has one, is "transport=udp" or "transport=tcp".
base::Result<UrlTransport> read_transport(std::optional<std::string_view> query, UrlTransport default_transport) {
  // No query and an empty one differ: "turn:host" takes the default, while "turn:host?" has an
  // empty query and fails the key check below.
  if (!query) return default_transport;
  constexpr std::string_view kKey = "transport=";
  if (!query->starts_with(kKey)) return base::invalid_input("invalid query");
  const std::string value = lower(query->substr(kKey.size()));
  if (value == "udp") return UrlTransport::Udp;
  if (value == "tcp") return UrlTransport::Tcp;
  return base::invalid_input("invalid transport protocol type");
}

}  // namespace

const char* to_string(UrlScheme scheme) {
  switch (scheme) {
    case UrlScheme::Unspecified: return "unspecified";
    case UrlScheme::Stun: return "stun";
    case UrlScheme::Stuns: return "stuns";
    case UrlScheme::Turn: return "turn";
    case UrlScheme::Turns: return "turns";
  }
  return "unknown";
}

const char* to_string(UrlTransport transport) {
  switch (transport) {
    case UrlTransport::Unspecified: return "unspecified";
    case UrlTransport::Udp: return "udp";
    case UrlTransport::Tcp: return "tcp";
  }
  return "unknown";
}

// Brackets go back around a host with a colon so that the result parses again. The port is written
// even when it came from the default: "stun:host" becomes "stun:host:3478".
std::string IceUrl::to_string() const {
  std::string out = ice::to_string(scheme);
  out += ':';
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out += ':' + std::to_string(port);
  if (is_turn()) out += std::string("?transport=") + ice::to_string(transport);
  return out;
}

base::Result<IceUrl> parse_ice_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return base::invalid_input("unknown scheme type");
  IceUrl url;
  // The scheme comes first because the query rule and the default port and transport below depend
  // on it.
  ORV_ASSIGN_OR_RETURN(url.scheme, read_scheme(text.substr(0, colon)));

  std::string_view rest = text.substr(colon + 1);
  std::optional<std::string_view> query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!url.is_turn()) return base::invalid_input("queries not supported in stun address");
  }
  if (rest.starts_with("//")) return base::invalid_input("missing host");
  ORV_ASSIGN_OR_RETURN(const HostPort where, read_host_port(rest));
  if (where.host.empty()) return base::invalid_input("missing host");
  url.host = std::string(where.host);
  ORV_ASSIGN_OR_RETURN(url.port, read_port(where.port, url.is_secure() ? 5349 : 3478));
  ORV_ASSIGN_OR_RETURN(url.transport, read_transport(query, url.is_secure() ? UrlTransport::Tcp : UrlTransport::Udp));
  return url;
}

// One bad URL fails the whole list. Empty credentials are an error only once a TURN URL is
// reached, so a list of STUN URLs needs none.
base::Result<std::vector<IceUrl>> parse_server_urls(const std::vector<std::string>& urls,
                                                    std::string_view username, std::string_view credential) {
  std::vector<IceUrl> out;
  out.reserve(urls.size());
  for (const auto& text : urls) {
    auto parsed = parse_ice_url(text);
    if (!parsed.ok()) return base::invalid_input("url parse: " + parsed.error().message);
    IceUrl url = std::move(parsed).value();
    if (url.is_turn()) {
      if (username.empty() || credential.empty()) return base::invalid_input("turn server credentials required");
      url.username = std::string(username);
      url.password = std::string(credential);
    }
    out.push_back(std::move(url));
  }
  return out;
}

// The prefix also matches "stuns". parse_ice_url refuses a query on such URLs, so cutting it first
// lets them parse; TURN URLs keep theirs, which carries the transport. The match is
// case-sensitive.
std::string cut_stun_query(std::string_view url) {
  if (url.size() >= 4 && url.starts_with("stun")) {
    if (auto q = url.find('?'); q != std::string_view::npos) return std::string(url.substr(0, q));
  }
  return std::string(url);
}

}  // namespace rtc::ice
