#include "jsonio/value.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonio/writer.hpp"

namespace jsonio {
namespace {

using nlohmann::json;

TEST(ParseValue, KeepsTheLastOfRepeatedKeysAndTheKindsOfNumbers) {
  auto v = parse_value(R"({"cmd":"a","args":{"x":1,"x":-2},"f":2.0,"big":18446744073709551615,"huge":18446744073709551616})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ((*v)["args"]["x"].get<std::int64_t>(), -2);
  EXPECT_TRUE((*v)["args"]["x"].is_number_integer() && !(*v)["args"]["x"].is_number_unsigned());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_unsigned());
  EXPECT_TRUE((*v)["huge"].is_number_float());
  EXPECT_EQ(describe_value((*v)["f"]), "floating point `2.0`");
  EXPECT_EQ(describe_value((*v)["big"]), "integer `18446744073709551615`");
}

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
  EXPECT_FALSE(parse_value(std::string(300, '[') + std::string(300, ']')).ok());
}

TEST(ValueKinds, IntegersFloatsAndRanges) {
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
  double f = 0;
  ASSERT_TRUE(value_f64(json(3), f).ok());
  EXPECT_EQ(f, 3.0);
  EXPECT_EQ(value_f64(json("3"), f).error().message, "invalid type: string \"3\", expected f64");
}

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
