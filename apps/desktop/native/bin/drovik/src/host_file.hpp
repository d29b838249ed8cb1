// Readers of the host instance's status file, which the controller scripts use to find their host.
// The file is read afresh on every call; nothing is cached. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace drovik {

// read_host_state() is the string member "host_state" of the JSON object in the file, and
// read_host_device_id() its string member "device_id". Nothing when the file is missing or unreadable,
// is not UTF-8 or not JSON, is not an object, or lacks the member as a string.
std::optional<std::string> read_host_state(const std::filesystem::path& path);
std::optional<std::string> read_host_device_id(const std::filesystem::path& path);

// read_whole_file() is the file's bytes, nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace drovik
