// Texts quoted the way error messages show a given value.
#pragma once

#include <string>
#include <string_view>

namespace base {

// debug_quoted() puts the text in double quotes and escapes the quote, the backslash and control
// characters with a backslash: \" \\ \n \r \t \0, and \u{1b} (lower-case hex) for the others and DEL.
std::string debug_quoted(std::string_view text);

}  // namespace base
