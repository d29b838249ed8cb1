/*
 * Pins the exact JSON text, key order included, that reply_json() makes of the account, computer,
 * presence, identity and pairing records, so a renamed, moved or added field fails here.
 */
#include "shell/reply_records.hpp"

#include <gtest/gtest.h>

using app_core::computers_view;
using app_core::PresenceView;

namespace shell {
namespace {

TEST(ReplyRecords, GoldenBytes) {
  EXPECT_EQ(reply_json(account_state_view(std::nullopt, 0, std::nullopt)),
            R"({"status":"logged_out","username":null,"expires_ms":null})");
  EXPECT_EQ(reply_json(account_state_view(std::nullopt, 0, std::string("alice"))),
            R"({"status":"saved_account","username":"alice","expires_ms":null})");
  // A live session wins over the saved account: bob is shown, not alice. An expiry of 0 is written
  // as null.
  EXPECT_EQ(reply_json(account_state_view(std::string("bob"), 0, std::string("alice"))),
            R"({"status":"logged_in","username":"bob","expires_ms":null})");
  EXPECT_EQ(reply_json(account_state_view(std::string("bob"), 1700000000000, std::nullopt)),
            R"({"status":"logged_in","username":"bob","expires_ms":1700000000000})");
  // is_self compares codes by exact case, so "ABC" is not the machine "abc".
  const std::vector<store::RosterEntry> roster = {{"1", "Mine", "abc", 1, 2}, {"2", "Other", "ABC", 3, 4}};
  EXPECT_EQ(reply_json(computers_view(roster, 9, "abc")),
            R"({"computers":[{"id":"1","name":"Mine","code":"abc","added_at_ms":1,"updated_at_ms":2,"is_self":true},)"
            R"({"id":"2","name":"Other","code":"ABC","added_at_ms":3,"updated_at_ms":4,"is_self":false}],"server_version":9})");
  EXPECT_EQ(reply_json(computers_view({}, 4, "abc")), R"({"computers":[],"server_version":4})");
  EXPECT_EQ(reply_json(PresenceView{{"b", "a"}}), R"({"online":["b","a"]})");
  EXPECT_EQ(reply_json(IdentityView{"id", "n", "id"}), R"({"device_id":"id","device_name":"n","connection_code":"id"})");
  // The pairing's fourth field, "secret", must stay out of the reply.
  EXPECT_EQ(reply_json(std::vector<store::Pairing>{{"c", 5, true, "secret"}}),
            R"([{"code":"c","created_ms":5,"pending_ack":true}])");
}

}  // namespace
}  // namespace shell
