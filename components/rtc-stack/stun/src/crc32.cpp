/*
 * Computes the reflected CRC-32 one byte at a time from a table built at compile time. The
 * register starts as all ones and is inverted at the end, so empty input gives 0.
 */
#include "crc32.hpp"

#include <array>

namespace rtc::stun::detail {
namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::uint32_t crc32(base::ByteView data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace rtc::stun::detail
