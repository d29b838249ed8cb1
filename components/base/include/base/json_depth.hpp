// A bound on how deeply arrays and objects nest in JSON text from outside this process, checked on the
// text before it is parsed.
//
// Parsed values are copied, compared and written out by recursive code; a value nested some hundred
// thousand levels deep (a few hundred kilobytes of brackets) overflows the stack in any of them. Every
// reader of JSON from a service, a peer, a provider, a pipe or a file therefore reads through jsonio,
// which refuses text past this bound before any value is built (its services' form runs
// check_json_depth() on the whole text first, for these words).
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"

namespace base {

// The most levels of arrays and objects inside one another that any reader of JSON accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;

// check_json_depth() scans the text once, without recursion, counting "[" and "{" outside strings
// (a backslash inside a string escapes the next byte). Fails with invalid input
// "json: nested deeper than 128 levels at offset N" at the first bracket past `max_depth` (N is its
// byte offset). Nothing else is judged: malformed text within the bound passes, for the parser to
// refuse.
Status check_json_depth(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace base
