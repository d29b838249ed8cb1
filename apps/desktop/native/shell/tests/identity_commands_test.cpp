#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "jsonio/value.hpp"
#include "store/app_settings.hpp"
#include "test_app.hpp"

namespace shell {
namespace {

using testing::TestApp;

// Sets or removes COMPUTERNAME for one test and puts it back afterwards.
class ComputerName {
 public:
  explicit ComputerName(const char* value) {
    if (const char* old = std::getenv("COMPUTERNAME")) old_ = old;
    if (value) {
      setenv("COMPUTERNAME", value, 1);
    } else {
      unsetenv("COMPUTERNAME");
    }
  }
  ~ComputerName() {
    if (old_) {
      setenv("COMPUTERNAME", old_->c_str(), 1);
    } else {
      unsetenv("COMPUTERNAME");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string field(const std::string& reply, const char* key) {
  return (*jsonio::parse_value(reply))[key].get<std::string>();
}

TEST(IdentityCommands, DisplayNameComesFromTheSettingsThenTheEnvironment) {
  struct Case {
    const char* device_name;
    const char* computer_name;  // nullptr: unset
    const char* shown;
  } cases[] = {
      {"  Desk  ", "PC", "Desk"},
      {"   ", "PC-1", "PC-1"},
      {"", "  spaced  ", "  spaced  "},
      {"", "", ""},
      {"", nullptr, "this-pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_name);
    ComputerName env(c.computer_name);
    TestApp app({testing::settings_with("https://s.example", "balanced", "fit", c.device_name)});
    const std::string reply = app.ok("get_identity");
    EXPECT_EQ(field(reply, "device_name"), c.shown);
    EXPECT_EQ(field(reply, "device_id"), testing::kDeviceId);
    EXPECT_EQ(field(reply, "connection_code"), testing::kDeviceId);
  }
}

TEST(IdentityCommands, SetSettingsTrimsTheUrlKeepsTheRestAndNeverShowsTheToken) {
  TestApp app({testing::settings_with("https://s.example")});
  const std::string reply = app.ok(
      "set_settings",
      R"({"patch":{"device_name":" My PC ","signaling_base_url":" \n https://new.example \t","default_quality":"medium",)"
      R"("default_viewer_scale":"Fit","skipped_onboarding":true,"device_id":"evil","device_token":"evil"}})");
  EXPECT_EQ(reply, R"({"device_id":"00112233aabbccdd","device_name":" My PC ","signaling_base_url":"https://new.example",)"
                   R"("default_quality":"medium","default_viewer_scale":"Fit","skipped_onboarding":true})");
  EXPECT_EQ(app.ok("get_settings"), reply);
  EXPECT_EQ(field(app.ok("get_identity"), "device_name"), "My PC");
  auto stored = store::read_app_settings([&] {
    std::ifstream in(app.folder / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->device_token, testing::kToken);
  EXPECT_EQ(stored->device_id, testing::kDeviceId);
  EXPECT_EQ(stored->agent_model, store::kDefaultAgentModel);
}

TEST(IdentityCommands, PlainHttpServiceUrlsOnlyForThisMachine) {
  TestApp app({testing::settings_with("https://s.example")});
  const auto patch = [](const std::string& url) {
    return R"({"patch":{"device_name":"","signaling_base_url":")" + url +
           R"(","default_quality":"balanced","default_viewer_scale":"fit","skipped_onboarding":false}})";
  };
  for (const char* url : {"http://127.0.0.1:8787", "http://localhost/", "http://[::1]:9000", "", "https://x.example"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(app.call("set_settings", patch(url)).ok());
  }
  for (const char* url : {"http://example.com", "HTTP://10.0.0.5:80", "http://localhost.evil.com", "ws://host",
                          "http://127.0.0.1@evil.com"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(app.error("set_settings", patch(url)),
              "Plain http:// is only allowed for this machine (localhost); use an https:// address.");
  }
  EXPECT_EQ(field(app.ok("get_settings"), "signaling_base_url"), "https://x.example");
}

TEST(IdentityCommands, AFailedSaveAnswersItsTextButMemoryHasTheChange) {
  TestApp app({testing::settings_with("https://s.example")});
  std::filesystem::create_directory(app.folder / "settings.tmp");
  const std::string err = app.error("set_settings",
                                    R"({"patch":{"device_name":"New","signaling_base_url":"","default_quality":"low",)"
                                    R"("default_viewer_scale":"fit","skipped_onboarding":false}})");
  EXPECT_EQ(err, "write " + (app.folder / "settings.tmp").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(field(app.ok("get_settings"), "device_name"), "New");
}

TEST(IdentityCommands, FavoritesThroughTheCommands) {
  TestApp app;
  const std::string added = app.ok("add_favorite", R"({"args":{"name":" Desk ","code":" abc "}})");
  const auto fav = *jsonio::parse_value(added);
  EXPECT_TRUE(std::regex_match(fav["id"].get<std::string>(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(added, R"({"id":")" + fav["id"].get<std::string>() + R"(","name":"Desk","code":"abc"})");
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":"abc  "}})"), "this code is already in favorites");
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":" "}})"), "connection code is empty");
  app.ok("add_favorite", R"({"args":{"name":"","code":"ABC"}})");
  EXPECT_EQ(jsonio::parse_value(app.ok("list_favorites"))->size(), 2u);
  const std::string id = fav["id"].get<std::string>();
  EXPECT_EQ(app.ok("rename_favorite", R"({"args":{"id":")" + id + R"(","name":"   "}})"),
            R"({"id":")" + id + R"(","name":"","code":"abc"})");
  EXPECT_EQ(app.error("remove_favorite", R"({"args":{"id":"nope"}})"), "favorite not found");
  const std::string remaining = app.ok("remove_favorite", R"({"args":{"id":")" + id + R"("}})");
  EXPECT_EQ((*jsonio::parse_value(remaining)).size(), 1u);
  EXPECT_EQ((*jsonio::parse_value(remaining))[0]["code"], "ABC");
}

}  // namespace
}  // namespace shell
