// The account and computer commands of the application over the real account service and the
// development service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account_service.hpp"
#include "account_fixture.hpp"
#include "test_app.hpp"
#include "jsonio/value.hpp"

namespace account {
namespace {

using nlohmann::json;
using shell::testing::TestApp;

// The steps share one app and one service, so their order matters: registering opens the session
// that adding and presence need, and signing out leaves the saved account that the failing unlock
// is tried on.
TEST(AccountCommands, SignUpListComputersAndSignOut) {
  dev_server::testing::RunningAccounts svc;
  shell::testing::TestAppOptions options;
  // The name "Desk PC" set here is the one computer_add_this gives this machine's entry below.
  options.settings_json = shell::testing::settings_with(svc.base_url(), "balanced", "fit", "Desk PC");
  options.make_account = [](std::string base_url, std::shared_ptr<store::CredentialProvider> credentials) {
    return make_account_service(std::move(base_url), std::move(credentials));
  };
  TestApp app(options);
  EXPECT_EQ(app.ok("account_state"), R"({"status":"logged_out","username":null,"expires_ms":null})");
  EXPECT_EQ(app.ok("account_register", R"({"args":{"username":" Alice ","password":"password1"}})"),
            R"({"status":"logged_in","username":"alice","expires_ms":null})");  // no end time known yet

  const json list = (*jsonio::parse_value(app.ok("computer_add_this")));
  ASSERT_EQ(list["computers"].size(), 1u);
  EXPECT_EQ(list["computers"][0]["code"], shell::testing::kDeviceId);
  EXPECT_EQ(list["computers"][0]["name"], "Desk PC");
  EXPECT_EQ(list["computers"][0]["is_self"], true);
  // Registering uploads the still empty list as version 1 and the add uploads version 2, so a 2
  // shows that the change reached the service and was not just cached here.
  EXPECT_EQ(list["server_version"], 2);
  svc.accounts().set_online(std::string(shell::testing::kDeviceId), true);
  EXPECT_EQ(app.ok("computers_presence"), R"({"online":["00112233aabbccdd"]})");
  // The favorites follow the list.
  EXPECT_EQ(app.app->services().store.lock()->favorites().size(), 1u);

  EXPECT_EQ(app.ok("account_logout"), R"({"status":"saved_account","username":"alice","expires_ms":null})");
  EXPECT_EQ(app.error("computers_list"), "Not signed in — unlock or sign in first.");
  // This password is 14 characters long, so it passes the local 8–128 check and the refusal comes
  // from the service.
  EXPECT_EQ(app.error("account_unlock", R"({"args":{"password":"wrong-password"}})"),
            "service error 401 invalid_credentials");
  // A failed unlock leaves the saved account in place, so the user can try again.
  EXPECT_EQ(app.ok("account_state"), R"({"status":"saved_account","username":"alice","expires_ms":null})");
}

}  // namespace
}  // namespace account
