/*
 * Runs the account, computer, chat history and pairing commands through a TestApp and compares the
 * exact JSON or error text they answer. The account and chat services behind it record the calls
 * they get as strings, so a test can check what was answered as well as what reached a service,
 * and in which order. Within one test the session and the saved account carry over from one
 * command to the next.
 */
#include <gtest/gtest.h>

#include "test_app.hpp"

namespace shell {
namespace {

using testing::TestApp;

constexpr std::string_view kNoService = "No account service configured. Open Settings and set the service URL first.";
constexpr std::string_view kLoggedOut = R"({"status":"logged_out","username":null,"expires_ms":null})";

// The URL is three spaces and reaches the service untrimmed: the recorded text is the call's name,
// one separating space and those three. Nothing else may be recorded, so the refusal comes before
// any other request.
TEST(AccountCommands, ABlankServiceUrlStopsTheServiceCommandsButNotTheState) {
  TestApp app({testing::settings_with("   ")});
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"account_login", R"({"args":{"username":"alice","password":"password1"}})"},
           {"account_register", R"({"args":{"username":"alice","password":"password1"}})"},
           {"account_unlock", R"({"args":{"password":"password1"}})"},
           {"computers_list", "{}"},
           {"computer_add", R"({"args":{"name":"n","code":"c"}})"},
           {"computer_add_this", "{}"},
           {"computer_remove", R"({"args":{"id":"1"}})"},
           {"computer_rename", R"({"args":{"id":"1","name":"n"}})"},
           {"computers_presence", "{}"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.error(name, args), kNoService);
  }
  // The service was always told the URL first, and asked nothing.
  for (const auto& call : app.account->calls) EXPECT_EQ(call, "set_base_url    ");
  EXPECT_EQ(app.ok("account_state"), kLoggedOut);
  EXPECT_EQ(app.ok("account_logout"), kLoggedOut);
}

TEST(AccountCommands, TheSavedTokenIsCheckedOncePerRun) {
  TestApp app({testing::settings_with("https://s.example")});
  {
    // The block ends the lock on the store before the commands below run, as they read the saved
    // account from that store.
    auto store = app.app->services().store.lock();
    ASSERT_TRUE(store->save_account({1, "alice", "a", "b", "c", "d"}).ok());
  }
  const std::string saved = R"({"status":"saved_account","username":"alice","expires_ms":null})";
  EXPECT_EQ(app.ok("account_state"), saved);
  EXPECT_EQ(app.ok("account_state"), saved);
  EXPECT_EQ(app.account->calls, std::vector<std::string>{"check_saved_session"});
}

TEST(AccountCommands, SignInFlowsAnswerTheDerivedState) {
  TestApp app({testing::settings_with("https://s.example")});
  EXPECT_EQ(app.error("computers_list"), "Not signed in — unlock or sign in first.");
  EXPECT_EQ(app.ok("account_login", R"({"args":{"username":"alice","password":"password1"}})"),
            R"({"status":"logged_in","username":"alice","expires_ms":1700000000000})");
  // The first URL call belongs to the refused computers_list, the second to the login: a command
  // without a session stops after the URL is set.
  EXPECT_EQ(app.account->calls, (std::vector<std::string>{"set_base_url https://s.example", "set_base_url https://s.example",
                                                          "login alice"}));
  // Both codes have the same digits, but the second is in capitals and comes back with is_self
  // false, as the comparison with this machine's id is case-sensitive.
  app.account->session_->computers = {{"1", "Mine", std::string(testing::kDeviceId), 1, 1}, {"2", "Other", "00112233AABBCCDD", 1, 1}};
  EXPECT_EQ(app.ok("computers_list"),
            R"({"computers":[{"id":"1","name":"Mine","code":"00112233aabbccdd","added_at_ms":1,"updated_at_ms":1,"is_self":true},)"
            R"({"id":"2","name":"Other","code":"00112233AABBCCDD","added_at_ms":1,"updated_at_ms":1,"is_self":false}],"server_version":3})");
  app.account->fail_with = "service error 409 username_taken";
  EXPECT_EQ(app.error("account_register", R"({"args":{"username":"bob","password":"password1"}})"),
            "service error 409 username_taken");
  app.account->fail_with.reset();
  {
    auto store = app.app->services().store.lock();
    ASSERT_TRUE(store->save_account({1, "alice", "a", "b", "c", "d"}).ok());
  }
  // A saved account outlives the logout, so the state falls back to saved_account instead of
  // logged_out; the session itself is gone, as the next refusal shows.
  EXPECT_EQ(app.ok("account_logout"), R"({"status":"saved_account","username":"alice","expires_ms":null})");
  EXPECT_EQ(app.error("computers_presence"), "Not signed in — unlock or sign in first.");
}

TEST(AccountCommands, ComputerCommandsPassThisMachinesIdentity) {
  TestApp app({testing::settings_with("https://s.example", "balanced", "fit", " Study ")});
  app.ok("account_login", R"({"args":{"username":"alice","password":"password1"}})");
  app.account->calls.clear();
  app.ok("computer_add_this");
  app.ok("computer_add", R"({"args":{"name":"Laptop","code":"FFEE"}})");
  EXPECT_EQ(app.ok("computers_presence"), R"({"online":["aa","bb"]})");
  // The name " Study " from the settings arrives trimmed, and this machine's own id serves as its
  // code; a code passed by computer_add goes through unchanged.
  const std::vector<std::string> want = {
      "set_base_url https://s.example", "add_computer 00112233aabbccdd Study 00112233aabbccdd",
      "set_base_url https://s.example", "add_computer 00112233aabbccdd Laptop FFEE",
      "set_base_url https://s.example", "presence"};
  EXPECT_EQ(app.account->calls, want);
}

TEST(AccountCommands, ChatHistoryAndPairingsGoToTheChatService) {
  TestApp app;
  app.chat->history["abcd"] = {{1, 2, "user", "hi"}};
  // The history lookup trims and lower-cases the code, so "  ABCD " finds abcd, while
  // pairing_remove below hands over " AB " with its spaces and capitals.
  EXPECT_EQ(app.ok("chat_history", R"({"code":"  ABCD "})"), R"([{"id":1,"ts_ms":2,"sender":"user","body":"hi"}])");
  EXPECT_EQ(app.ok("chat_history", R"({"code":"none"})"), "[]");
  EXPECT_EQ(app.ok("pairing_remove", R"({"code":" AB "})"), "null");
  EXPECT_EQ(app.chat->calls().back(), "remove_pairing  AB ");
}

}  // namespace
}  // namespace shell
