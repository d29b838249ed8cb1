// This machine's display name.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// resolve_device_name() is the settings' device name trimmed of white space when something is left;
// otherwise the environment variable COMPUTERNAME exactly as set (an empty value stays empty) when it
// is valid UTF-8; otherwise "this-pc".
std::string resolve_device_name(std::string_view device_name);

}  // namespace shell
