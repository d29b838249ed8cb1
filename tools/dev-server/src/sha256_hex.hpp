// sha256_hex(): SHA-256 over two texts one after the other, as 64 lower-case hex digits (the service
// keeps tokens only so).
#pragma once

#include <string>
#include <string_view>

namespace dev_server {

std::string sha256_hex(std::string_view a, std::string_view b);

}  // namespace dev_server
