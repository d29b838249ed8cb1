/*
 * Table tests that run first_fault, describe and trim over raw byte strings, checking which bytes
 * count as a fault and which as white space.
 */
#include "jsonio/utf8.hpp"

#include <gtest/gtest.h>

namespace utf8 {
namespace {

TEST(Utf8, FirstFaultNamesWhereAndHowLong) {
  // The reported length covers the bytes that could still have begun a character, not the byte
  // that breaks it: \xe2\x82( after x gives 2 bytes from index 1. Text that ends inside a
  // character is incomplete instead of invalid.
  struct Case {
    std::string bytes;
    std::string fault;  // empty: valid
  } cases[] = {
      {"", ""},
      {"h\xc3\xa9llo \xf0\x9f\x98\x80", ""},
      {std::string("\x00\xff", 2), "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xc3(a", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a UTF-16 surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong NUL
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto fault = first_fault(c.bytes);
    EXPECT_EQ(fault ? describe(*fault) : "", c.fault);
  }
}

// Both ends lose multi-byte spaces such as U+00A0 and U+3000 whole, while the space inside x y
// stays.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  code  ", "code"},
      {"\t\n\r\v\f x y \xc2\xa0", "x y"},
      {"\xe3\x80\x80\xe2\x80\xa8name\xe2\x80\x8a", "name"},
      {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // U+200B is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

}  // namespace
}  // namespace utf8
