/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, for valid text and for broken
 * input, which must turn into U+FFFD instead of failing.
 */
#include "base/utf16.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  const std::u16string units = utf16_from_string(text);
  // The emoji is U+1F600: less 0x10000 that is 0xF600, whose upper ten bits 0x3D give D83D and
  // lower ten 0x200 give DE00.
  EXPECT_EQ(units, (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
  EXPECT_EQ(string_from_utf16(units), text);
  // The length is passed because a plain C string would end at the first byte.
  const std::string with_nul("\0\xC3\xA9\xE4\xB8\xAD", 6);  // U+0000 is a character like any other
  EXPECT_EQ(utf16_from_string(with_nul), (std::u16string{0x0000, 0xE9, 0x4E2D}));
  EXPECT_EQ(string_from_utf16(utf16_from_string(with_nul)), with_nul);
  EXPECT_EQ(string_from_utf16(u""), "");
}

TEST(Utf16, BrokenInputBecomesReplacementCharacters) {
  struct Row { const char* name; std::u16string units; std::string utf8; };
  const Row rows[] = {
      {"lone high surrogate", {u'x', 0xD83D}, "x\xEF\xBF\xBD"},
      {"lone high surrogate, the next unit read afresh", {0xD83D, u'A'}, "\xEF\xBF\xBD" "A"},
      {"lone low surrogate", {0xDE00, u'y'}, "\xEF\xBF\xBDy"},
      {"reversed pair", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(string_from_utf16(r.units), r.utf8);
  }
  // Each byte of the cut-off sequence gets its own replacement. The literal is split because the a
  // would otherwise be read as part of the hex escape.
  EXPECT_EQ(utf16_from_string("\xFF" "a\xE2\x82"), (std::u16string{0xFFFD, u'a', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf16_from_string("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));  // encoded surrogate
}

}  // namespace
}  // namespace base
