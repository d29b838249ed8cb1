// Lower-case hexadecimal text of bytes, and back.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace base {

// to_hex() writes two lower-case digits per byte.
std::string to_hex(ByteView bytes);

// from_hex() reads an even number of hexadecimal digits (either case).
Result<Bytes> from_hex(std::string_view text);

// is_hex_digit() accepts 0-9, a-f and A-F.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace base
