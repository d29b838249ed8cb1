// Base64 text of bytes (RFC 4648 section 4: the standard alphabet with "=" padding, one line).
#pragma once

#include <string>

#include "base/bytes.hpp"

namespace base {

// to_base64() writes every three bytes as four characters of A-Z, a-z, 0-9, "+" and "/", and pads the
// last group with "=" to four characters. No line breaks.
std::string to_base64(ByteView bytes);

}  // namespace base
