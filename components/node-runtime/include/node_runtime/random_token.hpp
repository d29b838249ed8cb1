// Random bearer tokens for devices.
#pragma once

#include <string>

namespace node {

// random_token_hex() is 32 bytes from the kernel's secure generator written as 64 lower-case
// hexadecimal digits, high digit first. Any thread.
std::string random_token_hex();

}  // namespace node
