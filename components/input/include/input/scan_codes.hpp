// PC set-1 scan codes for the keys of a standard 104/105-key keyboard, and their Linux evdev codes.
//
// X keycodes are evdev codes + 8. Evdev 1..83 and 86..88 are the set-1 make codes themselves; the
// keys that a set-1 keyboard sends with the E0 prefix carry the extended flag. Pause, which a set-1
// keyboard sends as an E1 sequence, is (0x45, extended) so that it stays apart from Num Lock (0x45).
#pragma once

#include <cstdint>
#include <optional>

namespace media {

struct ScanCode {
  std::uint16_t code = 0;
  bool extended = false;
  bool operator==(const ScanCode&) const = default;
};

inline constexpr std::uint32_t kEvdevKeycodeOffset = 8;  // X keycode = evdev code + 8
inline constexpr ScanCode kScanF11{0x57, false};

// evdev_to_scan_code(): the set-1 code of an evdev key, or nothing for keys outside the table.
std::optional<ScanCode> evdev_to_scan_code(std::uint32_t evdev);
// scan_code_to_evdev(): the inverse.
std::optional<std::uint32_t> scan_code_to_evdev(ScanCode code);

// The X keycode forms of the two mappings (keycodes below 8 have no scan code).
std::optional<ScanCode> x_keycode_to_scan_code(std::uint32_t keycode);
std::optional<std::uint32_t> scan_code_to_x_keycode(ScanCode code);

}  // namespace media
