/*
 * Checks the readers that take a tool's parameters as a JSON array, one element for each field in
 * order. Every row of the table is reduced to text, "ok" or the reader's error message, so one
 * loop compares them all; the values of good arrays are checked after it.
 */
#include "tool_params.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace mcp {
namespace {

nlohmann::json parse(std::string_view text) { return *jsonio::parse_value(text); }

TEST(ToolParams, ArrayForms) {
  // An array needs an element for each field even where the last may be null: [1,2.5,null] reads
  // as a click, [1,2] does not.
  struct Case {
    std::string got;
    std::string want;
  };
  // Generic because the readers return results of different types.
  const auto outcome = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message; };
  const Case cases[] = {
      {outcome(read_wait_params_array(parse("[null]"))), "ok"},
      {outcome(read_wait_params_array(parse("[]"))), "invalid length 0, expected struct WaitParams with 1 element"},
      {outcome(read_wait_params_array(parse("[5.0]"))), "invalid type: floating point `5.0`, expected u64"},
      {outcome(read_scroll_params_array(parse("[-3]"))), "ok"},
      {outcome(read_scroll_params_array(parse("[5e0]"))), "invalid type: floating point `5.0`, expected i32"},
      {outcome(read_scroll_params_array(parse("[2147483648]"))), "invalid value: integer `2147483648`, expected i32"},
      {outcome(read_click_params_array(parse("[1,2.5,null]"))), "ok"},
      {outcome(read_click_params_array(parse(R"([1,"2",null])"))), "invalid type: string \"2\", expected f64"},
      {outcome(read_click_params_array(parse("[1,2]"))), "invalid length 2, expected struct ClickParams with 3 elements"},
      {outcome(read_connect_params_array(parse(R"(["a","b"])"))), "invalid length 2, expected fewer elements in array"},
      {outcome(read_type_text_params_array(parse(R"({"text":"x"})"))), "invalid type: map, expected struct TypeTextParams"},
      {outcome(read_key_params_array(parse(R"([true])"))), "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // null stands for a field not given, and the integer 1 is read as the double 1.0.
  EXPECT_FALSE(read_wait_params_array(parse("[null]"))->timeout_ms.has_value());
  EXPECT_EQ(read_click_params_array(parse("[1,2.5,\"right\"]"))->button, "right");
  EXPECT_EQ(read_click_params_array(parse("[1,2.5,null]"))->x, 1.0);
}

}  // namespace
}  // namespace mcp
