// The assistant's 21 function tools as the chat-completions service is told about them, and the
// table of key names that press_key accepts.
//
// The definitions are constant: every request of a turn carries the same list, built once. Objects
// are nlohmann::json values (keys in ascending byte order when written); arrays keep the catalogue's
// order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol/key_names.hpp"

namespace agent {

inline constexpr std::size_t kToolCount = 21;

// tool_definitions() is the list of the 21 definitions, `status` first and `local_task` last.
const nlohmann::json& tool_definitions();

// tool_definition() is {"type": "function", "function": {"name", "description", "parameters"}} with
// the schema taken over unchanged.
nlohmann::json tool_definition(std::string_view name, std::string_view description, nlohmann::json parameters);

// What press_key sends for a key name: its set-1 scan code and whether it has the E0 prefix.
using ScanKey = protocol::KeyCode;

// key_scan_code() trims Unicode white space, lower-cases A-Z and looks the name up: escape/esc,
// enter/return, tab, backspace, delete/del, home, end, pageup, pagedown, up, down, left, right, space,
// alt, ctrl/control, shift, win/windows, f1..f12. Anything else (pgup, f0, f13, f01, "") is none.
std::optional<ScanKey> key_scan_code(std::string_view name);

}  // namespace agent
