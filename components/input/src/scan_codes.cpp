#include "input/scan_codes.hpp"

#include <array>

namespace media {

namespace {

struct Entry {
  std::uint16_t evdev;
  ScanCode scan;
};

// Keys outside evdev 1..83 and 86..88, whose set-1 codes differ from their evdev codes.
constexpr std::array<Entry, 19> kExtendedKeys{{
    {96, {0x1C, true}},   // keypad Enter
    {97, {0x1D, true}},   // right Ctrl
    {98, {0x35, true}},   // keypad /
    {99, {0x37, true}},   // Print Screen / SysRq
    {100, {0x38, true}},  // right Alt (AltGr)
    {102, {0x47, true}},  // Home
    {103, {0x48, true}},  // Up
    {104, {0x49, true}},  // Page Up
    {105, {0x4B, true}},  // Left
    {106, {0x4D, true}},  // Right
    {107, {0x4F, true}},  // End
    {108, {0x50, true}},  // Down
    {109, {0x51, true}},  // Page Down
    {110, {0x52, true}},  // Insert
    {111, {0x53, true}},  // Delete
    {119, {0x45, true}},  // Pause
    {125, {0x5B, true}},  // left super (logo) key
    {126, {0x5C, true}},  // right super (logo) key
    {127, {0x5D, true}},  // Menu
}};

bool same_as_set1(std::uint32_t evdev) { return (evdev >= 1 && evdev <= 83) || (evdev >= 86 && evdev <= 88); }

}  // namespace

std::optional<ScanCode> evdev_to_scan_code(std::uint32_t evdev) {
  if (same_as_set1(evdev)) return ScanCode{static_cast<std::uint16_t>(evdev), false};
  for (const auto& e : kExtendedKeys) {
    if (e.evdev == evdev) return e.scan;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> scan_code_to_evdev(ScanCode code) {
  if (!code.extended && same_as_set1(code.code)) return code.code;
  for (const auto& e : kExtendedKeys) {
    if (e.scan == code) return e.evdev;
  }
  return std::nullopt;
}

std::optional<ScanCode> x_keycode_to_scan_code(std::uint32_t keycode) {
  if (keycode < kEvdevKeycodeOffset) return std::nullopt;
  return evdev_to_scan_code(keycode - kEvdevKeycodeOffset);
}

std::optional<std::uint32_t> scan_code_to_x_keycode(ScanCode code) {
  const auto evdev = scan_code_to_evdev(code);
  if (!evdev) return std::nullopt;
  return *evdev + kEvdevKeycodeOffset;
}

}  // namespace media
