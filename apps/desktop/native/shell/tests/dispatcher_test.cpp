#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_app.hpp"

namespace shell {
namespace {

using testing::TestApp;

TEST(Dispatcher, KnowsExactlyTheFortyTwoNames) {
  const auto& names = command_names();
  // The set drops duplicates, so equal sizes prove that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  TestApp app;
  for (const auto& name : names) {
    // Every name is recognised, whatever its command then answers.
    auto r = app.call(name);
    if (!r.ok()) {
      EXPECT_NE(r.error().message, command_not_found_text(name)) << name;
    }
  }
  EXPECT_EQ(names.size(), 43u);  // 42 and computers_sync
}

TEST(Dispatcher, RepliesAndRefusalsTable) {
  // One app serves the whole table, so a row that changes its state is felt by the rows after it.
  TestApp app({testing::settings_with("")});
  struct Case {
    std::string name;
    std::string args;
    std::string outcome;  // "ok: <reply>" or the error text
  } cases[] = {
      {"Connect", R"({"args":{"code":"x"}})", "Command Connect not found"},
      {"nope", "{}", "Command nope not found"},
      {"", "{}", "Command  not found"},
      {"connect", "{}", "invalid args `args` for command `connect`: command connect missing required key args"},
      {"connect", R"({"args":"abc"})",
       "invalid args `args` for command `connect`: invalid type: string \"abc\", expected struct ConnectArgs"},
      {"connect", R"({"args":{}})", "invalid args `args` for command `connect`: missing field `code`"},
      {"connect", R"({"args":{"code":"  "}})", "Enter the host machine's connection code."},
      {"connect", R"({"args":{"code":"abc"}})", "Check the code: a connection code is 16 characters, 0-9 and a-f."},
      {"connect", R"({"args":{"code":"ABCDEF0123456789"}})", "engine not started (set the signaling URL and go online first)"},
      {"chat_history", R"({"code":5})",
       "invalid args `code` for command `chat_history`: invalid type: integer `5`, expected a string"},
      {"chat_history", R"({"code":null})",
       "invalid args `code` for command `chat_history`: invalid type: null, expected a string"},
      {"viewer_set_scale", "{}",
       "invalid args `scale` for command `viewer_set_scale`: command viewer_set_scale missing required key scale"},
      {"viewer_set_scale", R"({"scale":""})", "unknown scale mode \"\""},
      {"set_settings", R"({"args":{}})",
       "invalid args `patch` for command `set_settings`: command set_settings missing required key patch"},
      {"engine_status", R"({"unrelated":[1,2],"args":"x"})", "engine not started (set the signaling URL and go online first)"},
      {"pairing_remove", R"({"code":"AB "})", "ok: null"},
      {"agent_reset", R"({"x":1})", "ok: null"},
      {"agent_status", "{}", R"(ok: {"base_url":"b","busy":false,"configured":false,"model":"m"})"},
      {"pairings_list", "{}", "ok: []"},
  };
  // The connect rows follow the order of the checks: key present, right type, field present, not
  // blank, well formed, engine running. "abc" has 3 characters and stops at the format check,
  // while "ABCDEF0123456789" has 16, passes it despite the capitals, and is refused only because
  // no engine runs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto r = app.call(c.name, c.args);
    EXPECT_EQ(r.ok() ? "ok: " + *r : r.error().message, c.outcome);
  }
}

TEST(Dispatcher, ArgumentsThatAreNotAnObjectHaveNoKeys) {
  TestApp app;
  // This is the array ["args"]: it holds the word as an element, not as a key, so the lookup must
  // report the key missing.
  auto args = nlohmann::json::array({"args"});
  auto r = invoke_handler(*app.app, "add_favorite", args);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().message,
            "invalid args `args` for command `add_favorite`: command add_favorite missing required key args");
  EXPECT_TRUE(invoke_handler(*app.app, "get_identity", nlohmann::json(nullptr))->ok());
}

TEST(Dispatcher, AssistantCommandsReachTheAssistant) {
  TestApp app;
  EXPECT_EQ(app.ok("agent_send", R"({"args":{"text":" hi "}})"), "null");
  // The surrounding spaces must survive, which shows the text is handed on untrimmed.
  EXPECT_EQ(app.assistant->sent, std::vector<std::string>{" hi "});
  app.ok("agent_configure", R"({"args":{"model":"x"}})");
  ASSERT_TRUE(app.assistant->configured.has_value());
  EXPECT_EQ(app.assistant->configured->model, "x");
  // Read just before the reset, so respawns caused by the earlier commands do not count.
  const int before = app.assistant->respawns;
  app.ok("agent_reset");
  EXPECT_EQ(app.assistant->respawns, before + 1);
}

}  // namespace
}  // namespace shell
