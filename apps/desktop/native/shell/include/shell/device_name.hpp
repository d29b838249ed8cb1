// This machine's display name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// device_name_from() is the settings' device name trimmed of white space when something is left;
// otherwise `host_name` (the machine's host name) when it is non-empty valid UTF-8; otherwise
// "this-pc".
std::string device_name_from(std::string_view device_name, const std::optional<std::string>& host_name);

// resolve_device_name() is device_name_from() with this machine's host name (gethostname).
std::string resolve_device_name(std::string_view device_name);

// machine_host_name() is gethostname()'s answer, or nothing when the call fails.
std::optional<std::string> machine_host_name();

}  // namespace shell
