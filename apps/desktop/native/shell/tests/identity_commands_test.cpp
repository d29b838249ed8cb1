/*
 * Sends the identity, settings and favorites commands to a TestApp and compares the reply or error
 * text with the exact text expected. A test passes JSON arguments through ok(), error() or call(),
 * then reads the effect back by a further command, from settings.json in the app's folder, or from
 * the calls recorded by app.account. Commands within a test act on the same application, so their
 * order matters: a duplicate is refused only because an earlier add succeeded, and a rename or
 * remove uses the id that add returned.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "jsonio/value.hpp"
#include "shell/device_name.hpp"
#include "store/app_settings.hpp"
#include "test_app.hpp"

using app_core::AccountSession;

namespace shell {
namespace {

using testing::TestApp;

// The parse result is dereferenced unchecked, so `reply` must be valid JSON with a string under
// `key`, as the replies of ok() are here.
std::string field(const std::string& reply, const char* key) {
  return (*jsonio::parse_value(reply))[key].get<std::string>();
}

// The setting wins once trimmed: "  Desk  " shows as "Desk", and three blanks count as no name.
// The host name comes next, with its domain kept. "this-pc" is left for a host name that is empty,
// missing, or not UTF-8, as the bytes ff fe never are.
TEST(IdentityCommands, DisplayNameComesFromTheSettingsThenTheHostName) {
  struct Case {
    const char* device_name;
    std::optional<std::string> host_name;  // nullopt: gethostname failed
    const char* shown;
  } cases[] = {
      {"  Desk  ", "den", "Desk"},
      {"   ", "den-1", "den-1"},
      {"", "den.example.org", "den.example.org"},
      {"", "", "this-pc"},
      {"", std::string("\xff\xfe"), "this-pc"},
      {"", std::nullopt, "this-pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device_name);
    EXPECT_EQ(device_name_from(c.device_name, c.host_name), c.shown);
  }
}

// The expected name is read from the machine running the test, so no fixed host name is assumed;
// the two assertions come first because *host is used in the loop.
TEST(IdentityCommands, AnUnnamedMachineShowsItsHostName) {
  const std::optional<std::string> host = machine_host_name();
  ASSERT_TRUE(host.has_value());
  ASSERT_FALSE(host->empty());
  for (const char* device_name : {"", "  ", "Desk"}) {
    SCOPED_TRACE(device_name);
    TestApp app({testing::settings_with("https://s.example", "balanced", "fit", device_name)});
    const std::string reply = app.ok("get_identity");
    // Two blanks behave like the empty setting, so the first two rounds expect the host name and
    // only "Desk" is shown as set.
    EXPECT_EQ(field(reply, "device_name"), std::string(device_name) == "Desk" ? "Desk" : *host);
    EXPECT_EQ(field(reply, "device_id"), testing::kDeviceId);
    EXPECT_EQ(field(reply, "connection_code"), testing::kDeviceId);
  }
}

// The patch tries to set device_id and device_token too; both are ignored, while the URL loses its
// surrounding blanks, tab and newline.
TEST(IdentityCommands, SetSettingsTrimsTheUrlKeepsTheRestAndNeverShowsTheToken) {
  TestApp app({testing::settings_with("https://s.example")});
  const std::string reply = app.ok(
      "set_settings",
      R"({"patch":{"device_name":" My PC ","signaling_base_url":" \n https://new.example \t","default_quality":"medium",)"
      R"("default_viewer_scale":"Fit","skipped_onboarding":true,"device_id":"evil","device_token":"evil"}})");
  // Comparing the whole text also proves that no token field is present. The device name keeps its
  // blanks here, " My PC "; get_identity trims it when it is shown.
  EXPECT_EQ(reply, R"({"device_id":"00112233aabbccdd","device_name":" My PC ","signaling_base_url":"https://new.example",)"
                   R"("default_quality":"medium","default_viewer_scale":"Fit","skipped_onboarding":true})");
  EXPECT_EQ(app.ok("get_settings"), reply);
  EXPECT_EQ(field(app.ok("get_identity"), "device_name"), "My PC");
  // The token appears in no reply, so the file on disk is the one place to see that the save kept
  // it.
  auto stored = store::read_app_settings([&] {
    std::ifstream in(app.folder / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->device_token, testing::kToken);
  EXPECT_EQ(stored->device_id, testing::kDeviceId);
  EXPECT_EQ(stored->agent_model, store::kDefaultAgentModel);
}

// An empty URL and https to another host are accepted, http only for a loopback host. Other input
// is refused with a text naming the reason.
TEST(IdentityCommands, PlainHttpServiceUrlsOnlyForThisMachine) {
  TestApp app({testing::settings_with("https://s.example")});
  // The URL is pasted into the JSON without escaping, so the cases must not hold a quote or a
  // backslash.
  const auto patch = [](const std::string& url) {
    return R"({"patch":{"device_name":"","signaling_base_url":")" + url +
           R"(","default_quality":"balanced","default_viewer_scale":"fit","skipped_onboarding":false}})";
  };
  for (const char* url : {"http://127.0.0.1:8787", "http://localhost/", "http://[::1]:9000", "", "https://x.example"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(app.call("set_settings", patch(url)).ok());
  }
  for (const char* url : {"http://example.com", "HTTP://10.0.0.5:80", "http://localhost.evil.com",
                          "http://127.0.0.1@evil.com"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(app.error("set_settings", patch(url)),
              "Plain http:// is only allowed for this machine (localhost); use an https:// address.");
  }
  // Without a scheme the clients would pick a plain one and carry the device token in clear.
  const std::string example = ". Enter one such as https://signal.example.com or http://127.0.0.1:8787.";
  const struct {
    const char* url;
    const char* why;
  } refused[] = {
      {"10.9.9.9:8787", "it must begin with https:// (http:// only for this machine)"},
      {"signal.example.com", "it must begin with https:// (http:// only for this machine)"},
      {"ws://host", "it must begin with https:// (http:// only for this machine)"},
      {"ftp://host", "it must begin with https:// (http:// only for this machine)"},
      {"hello world", "it holds a blank"},
      {"https://hello world", "it holds a blank"},
      {"https://", "it names no host"},
      {"https:///api", "it names no host"},
      {"https://-x.example", "it names no host"},
      {"https://x_y.example", "it names no host"},
      {"https://x.example:99999", "its port is not a number from 1 to 65535"},
      {"https://x.example:", "its port is not a number from 1 to 65535"},
      {"http://127.0.0.1:0", "its port is not a number from 1 to 65535"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(app.error("set_settings", patch(r.url)),
              "\"" + std::string(r.url) + "\" is not a service address: " + r.why + example);
  }
  // A bracketed IPv6 host with port and path, and a scheme and host in mixed case, must pass the
  // same checks.
  for (const char* url : {"https://[2001:db8::1]:8443/base", "HTTPS://Signal.Example.com/", "https://x.example:443"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(app.call("set_settings", patch(url)).ok());
  }
  ASSERT_TRUE(app.call("set_settings", patch("https://x.example")).ok());
  EXPECT_EQ(field(app.ok("get_settings"), "signaling_base_url"), "https://x.example");
}

// A directory placed at the temporary file's path makes opening it for writing fail, even for
// root, which removing permissions would not.
TEST(IdentityCommands, AFailedSaveAnswersItsTextButMemoryHasTheChange) {
  TestApp app({testing::settings_with("https://s.example")});
  std::filesystem::create_directory(app.folder / "settings.tmp");
  const std::string err = app.error("set_settings",
                                    R"({"patch":{"device_name":"New","signaling_base_url":"","default_quality":"low",)"
                                    R"("default_viewer_scale":"fit","skipped_onboarding":false}})");
  EXPECT_EQ(err, "write " + (app.folder / "settings.tmp").string() + ": Is a directory (os error 21)");
  // The change is applied in memory and stays there although the save failed, so the running
  // application and the file can differ until a later save succeeds.
  EXPECT_EQ(field(app.ok("get_settings"), "device_name"), "New");
}

TEST(IdentityCommands, FavoritesThroughTheCommands) {
  TestApp app;
  // Both the name and the code arrive with blanks around them and are stored trimmed.
  const std::string added = app.ok("add_favorite", R"({"args":{"name":" Desk ","code":" abc0000000000000 "}})");
  const auto fav = *jsonio::parse_value(added);
  // The id differs from run to run, so its form is checked here and its value is then spliced into
  // the expected replies.
  EXPECT_TRUE(std::regex_match(fav["id"].get<std::string>(), std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(added, R"({"id":")" + fav["id"].get<std::string>() + R"(","name":"Desk","code":"abc0000000000000"})");
  // Codes are compared after trimming and lower-casing, so "ABC0000000000000  " is the code
  // already stored.
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":"ABC0000000000000  "}})"),
            "this code is already in favorites");
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":" "}})"), "connection code is empty");
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":"lab-1"}})"),
            "Check the code: a connection code is 16 characters, 0-9 and a-f.");
  // An empty name is allowed. The count of 2 that follows shows that the three refused adds left
  // nothing behind.
  app.ok("add_favorite", R"({"args":{"name":"","code":"ABC0000000000001"}})");
  EXPECT_EQ(jsonio::parse_value(app.ok("list_favorites"))->size(), 2u);
  const std::string id = fav["id"].get<std::string>();
  // Renaming to blanks clears the name instead of failing; id and code stay.
  EXPECT_EQ(app.ok("rename_favorite", R"({"args":{"id":")" + id + R"(","name":"   "}})"),
            R"({"id":")" + id + R"(","name":"","code":"abc0000000000000"})");
  EXPECT_EQ(app.error("remove_favorite", R"({"args":{"id":"nope"}})"), "favorite not found");
  // The reply to a removal is the remaining list, here the second favorite with its code in lower
  // case.
  const std::string remaining = app.ok("remove_favorite", R"({"args":{"id":")" + id + R"("}})");
  EXPECT_EQ((*jsonio::parse_value(remaining)).size(), 1u);
  EXPECT_EQ((*jsonio::parse_value(remaining))[0]["code"], "abc0000000000001");
}

// Signed in, the favorite commands change the account's list (which reaches its other machines);
// the favorites' own checks come first, so a refused code never reaches the account.
TEST(IdentityCommands, SignedInTheFavoriteCommandsChangeTheAccountsList) {
  TestApp app;
  // Setting the session directly signs the application in without a login command; it must precede
  // the first add, or that add would change the local list.
  app.account->session_ = AccountSession{"alice", 0, {}, 1};
  const std::string added = app.ok("add_favorite", R"({"args":{"name":" Lab ","code":" ABC0000000000000 "}})");
  const auto fav = *jsonio::parse_value(added);
  EXPECT_EQ(fav["code"], "abc0000000000000");
  EXPECT_EQ(fav["name"], "Lab");
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":"abc0000000000000"}})"),
            "this code is already in favorites");
  EXPECT_EQ(app.error("add_favorite", R"({"args":{"name":"x","code":"lab-1"}})"),
            "Check the code: a connection code is 16 characters, 0-9 and a-f.");
  const std::string id = fav["id"].get<std::string>();
  EXPECT_EQ((*jsonio::parse_value(app.ok("rename_favorite", R"({"args":{"id":")" + id + R"(","name":"Den"}})")))["name"], "Den");
  const auto remaining = jsonio::parse_value(app.ok("remove_favorite", R"({"args":{"id":")" + id + R"("}})"));
  EXPECT_TRUE(remaining->empty());
  // Other account calls may be recorded as well, so only the three that change the list are kept,
  // each cut at its first space to leave the call's name.
  std::vector<std::string> account_calls;
  for (const auto& c : app.account->calls) {
    if (c.starts_with("add_computer") || c.starts_with("rename_computer") || c.starts_with("remove_computer")) {
      account_calls.push_back(c.substr(0, c.find(' ')));
    }
  }
  // Three adds were sent but one add_computer is recorded: the duplicate and the malformed code
  // stopped before the account.
  EXPECT_EQ(account_calls, (std::vector<std::string>{"add_computer", "rename_computer", "remove_computer"}));
}

}  // namespace
}  // namespace shell
