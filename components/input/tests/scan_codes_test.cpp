// The evdev <-> set-1 tables: known keys and a full round trip.
#include "input/scan_codes.hpp"

#include <gtest/gtest.h>

namespace media {
namespace {

// Checks the conversions between evdev codes, set-1 scan codes and X keycodes in two ways. A table
// of named keys pins the actual values, including pairs such as Enter and keypad Enter that differ
// only in the extended flag. A sweep over the low codes then checks that each direction undoes the
// other, which named keys alone would not prove.
TEST(ScanCodes, KnownKeys) {
  struct Case {
    const char* name;
    std::uint32_t evdev;
    ScanCode scan;
  } cases[] = {
      {"Esc", 1, {0x01, false}},        {"A", 30, {0x1E, false}},        {"left Ctrl", 29, {0x1D, false}},
      {"right Ctrl", 97, {0x1D, true}}, {"left Alt", 56, {0x38, false}}, {"right Alt", 100, {0x38, true}},
      {"keypad *", 55, {0x37, false}},  {"Print", 99, {0x37, true}},     {"keypad Enter", 96, {0x1C, true}},
      {"Enter", 28, {0x1C, false}},     {"keypad /", 98, {0x35, true}},  {"/", 53, {0x35, false}},
      {"F11", 87, {0x57, false}},       {"F12", 88, {0x58, false}},      {"102nd", 86, {0x56, false}},
      {"Home", 102, {0x47, true}},      {"keypad 7", 71, {0x47, false}}, {"Up", 103, {0x48, true}},
      {"PgUp", 104, {0x49, true}},      {"Left", 105, {0x4B, true}},     {"Right", 106, {0x4D, true}},
      {"End", 107, {0x4F, true}},       {"Down", 108, {0x50, true}},     {"PgDn", 109, {0x51, true}},
      {"Insert", 110, {0x52, true}},    {"Delete", 111, {0x53, true}},   {"Num Lock", 69, {0x45, false}},
      {"Pause", 119, {0x45, true}},     {"left Win", 125, {0x5B, true}}, {"right Win", 126, {0x5C, true}},
      {"Menu", 127, {0x5D, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evdev_to_scan_code(c.evdev), c.scan);
    // The 8 is written out, so a changed offset constant fails here; Esc is evdev 1 and keycode 9.
    EXPECT_EQ(x_keycode_to_scan_code(c.evdev + 8), c.scan);
    EXPECT_EQ(scan_code_to_x_keycode(c.scan), c.evdev + 8);
  }
  EXPECT_FALSE(evdev_to_scan_code(0));
  EXPECT_FALSE(evdev_to_scan_code(84));
  EXPECT_FALSE(evdev_to_scan_code(113));  // mute: not on the standard layout
  // Keycodes below the offset must be refused before the subtraction, which would wrap around in
  // unsigned arithmetic.
  EXPECT_FALSE(x_keycode_to_scan_code(0));
  EXPECT_FALSE(scan_code_to_evdev({0x1E, true}));
}

TEST(ScanCodes, RoundTripBothWays) {
  int mapped = 0;
  for (std::uint32_t evdev = 0; evdev < 256; ++evdev) {
    const auto scan = evdev_to_scan_code(evdev);
    if (!scan) continue;
    ++mapped;
    // Two table entries sharing a scan code would fail here, because the reverse lookup returns
    // the first match.
    EXPECT_EQ(scan_code_to_evdev(*scan), evdev) << evdev;
  }
  // 83 codes from 1..83, 3 from 86..88 and 19 table entries, 105 in all; adding a key means
  // changing this sum.
  EXPECT_EQ(mapped, 83 + 3 + 19);
  for (std::uint16_t code = 0; code < 256; ++code) {
    for (bool ext : {false, true}) {
      const auto evdev = scan_code_to_evdev({code, ext});
      if (evdev) {
        EXPECT_EQ(evdev_to_scan_code(*evdev), (ScanCode{code, ext})) << code << " " << ext;
      }
    }
  }
}

}  // namespace
}  // namespace media
