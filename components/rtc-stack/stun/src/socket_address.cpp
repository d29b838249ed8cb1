/*
 * Converts socket addresses between text, raw bytes and the SocketAddress object. parse() splits
 * off the port and leaves the address to from_ip_port(), which relies on inet_pton. The bytes are
 * held in network order, as inet_pton and inet_ntop use them, so no swapping is needed. For IPv4
 * the last 12 bytes stay zero, which matters because equality and hashing cover all 16.
 */
#include "rtc/stun/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace rtc::stun {

const char* to_string(AddressFamily family) {
  switch (family) {
    case AddressFamily::V4: return "ipv4";
    case AddressFamily::V6: return "ipv6";
  }
  return "unknown";
}

base::Result<SocketAddress> SocketAddress::from_ip_port(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminated string; an address text is never longer than 45 characters.
  if (ip.empty() || ip.size() > 45) return base::invalid_input("not an IP address");
  char text[64];
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = '\0';
  SocketAddress out;
  out.port_ = port;
  // IPv4 is tried first, and the text's own form decides the family.
  if (inet_pton(AF_INET, text, out.bytes_.data()) == 1) {
    out.family_ = AddressFamily::V4;
    return out;
  }
  if (inet_pton(AF_INET6, text, out.bytes_.data()) == 1) {
    out.family_ = AddressFamily::V6;
    return out;
  }
  return base::invalid_input("not an IP address");
}

base::Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The second test keeps text[close + 1] in range when the bracket ends the text.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::invalid_input("address needs the form [ip]:port");
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::invalid_input("address needs the form ip:port");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing must consume the whole text, so "80x" fails. The range is checked before the cast,
  // which would otherwise turn 65536 into 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return base::invalid_input("invalid port");
  }
  return from_ip_port(host, static_cast<std::uint16_t>(port));
}

SocketAddress SocketAddress::from_bytes(AddressFamily family, const std::uint8_t* bytes, std::uint16_t port) {
  SocketAddress out;
  out.family_ = family;
  out.port_ = port;
  // Reads just 4 bytes for IPv4, so the caller's buffer may be that short.
  std::memcpy(out.bytes_.data(), bytes, family == AddressFamily::V4 ? 4 : 16);
  return out;
}

std::string SocketAddress::ip_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family_ == AddressFamily::V4 ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  return text;
}

std::string SocketAddress::to_string() const {
  // The brackets separate the address's own colons from the one before the port, in the form
  // parse() reads.
  if (family_ == AddressFamily::V6) return "[" + ip_string() + "]:" + std::to_string(port_);
  return ip_string() + ":" + std::to_string(port_);
}

bool SocketAddress::is_loopback() const {
  if (family_ == AddressFamily::V4) return bytes_[0] == 127;
  static const std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoop;
}

}  // namespace rtc::stun
