// HMAC-SHA1 for MESSAGE-INTEGRITY; the one file of this component that reaches OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"

namespace rtc::stun::detail {

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, base::ByteView data);

// constant_time_equal() compares two 20-byte digests without an early exit.
bool constant_time_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace rtc::stun::detail
