// Test helper: bytes from hexadecimal text with spaces between groups.
#pragma once

#include <string>
#include <string_view>

#include "base/hex.hpp"

inline base::Bytes hex_bytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  return base::from_hex(digits).value();
}
