/*
 * Small text helpers that encode bytes as hex, cut text to a length and compare roster lists.
 */
#include "store/text_helpers.hpp"

#include "base/hex.hpp"
#include "jsonio/utf8.hpp"
#include "store/records.hpp"

namespace store {

std::string hex_encode(base::ByteView bytes) { return base::to_hex(bytes); }

// The limit counts kept characters, not those read: "ab-c9" with limit 3 gives "abc".
std::string take_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) break;
    const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (keep) out.push_back(c);  // bytes of multi-byte characters are never ASCII letters or digits
  }
  return out;
}

// Counts whole characters, not bytes, so the cut never splits one: "éa" with limit 1 keeps both
// bytes of "é".
std::string take_chars_lossy(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) utf8::next_scalar(text, pos);
  return std::string(text.substr(0, pos));
}

bool roster_entries_eq(const std::vector<RosterEntry>& a, const std::vector<RosterEntry>& b) { return a == b; }

}  // namespace store
