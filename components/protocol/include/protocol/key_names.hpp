// The keys that the controller's tools press by name (the assistant's press_key and the MCP key tool),
// with the PC set-1 scan codes that a Key input event carries for them.
//
// One table of names and codes for every tool; a tool that takes other names as well (aliases, keys
// of its own) keeps them beside its own tool. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace protocol {

struct KeyCode {
  std::uint16_t scan_code = 0;  // PC keyboard scan code set 1
  bool extended = false;        // sent with the E0 prefix
  bool operator==(const KeyCode&) const = default;
};

// key_named() is the key of one of these names, exactly as written: escape, enter, tab, backspace,
// delete, home, end, pageup, pagedown, up, down, left, right, space, alt, ctrl, shift (those three the
// left-hand keys), win (the super or logo key), f1 to f12. Any other text (a capital letter, a space,
// f0, f13, f01, "") names none.
std::optional<KeyCode> key_named(std::string_view name);

// A tool's other name for a key of key_named().
struct KeyAlias {
  std::string_view alias;
  std::string_view name;
};

// key_named(name, aliases) is key_named() of `name`, or of the name that `name` stands for in `aliases`.
std::optional<KeyCode> key_named(std::string_view name, std::span<const KeyAlias> aliases);

}  // namespace protocol
