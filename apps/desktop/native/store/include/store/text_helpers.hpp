// Small text routines shared by the documents, the account and chat services and the assistant.
//
// "Character" means one Unicode scalar value. Pure functions; any thread.
#pragma once

#include <cstddef>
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

// roster_entries_eq() is true when both lists hold the same entries in the same order, all five
// members equal (texts byte for byte).
bool roster_entries_eq(const std::vector<RosterEntry>& a, const std::vector<RosterEntry>& b);

}  // namespace store
