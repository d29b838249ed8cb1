// Helpers shared by the wire tests: hexadecimal byte literals.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace protocol::testing {

// "01 FB 2C 01" -> bytes; spaces are ignored.
inline base::Bytes hex_bytes(std::string_view text) {
  base::Bytes out;
  int nibble = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline base::Bytes concat(base::Bytes a, std::string_view tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

}  // namespace protocol::testing
