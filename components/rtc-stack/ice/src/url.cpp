#include "rtc/ice/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace rtc::ice {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_reg_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
  });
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
  std::string scheme = lower(text.substr(0, colon));
  IceUrl url;
  if (scheme == "stun") url.scheme = UrlScheme::Stun;
  else if (scheme == "stuns") url.scheme = UrlScheme::Stuns;
  else if (scheme == "turn") url.scheme = UrlScheme::Turn;
  else if (scheme == "turns") url.scheme = UrlScheme::Turns;
  else return base::invalid_input("unknown scheme type");

  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!url.is_turn()) return base::invalid_input("queries not supported in stun address");
  }
  if (rest.starts_with("//")) return base::invalid_input("missing host");

  std::string_view host;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return base::invalid_input("missing host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::invalid_input("invalid port");
      port_text = after.substr(1);
      if (port_text.empty()) return base::invalid_input("invalid port");
    }
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; })) {
      return base::invalid_input("missing host");
    }
  } else {
    auto pc = rest.rfind(':');
    host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return base::invalid_input("invalid port");
    }
    if (host.find(':') != std::string_view::npos || !valid_reg_name(host)) return base::invalid_input("missing host");
  }
  if (host.empty()) return base::invalid_input("missing host");
  url.host = std::string(host);

  url.port = url.is_secure() ? 5349 : 3478;
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return base::invalid_input("invalid port");
    }
    url.port = static_cast<std::uint16_t>(port);
  }

  url.transport = url.is_secure() ? UrlTransport::Tcp : UrlTransport::Udp;
  if (!query.empty() || text.find('?') != std::string_view::npos) {
    constexpr std::string_view kKey = "transport=";
    if (!query.starts_with(kKey)) return base::invalid_input("invalid query");
    std::string value = lower(query.substr(kKey.size()));
    if (value == "udp") url.transport = UrlTransport::Udp;
    else if (value == "tcp") url.transport = UrlTransport::Tcp;
    else return base::invalid_input("invalid transport protocol type");
  }
  return url;
}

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

std::string cut_stun_query(std::string_view url) {
  if (url.size() >= 4 && url.starts_with("stun")) {
    if (auto q = url.find('?'); q != std::string_view::npos) return std::string(url.substr(0, q));
  }
  return std::string(url);
}

}  // namespace rtc::ice
