// UTF-8 and UTF-16 text conversion.
#pragma once

#include <string>
#include <string_view>

namespace base {

// utf16_from_string() converts UTF-8 text to UTF-16 code units; every malformed UTF-8 sequence
// becomes U+FFFD.
std::u16string utf16_from_string(std::string_view text);

// string_from_utf16() converts UTF-16 code units to UTF-8 text; every unpaired surrogate becomes
// U+FFFD.
std::string string_from_utf16(std::u16string_view units);

}  // namespace base
