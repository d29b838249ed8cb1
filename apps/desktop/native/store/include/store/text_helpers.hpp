// Small text routines shared by the documents, the account and chat services and the assistant.
//
// "Character" means one Unicode scalar value. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace store {

struct RosterEntry;

// hex_encode() writes two lower-case hex digits per byte, no prefix or separator.
std::string hex_encode(base::ByteView bytes);

// take_chars() keeps only the ASCII letters and digits of `text`, in order, and stops after `limit`
// of them: the result is plain ASCII of at most `limit` bytes ("ab-12_Cé.x" with 64 gives "ab12Cx").
std::string take_chars(std::string_view text, std::size_t limit);

// take_chars_lossy() is the first `limit` characters of a UTF-8 text, multi-byte sequences whole.
std::string take_chars_lossy(std::string_view text, std::size_t limit);

// string_from_utf16() decodes UTF-16 units; a surrogate without its partner becomes U+FFFD (the unit
// after a lone high surrogate is decoded afresh), U+0000 included as a character.
std::string string_from_utf16(std::span<const std::uint16_t> units);

// roster_entries_eq() is true when both lists hold the same entries in the same order, all five
// members equal (texts byte for byte).
bool roster_entries_eq(const std::vector<RosterEntry>& a, const std::vector<RosterEntry>& b);

}  // namespace store
