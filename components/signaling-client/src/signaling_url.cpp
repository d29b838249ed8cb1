#include "signaling_client/signaling_url.hpp"

#include "base/debug_text.hpp"

namespace node {

namespace {

// starts_with() compares ASCII letters without regard to case: a URL's scheme is case-insensitive.
bool starts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string endpoint_suffix(const RemoteSignalingConfig& config) {
  return config.path + "?device_id=" + config.device_id;
}

// parse_port() accepts decimal digits with one optional leading "+", at most 65535.
base::Result<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return base::invalid_input("ws url: empty port");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::invalid_input("ws url: port is not a number: " + std::string(text));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return base::invalid_input("ws url: port above 65535: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string signaling_ws_url(const RemoteSignalingConfig& config) {
  const std::string& base = config.base_url;
  std::string url;
  if (starts_with(base, "https://")) {
    url = "wss://" + base.substr(8);
  } else if (starts_with(base, "http://")) {
    url = "ws://" + base.substr(7);
  } else {
    // No scheme is guessed, and none but these two is taken: a plain ws:// would carry the bearer
    // token in clear. The empty URL is refused by parse_ws_url, so nothing is sent.
    return {};
  }
  return url + endpoint_suffix(config);
}

base::Status check_signaling_base_url(std::string_view base_url) {
  // A blank or a line break would end up in the request line and headers (and cut the URL short).
  for (const char c : base_url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return base::invalid_input("signaling base URL holds a blank or a control character: " + base::debug_quoted(base_url));
    }
  }
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!starts_with(base_url, scheme)) continue;
    const std::string_view rest = base_url.substr(scheme.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == ':') {
      return base::invalid_input("signaling base URL has no host: " + std::string(base_url));
    }
    // The link dials what parse_ws_url() makes of it: a URL it refuses would fail only at the first
    // connection, and every one after.
    auto endpoint = parse_ws_url(std::string(scheme == "https://" ? "wss://" : "ws://") + std::string(rest));
    if (!endpoint.ok()) {
      std::string why = endpoint.error().message;
      if (why.starts_with("ws url: ")) why.erase(0, 8);
      return base::invalid_input("signaling base URL " + std::string(base_url) + " is not usable: " + why);
    }
    if (endpoint->port == 0) return base::invalid_input("signaling base URL " + std::string(base_url) + " is not usable: port 0");
    return {};
  }
  return base::invalid_input("signaling base URL must begin with https:// or http:// (no scheme is assumed): " +
                             std::string(base_url));
}

std::string signaling_http_url(const RemoteSignalingConfig& config) {
  return config.base_url + endpoint_suffix(config);
}

base::Result<WsEndpoint> parse_ws_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::invalid_input("ws url: no scheme");
  const std::string_view scheme = url.substr(0, sep);
  WsEndpoint endpoint;
  if (scheme == "ws") {
    endpoint.tls = false;
  } else if (scheme == "wss") {
    endpoint.tls = true;
  } else {
    return base::invalid_input("ws url: unsupported scheme " + std::string(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  endpoint.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  endpoint.port = endpoint.tls ? 443 : 80;

  // An IPv6 literal is bracketed; its colons are not the port separator.
  std::string_view host = authority;
  std::string_view after_host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::invalid_input("ws url: unclosed ipv6 literal");
    host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host.front() != ':') {
      return base::invalid_input("ws url: text after ipv6 literal");
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      after_host = authority.substr(colon);
    }
  }
  if (!after_host.empty()) {
    ORV_ASSIGN_OR_RETURN(endpoint.port, parse_port(after_host.substr(1)));
  }
  if (host.empty()) return base::invalid_input("ws url: empty host");
  endpoint.host = std::string(host);
  return endpoint;
}

std::string host_header_value(const WsEndpoint& endpoint) {
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  const std::uint16_t scheme_default = endpoint.tls ? 443 : 80;
  if (endpoint.port != scheme_default) host += ":" + std::to_string(endpoint.port);
  return host;
}

}  // namespace node
