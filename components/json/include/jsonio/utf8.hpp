// UTF-8 checks and small text operations on Unicode scalar values.
//
// Texts are UTF-8 throughout the application; these helpers validate outside bytes, replace what is
// not UTF-8 before it is written as JSON, walk characters (scalar values, never bytes), and trim white
// space as Unicode defines it (the White_Space property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

// The first fault in bytes that are not UTF-8: where the valid prefix ends, and the length of the
// bad sequence (absent when the text ends inside a sequence that could still be completed).
struct Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

std::optional<Fault> first_fault(std::string_view bytes);
inline bool valid(std::string_view bytes) { return !first_fault(bytes).has_value(); }

// describe() words a fault as "invalid utf-8 sequence of 1 bytes from index 2" or "incomplete utf-8
// byte sequence from index 5".
std::string describe(const Fault& fault);

// sanitize() returns the text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view bytes);

// next_scalar() decodes the scalar value at `pos` and advances `pos` past it; a byte that starts no
// valid sequence gives U+FFFD and advances by one.
std::uint32_t next_scalar(std::string_view text, std::size_t& pos);

// scalar_count() is the number of scalar values next_scalar() reads from the text.
std::size_t scalar_count(std::string_view text);

// append() writes one scalar value (at most U+10FFFF, no surrogate) as UTF-8.
void append(std::string& out, std::uint32_t scalar);

bool is_white_space(std::uint32_t scalar);

// trim() removes Unicode white space from both ends of a valid UTF-8 text.
std::string_view trim(std::string_view text);

// to_ascii_lower() lower-cases the ASCII letters A to Z and leaves every other byte as it is.
std::string to_ascii_lower(std::string_view text);

}  // namespace utf8
