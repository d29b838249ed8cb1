/*
 * Checks that nesting depth is bounded by a scan that counts brackets outside strings and does not
 * otherwise validate the JSON. Each table row gives a text and either the exact error, with the
 * offset of the first bracket too deep, or nullptr for acceptance. A last test passes a lower
 * bound explicitly.
 */
#include "base/json_depth.hpp"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, RefusesTheFirstBracketPastTheBound) {
  const std::string deep_object = [] {
    std::string s;
    // Each level adds five characters, so the 129th brace sits at offset 128 * 5 = 640.
    for (int i = 0; i < 129; ++i) s += "{\"k\":";
    return s + "1" + std::string(129, '}');
  }();
  // Offsets count from zero. After 50 stray closers the 129th opener is at 50 + 128 = 178. In the
  // escaped backslash case the string ends at offset 4 and one bracket is already open, so 127
  // more fit at 5 to 131 and 132 is refused.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: within the bound
  } cases[] = {
      {"128 arrays", arrays(128), nullptr},
      {"129 arrays", arrays(129), "json: nested deeper than 128 levels at offset 128"},
      {"129 objects", deep_object, "json: nested deeper than 128 levels at offset 640"},
      {"siblings each 128 deep", "[" + arrays(127) + "," + arrays(127) + "]", nullptr},
      {"brackets inside a string", "[\"" + std::string(300, '[') + "\"]", nullptr},
      {"an escaped quote keeps the string open", "[\"\\\"" + std::string(300, '{') + "\"]", nullptr},
      {"an escaped backslash ends it", "[\"\\\\\"" + std::string(300, '['),
       "json: nested deeper than 128 levels at offset 132"},
      {"stray closers do not lower the count below zero", std::string(50, ']') + arrays(129),
       "json: nested deeper than 128 levels at offset 178"},
      {"unterminated", std::string(300'000, '['), "json: nested deeper than 128 levels at offset 128"},
      {"not json at all", "hello {[} world", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = check_json_depth(c.text);
    if (c.error == nullptr) {
      // The message is only evaluated when the expectation fails, so error() is not called on an
      // ok status.
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().code, ErrorCode::InvalidInput);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

TEST(JsonDepth, TakesALowerBound) {
  EXPECT_TRUE(check_json_depth(arrays(2), 2).ok());
  // The braces open at offsets 0, 5 and 10; the third exceeds the bound of 2.
  const Status refused = check_json_depth(R"({"a":{"b":{}}})", 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "json: nested deeper than 2 levels at offset 10");
}

}  // namespace
}  // namespace base
