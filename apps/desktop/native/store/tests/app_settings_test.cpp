/*
 * Pins down how the application settings are read from JSON and written back. The tests go from
 * fresh defaults through the object and array forms to refused input, and compare error messages
 * in full, including line and column. A shared sample with just the five required keys serves as
 * the base, and some cases drop its closing brace to append another key.
 */
#include "store/app_settings.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace store {
namespace {

// The pattern also matches an empty string, so the size check does the real work on length.
bool lower_hex(const std::string& s, std::size_t length) {
  return s.size() == length && std::regex_match(s, std::regex("[0-9a-f]*"));
}

// The odd values are deliberate: the blanks around Desk, and "medium" and "Fit", which differ from
// the defaults "balanced" and "fit", show whether the reader alters anything.
const char* kFive = R"({"device_id":"0011223344556677","device_name":" Desk ","signaling_base_url":"https://s.example","default_quality":"medium","default_viewer_scale":"Fit"})";

TEST(AppSettings, DefaultsDrawAFreshIdentityEachTime) {
  const auto a = AppSettings::make_default();
  const auto b = AppSettings::make_default();
  EXPECT_TRUE(lower_hex(a.device_id, 16));
  EXPECT_TRUE(lower_hex(a.device_token, 64));
  // Two equal draws of 8 random bytes are possible in theory, but at one in 2^64 they will not
  // upset the test.
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.device_token, b.device_token);
  EXPECT_EQ(a.device_name, "");
  EXPECT_EQ(a.default_quality, "balanced");
  EXPECT_EQ(a.default_viewer_scale, "fit");
  EXPECT_FALSE(a.skipped_onboarding);
  EXPECT_EQ(a.agent_model, "deepseek-flash");
  EXPECT_TRUE(a.agent_base_url.ends_with("/v1"));
  EXPECT_EQ(a.signaling_base_url, "http://127.0.0.1:8787");  // the local development service
}

TEST(AppSettings, TheFiveRequiredKeysReadWithDefaultsForTheRestAndWriteAllNine) {
  auto s = read_app_settings(kFive);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->device_name, " Desk ");        // kept as read
  EXPECT_EQ(s->default_quality, "medium");    // not interpreted here
  // The sample has no token, so the reader must have drawn one. It differs on each run, which is
  // why the expected text below takes it from the result.
  EXPECT_TRUE(lower_hex(s->device_token, 64));
  EXPECT_FALSE(s->skipped_onboarding);
  EXPECT_EQ(s->agent_base_url, kDefaultAgentBaseUrl);
  EXPECT_EQ(s->agent_model, kDefaultAgentModel);
  const std::string text = pretty_settings_json(*s);
  EXPECT_EQ(text, "{\n  \"device_id\": \"0011223344556677\",\n  \"device_name\": \" Desk \",\n"
                  "  \"signaling_base_url\": \"https://s.example\",\n  \"default_quality\": \"medium\",\n"
                  "  \"default_viewer_scale\": \"Fit\",\n  \"device_token\": \"" + s->device_token + "\",\n"
                  "  \"skipped_onboarding\": false,\n  \"agent_base_url\": \"" + std::string(kDefaultAgentBaseUrl) + "\",\n"
                  "  \"agent_model\": \"deepseek-flash\"\n}");
  // Reading the written text gives back an equal value, so the drawn token survives and is not
  // drawn again.
  EXPECT_EQ(*read_app_settings(text), *s);
}

// Elements go by position, in the order the object form is written: the five required ones, then
// token, onboarding flag, base URL and model. Whatever is left off the end takes its default.
TEST(AppSettings, ArrayFormNeedsFiveToNineElements) {
  auto five = read_app_settings(R"(["id","","u","q","s"])");
  ASSERT_TRUE(five.ok()) << five.error().message;
  EXPECT_EQ(five->default_viewer_scale, "s");
  EXPECT_EQ(five->agent_model, kDefaultAgentModel);
  auto nine = read_app_settings(R"(["id","","u","q","s","t",true,"b","m"])");
  ASSERT_TRUE(nine.ok()) << nine.error().message;
  EXPECT_EQ(nine->device_token, "t");
  EXPECT_TRUE(nine->skipped_onboarding);
  EXPECT_EQ(nine->agent_model, "m");
}

TEST(AppSettings, Refusals) {
  // Columns count from 1 and point at the last character read. In the duplicate case, column 28 is
  // the closing quote of the second key; a missing field is reported at the closing brace. The
  // sample without its brace has 151 characters, and the 23 of the appended key and value end at
  // column 174. With ten elements, column 40 is where the tenth begins.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"device_id":"a","signaling_base_url":"","default_quality":"","default_viewer_scale":""})",
       "missing field `device_name` at line 1 column 88"},
      {"{}", "missing field `device_id` at line 1 column 2"},
      {R"({"device_id":"a","device_name":null})", "invalid type: null, expected a string at line 1 column 35"},
      {std::string(kFive).substr(0, std::string(kFive).size() - 1) + R"(,"skipped_onboarding":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 174"},
      {std::string(kFive).substr(0, std::string(kFive).size() - 1) + R"(,"skipped_onboarding":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 179"},
      {R"({"device_id":"a","device_id":"b"})", "duplicate field `device_id` at line 1 column 28"},
      {R"(["a","b","c","d"])", "invalid length 4, expected struct AppSettings with 9 elements at line 1 column 17"},
      {R"(["a","b","c","d","e","f",false,"g","h","i"])", "trailing characters at line 1 column 40"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"true", "invalid type: boolean `true`, expected struct AppSettings at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // Adds the input to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.text);
    auto s = read_app_settings(c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
  }
}

// The unknown value is nested on purpose: the reader has to skip the object and its inner array as
// a whole to reach the end.
TEST(AppSettings, UnknownKeysAreReadAndDropped) {
  const std::string text =
      std::string(kFive).substr(0, std::string(kFive).size() - 1) + R"(,"theme":{"dark":[true,null]}})";
  auto s = read_app_settings(text);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(pretty_settings_json(*s).find("theme"), std::string::npos);
}

}  // namespace
}  // namespace store
