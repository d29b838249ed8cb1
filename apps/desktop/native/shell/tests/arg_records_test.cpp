/*
 * Checks how the shell's readers turn a command's JSON arguments into typed records, and the exact
 * text of their refusals. Arguments may come as an object, matched by key, or as an array, matched
 * by position. A literal goes through parse() and a reader; outcome() then reduces the result to
 * one string for the table, while the second test looks at the fields that were read.
 */
#include "shell/arg_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace shell {
namespace {

// The text must be valid JSON, since the result is dereferenced without a check.
nlohmann::json parse(std::string_view text) { return *jsonio::parse_value(text); }

// A template because the readers return different record types; a success becomes "ok", so rows
// for all of them fit in one table.
template <class R>
std::string outcome(const base::Result<R>& r) {
  return r.ok() ? "ok" : r.error().message;
}

TEST(ArgRecords, RefusalsTable) {
  // The readers run while the table is initialised, before the loop compares anything. Keys match
  // by exact case and unknown ones are ignored. Array elements are read before a surplus is
  // noticed: [1,"b"] is too long for one field, yet the integer is what gets reported. In chat
  // arguments a missing agent is allowed but a null one is not.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {outcome(read_connect_args(parse(R"({"code":"abc","extra":{"x":[1]},"z":null})"))), "ok"},
      {outcome(read_connect_args(parse(R"({"Code":"abc"})"))), "missing field `code`"},
      {outcome(read_connect_args(parse(R"({})"))), "missing field `code`"},
      {outcome(read_connect_args(parse(R"({"code":null})"))), "invalid type: null, expected a string"},
      {outcome(read_connect_args(parse(R"("abc")"))), "invalid type: string \"abc\", expected struct ConnectArgs"},
      {outcome(read_connect_args(parse(R"(["abc"])"))), "ok"},
      {outcome(read_connect_args(parse(R"([])"))), "invalid length 0, expected struct ConnectArgs with 1 element"},
      {outcome(read_connect_args(parse(R"(["a","b"])"))), "invalid length 2, expected fewer elements in array"},
      {outcome(read_connect_args(parse(R"([1,"b"])"))), "invalid type: integer `1`, expected a string"},
      {outcome(read_chat_send_args(parse(R"({})"))), "missing field `code`"},
      {outcome(read_chat_send_args(parse(R"({"code":"c","text":"t","agent":null})"))),
       "invalid type: null, expected a boolean"},
      {outcome(read_chat_send_args(parse(R"({"code":"c","text":"t","agent":"true"})"))),
       "invalid type: string \"true\", expected a boolean"},
      {outcome(read_chat_send_args(parse(R"(["c"])"))), "invalid length 1, expected struct ChatSendArgs with 3 elements"},
      {outcome(read_chat_send_args(parse(R"(["c","t",true,1])"))), "invalid length 4, expected fewer elements in array"},
      {outcome(read_settings_patch(parse(R"({"device_name":"n","signaling_base_url":"u","default_quality":"q","default_viewer_scale":"s"})"))),
       "missing field `skipped_onboarding`"},
      {outcome(read_settings_patch(parse(R"({"signaling_base_url":"u","default_quality":"q","skipped_onboarding":true})"))),
       "missing field `device_name`"},
      // With two fields of the wrong kind, the key that sorts first is reported.
      {outcome(read_settings_patch(parse(R"({"device_name":1,"default_quality":2})"))),
       "invalid type: integer `2`, expected a string"},
      // A wrong kind wins over a missing field.
      {outcome(read_settings_patch(parse(R"({"skipped_onboarding":"yes"})"))),
       "invalid type: string \"yes\", expected a boolean"},
      {outcome(read_select_monitor_args(parse(R"({"monitor_id":1})"))), "invalid type: integer `1`, expected a string"},
      {outcome(read_select_monitor_args(parse(R"({"monitor_id":1.5})"))),
       "invalid type: floating point `1.5`, expected a string"},
      {outcome(read_agent_configure_args(parse(R"([null])"))),
       "invalid length 1, expected struct AgentConfigureArgs with 3 elements"},
      {outcome(read_agent_configure_args(parse(R"({"api_key":7})"))), "invalid type: integer `7`, expected a string"},
      {outcome(read_account_credentials_args(parse(R"({"username":"u","password":["p"]})"))),
       "invalid type: sequence, expected a string"},
      {outcome(read_rename_favorite_args(parse(R"({"id":"1","name":{}})"))), "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ArgRecords, DefaultsAndOptionalFields) {
  // The refusal of a shorter array speaks of 3 elements, but two are enough here because agent
  // falls back to false.
  auto two = read_chat_send_args(parse(R"(["c","t"])"));
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(two->agent);
  auto absent = read_chat_send_args(parse(R"({"code":"c","text":""})"));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->agent);
  EXPECT_EQ(absent->text, "");
  auto nothing = read_agent_configure_args(parse("{}"));
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->api_key || nothing->base_url || nothing->model);
  // A null in an array leaves its field unset but still counts towards the length, which is why
  // [null] is refused in the table above.
  auto nulls = read_agent_configure_args(parse("[null,null,null]"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->api_key || nulls->base_url || nulls->model);
  auto some = read_agent_configure_args(parse(R"({"api_key":null,"model":" m "})"));
  ASSERT_TRUE(some.ok());
  EXPECT_FALSE(some->api_key.has_value());
  EXPECT_EQ(some->model, " m ");  // copied unchanged
  // The extra device_id and device_token do not make the read fail. Empty strings and the quality
  // "Q" pass too: this reader judges presence and kind, not the value.
  auto patch = read_settings_patch(parse(R"({"device_name":" x ","signaling_base_url":"","default_quality":"Q","default_viewer_scale":"","skipped_onboarding":true,"device_id":"evil","device_token":"evil"})"));
  ASSERT_TRUE(patch.ok());
  EXPECT_EQ(patch->device_name, " x ");
  EXPECT_TRUE(patch->skipped_onboarding);
}

}  // namespace
}  // namespace shell
