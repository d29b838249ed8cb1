#include "store/text_helpers.hpp"

#include "base/hex.hpp"
#include "jsonio/utf8.hpp"
#include "store/records.hpp"

namespace store {

std::string hex_encode(base::ByteView bytes) { return base::to_hex(bytes); }

std::string take_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) break;
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (keep) out.push_back(c);  // bytes of multi-byte characters are never ASCII letters or digits
  }
  return out;
}

std::string take_chars_lossy(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) utf8::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

std::string string_from_utf16(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
        ++i;
      } else {
        utf8::append(out, 0xFFFD);
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8::append(out, 0xFFFD);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

bool roster_entries_eq(const std::vector<RosterEntry>& a, const std::vector<RosterEntry>& b) { return a == b; }

}  // namespace store
