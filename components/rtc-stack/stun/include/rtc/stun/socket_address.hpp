// An IPv4 or IPv6 address with a UDP port, as STUN and ICE carry it on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rtc::stun {

enum class AddressFamily : std::uint8_t { V4 = 1, V6 = 2 };

const char* to_string(AddressFamily family);

class SocketAddress {
 public:
  SocketAddress() = default;  // 0.0.0.0:0

  // from_ip_port() reads an IPv4 dotted quad or an IPv6 text (no brackets, no zone) and a port.
  // Fails with "not an IP address" for anything else (host names included).
  static base::Result<SocketAddress> from_ip_port(std::string_view ip, std::uint16_t port);

  // parse() reads "a.b.c.d:port" or "[v6]:port".
  static base::Result<SocketAddress> parse(std::string_view text);

  // from_bytes() takes 4 or 16 network-order address bytes.
  static SocketAddress from_bytes(AddressFamily family, const std::uint8_t* bytes, std::uint16_t port);

  AddressFamily family() const { return family_; }
  std::uint16_t port() const { return port_; }
  // bytes() holds the address in network order; only the first 4 are used for IPv4.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::size_t byte_length() const { return family_ == AddressFamily::V4 ? 4 : 16; }

  std::string ip_string() const;  // "192.0.2.1", "2001:db8::1"
  std::string to_string() const;  // "192.0.2.1:3478", "[2001:db8::1]:3478"

  bool is_loopback() const;

  bool operator==(const SocketAddress&) const = default;

 private:
  AddressFamily family_ = AddressFamily::V4;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
};

}  // namespace rtc::stun

template <>
struct std::hash<rtc::stun::SocketAddress> {
  std::size_t operator()(const rtc::stun::SocketAddress& a) const noexcept {
    std::size_t h = static_cast<std::size_t>(a.family()) * 1000003u ^ a.port();
    for (auto b : a.bytes()) h = h * 131 + b;
    return h;
  }
};
