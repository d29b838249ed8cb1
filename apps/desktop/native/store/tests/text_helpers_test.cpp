/*
 * Pins down how bytes become hex text, how text is cut to a length and when two rosters count as
 * equal. Both cutting functions count characters, but take_chars first drops whatever its filter
 * rejects, while take_chars_lossy keeps accented letters and emoji whole.
 */
#include "store/text_helpers.hpp"

#include <gtest/gtest.h>

#include "store/records.hpp"

namespace store {
namespace {

TEST(TextHelpers, HexEncode) {
  const std::uint8_t three[] = {0x00, 0x0F, 0xAB};
  EXPECT_EQ(hex_encode(three), "000fab");
  EXPECT_EQ(hex_encode(base::ByteView{}), "");
  const std::uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 0xff};
  EXPECT_EQ(hex_encode(eight), "01020304050607ff");
}

TEST(TextHelpers, TakeCharsFiltersFirstThenCounts) {
  // The limit counts only what passes the filter: "..a..b..c" with 2 gives "ab", where cutting
  // first would leave nothing.
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"ab-12_C\xc3\xa9.x", 64, "ab12Cx"},
      {std::string(70, 'q'), 64, std::string(64, 'q')},
      {"\xc3\xa9\xc3\xa0\xc3\xbc", 64, ""},
      {"a b c", 0, ""},
      {"..a..b..c", 2, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(take_chars(c.in, c.limit), c.out);
  }
}

TEST(TextHelpers, TakeCharsLossyCountsCharacters) {
  // The é takes two bytes, so two characters are three bytes here; counting bytes would split it.
  EXPECT_EQ(take_chars_lossy("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(take_chars_lossy("h\xc3\xa9llo", 10), "h\xc3\xa9llo");
  EXPECT_EQ(take_chars_lossy("abc", 0), "");
  EXPECT_EQ(take_chars_lossy("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
}

TEST(TextHelpers, RosterEntriesEqComparesInOrderAndExactly) {
  const RosterEntry a{"1", "Desk", "abc", 5, 6};
  const RosterEntry b{"2", "Laptop", "def", 7, 8};
  RosterEntry a_case = a;
  a_case.name = "desk";
  EXPECT_TRUE(roster_entries_eq({}, {}));
  EXPECT_TRUE(roster_entries_eq({a, b}, {a, b}));
  EXPECT_FALSE(roster_entries_eq({a, b}, {b, a}));
  EXPECT_FALSE(roster_entries_eq({a}, {a_case}));
  // A roster that is only the beginning of the other is not equal to it.
  EXPECT_FALSE(roster_entries_eq({a}, {a, b}));
}

}  // namespace
}  // namespace store
