// The connection code: a machine's device id as users and peers hand it to the application, exactly
// 16 lower-case hex digits (8 random bytes). It names chat histories and pairing secrets, so nothing
// else may stand for one.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace store {

// The rule as the page shows it.
inline constexpr std::string_view kConnectionCodeRule = "a connection code is 16 characters, 0-9 and a-f";

// is_connection_code() is true for exactly 16 characters of 0-9 and a-f.
bool is_connection_code(std::string_view code);

// read_connection_code() takes a code as a user typed it: trimmed and lower-cased, it must be a
// connection code. Errors: "Enter a connection code." for a blank text, "Check the code: {rule}."
// otherwise.
base::Result<std::string> read_connection_code(std::string_view typed);

}  // namespace store
