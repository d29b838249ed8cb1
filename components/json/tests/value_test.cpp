/*
 * Checks the path from JSON text to typed values and back: parse_value reads text under
 * ParseOptions, describe_value and the error builders word what was found, the value_ readers
 * convert by kind and range, and compact_text writes a value out. Most messages are compared in
 * full, so a changed word, column or offset fails a test.
 */
#include "jsonio/value.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonio/writer.hpp"

namespace jsonio {
namespace {

using nlohmann::json;

// 18446744073709551615 is the largest unsigned 64-bit integer, so big stays an integer while huge,
// one more, becomes a float. 2.0 stays a float although it is whole.
TEST(ParseValue, KeepsTheLastOfRepeatedKeysAndTheKindsOfNumbers) {
  auto v = parse_value(R"({"cmd":"a","args":{"x":1,"x":-2},"f":2.0,"big":18446744073709551615,"huge":18446744073709551616})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ((*v)["args"]["x"].get<std::int64_t>(), -2);
  // In nlohmann::json is_number_integer is also true for unsigned numbers, so the second half is
  // what proves the signed kind.
  EXPECT_TRUE((*v)["args"]["x"].is_number_integer() && !(*v)["args"]["x"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_unsigned());
  EXPECT_TRUE((*v)["huge"].is_number_float());
  EXPECT_EQ(describe_value((*v)["f"]), "floating point `2.0`");
  EXPECT_EQ(describe_value((*v)["big"]), "integer `18446744073709551615`");
}

// Columns count from 1 and point at the byte that cannot be accepted: in the first text the brace
// after the comma is byte 12. Empty text has no such byte and reports column 0.
TEST(ParseValue, RefusesWhatTheStrictReaderRefuses) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"cmd":"a",})", "trailing comma at line 1 column 12"},
      {R"({"cmd":"a"} x)", "trailing characters at line 1 column 13"},
      {R"({"cmd":'a'})", "expected value at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_value(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, c.error);
  }
  // The brackets balance, so depth is the one reason to refuse this text.
  EXPECT_FALSE(parse_value(std::string(300, '[') + std::string(300, ']')).ok());
}

// The options a service or its client reads a peer's text with: the nesting fault in the words of the
// depth scan, the other faults behind "invalid JSON: ", and a top-level key that must not repeat.
TEST(ParseValue, OptionsForServiceTexts) {
  const ParseOptions service{.service_faults = true};
  const ParseOptions frame{.service_faults = true, .refuse_repeated_top_keys = true};
  // The prefix takes 5 bytes and its brace is level 1, so the bracket at offset 5 + 127 = 132
  // opens level 129, the first beyond 128. The plain message counts that byte as column 133, and
  // the 5 bytes put in front in the third case move the offset to 137.
  const std::string deep = R"({"a":)" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    const char* name;
    std::string text;
    ParseOptions options;
    const char* error;  // empty: reads
    bool too_deep;
  } cases[] = {
      {"deep, plain", deep, {}, "recursion limit exceeded at line 1 column 133", true},
      {"deep, service", deep, service, "json: nested deeper than 128 levels at offset 132", true},
      // The whole text is scanned for its nesting first, so a deep tail wins over an earlier fault.
      {"broken then deep", "[1,,]" + deep, service, "json: nested deeper than 128 levels at offset 137", true},
      {"broken", R"({"ok":)", service, "invalid JSON: EOF while parsing a value at line 1 column 6", false},
      {"broken, plain", R"({"ok":)", {}, "EOF while parsing a value at line 1 column 6", false},
      {"repeated top key kept", R"({"op":"a","op":"b"})", service, "", false},
      {"repeated top key refused", R"({"op":"a","seq":1,"op":"b"})", frame,
       "invalid JSON: duplicate field `op` at line 1 column 22", false},
      {"repeated nested key kept", R"({"op":"a","envelope":{"op":1,"op":2}})", frame, "", false},
      {"array frame", R"(["a",1])", frame, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = parse_value(c.text, c.options);
    EXPECT_EQ(v.ok() ? "" : v.error().message, c.error);
    if (!v.ok()) {
      // The depth fault has to be recognised under either wording, and other faults must not be
      // taken for it.
      EXPECT_EQ(nested_too_deep(v.error()), c.too_deep);
    }
  }
  EXPECT_EQ((*parse_value(R"({"op":"a","op":"b"})", service))["op"], "b");
}

// The found texts: plain for the page's and the stored documents' errors, JSON text for the peers'.
TEST(DescribeValue, PlainAndAsJson) {
  struct Case {
    json value;
    const char* plain;
    const char* as_json;
  } cases[] = {
      {json(1e21), "floating point `1000000000000000000000.0`", "floating point `1e+21`"},
      {json(100000.0), "floating point `100000.0`", "floating point `100000.0`"},
      {json(-1e-7), "floating point `-0.0000001`", "floating point `-1e-07`"},
      {json(0.25), "floating point `0.25`", "floating point `0.25`"},
      {json("a\x1b\n\"\\\xc3\xa9"), "string \"a\\u{1b}\\n\\\"\\\\\xc3\xa9\"", "string \"a\\u001b\\n\\\"\\\\\xc3\xa9\""},
      {json(-3), "integer `-3`", "integer `-3`"},
      {json::array(), "sequence", "sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(describe_value(c.value), c.plain);
    EXPECT_EQ(describe_value(c.value, Found::AsJson), c.as_json);
  }
  EXPECT_EQ(value_invalid_value(json(1e21), "u16", Found::AsJson).message,
            "invalid value: floating point `1e+21`, expected u16");
  EXPECT_EQ(missing_field("type").message, "missing field `type`");
  // The length of the list picks the wording: no variants, a single name, two joined by "or", and
  // "one of" for three.
  const std::string_view one[] = {"H264"};
  const std::string_view two[] = {"Hardware", "Software"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", {}).message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `H264`");
  EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `Hardware` or `Software`");
  EXPECT_EQ(unknown_variant("x", three).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(ValueKinds, IntegersFloatsAndRanges) {
  // A wrong kind is an invalid type, a right kind out of range an invalid value: 5.0 is refused as
  // a type although whole, and 2147483648, which is 2^31, fits u32 but not i32. Both 5u and 5
  // pass, as the stored signedness does not matter.
  struct Case {
    json value;
    const char* u32_error;  // empty: accepted
    const char* i32_error;
  } cases[] = {
      {json(5u), "", ""},
      {json(5), "", ""},
      {json(5.0), "invalid type: floating point `5.0`, expected u32", "invalid type: floating point `5.0`, expected i32"},
      {json(-1), "invalid value: integer `-1`, expected u32", ""},
      {json(4294967296u), "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected i32"},
      {json(2147483648u), "", "invalid value: integer `2147483648`, expected i32"},
      {json(-2147483649LL), "invalid value: integer `-2147483649`, expected u32",
       "invalid value: integer `-2147483649`, expected i32"},
      {json("5"), "invalid type: string \"5\", expected u32", "invalid type: string \"5\", expected i32"},
      {json(nullptr), "invalid type: null, expected u32", "invalid type: null, expected i32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    std::uint32_t u = 0;
    std::int32_t i = 0;
    const auto ur = value_u32(c.value, u);
    const auto ir = value_i32(c.value, i);
    EXPECT_EQ(ur.ok() ? "" : ur.error().message, c.u32_error);
    EXPECT_EQ(ir.ok() ? "" : ir.error().message, c.i32_error);
  }
  // The f64 reader takes integers too, but does not read numbers out of strings.
  double f = 0;
  ASSERT_TRUE(value_f64(json(3), f).ok());
  EXPECT_EQ(f, 3.0);
  EXPECT_EQ(value_f64(json("3"), f).error().message, "invalid type: string \"3\", expected f64");
}

// Keys go in out of order to show that the output is sorted: A (0x41), a (0x61), z (0x7a), then
// the lead byte 0xc3. Array items keep their order.
TEST(WriteValue, ObjectKeysComeInAscendingByteOrder) {
  json v = json::object();
  v["zeta"] = 1;
  v["Alpha"] = true;
  v["alpha"] = json::array({nullptr, -3, 2.5, "t\"\n"});
  v["\xc3\xa9"] = json::object();
  EXPECT_EQ(compact_text(v), "{\"Alpha\":true,\"alpha\":[null,-3,2.5,\"t\\\"\\n\"],\"zeta\":1,\"\xc3\xa9\":{}}");
}

}  // namespace
}  // namespace jsonio
