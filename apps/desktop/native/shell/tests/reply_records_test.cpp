#include "shell/reply_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_core/status_reply.hpp"
#include "jsonio/value.hpp"

namespace shell {
namespace {

TEST(ReplyRecords, GoldenBytes) {
  EXPECT_EQ(reply_json(account_state_view(std::nullopt, 0, std::nullopt)),
            R"({"status":"logged_out","username":null,"expires_ms":null})");
  EXPECT_EQ(reply_json(account_state_view(std::nullopt, 0, std::string("alice"))),
            R"({"status":"saved_account","username":"alice","expires_ms":null})");
  EXPECT_EQ(reply_json(account_state_view(std::string("bob"), 0, std::string("alice"))),
            R"({"status":"logged_in","username":"bob","expires_ms":null})");
  EXPECT_EQ(reply_json(account_state_view(std::string("bob"), 1700000000000, std::nullopt)),
            R"({"status":"logged_in","username":"bob","expires_ms":1700000000000})");
  const std::vector<store::RosterEntry> roster = {{"1", "Mine", "abc", 1, 2}, {"2", "Other", "ABC", 3, 4}};
  EXPECT_EQ(reply_json(computers_view(roster, 9, "abc")),
            R"({"computers":[{"id":"1","name":"Mine","code":"abc","added_at_ms":1,"updated_at_ms":2,"is_self":true},)"
            R"({"id":"2","name":"Other","code":"ABC","added_at_ms":3,"updated_at_ms":4,"is_self":false}],"server_version":9})");
  EXPECT_EQ(reply_json(computers_view({}, 4, "abc")), R"({"computers":[],"server_version":4})");
  EXPECT_EQ(reply_json(PresenceView{{"b", "a"}}), R"({"online":["b","a"]})");
  EXPECT_EQ(reply_json(IdentityView{"id", "n", "id"}), R"({"device_id":"id","device_name":"n","connection_code":"id"})");
  EXPECT_EQ(reply_json(std::vector<store::Pairing>{{"c", 5, true, "secret"}}),
            R"([{"code":"c","created_ms":5,"pending_ack":true}])");
}

TEST(ReplyRecords, StatusReplyInBothForms) {
  engine::EngineStatus s;
  s.device_id = "hidden";
  s.viewer_hwnd = 77;
  s.host_state = "Connected";
  s.viewer_scale = "one_to_one";
  s.host_monitors = {{"DP-1", "DP-1 (1920x1080 @-1920,0)", 1920, 1080, false, -1920, 0}};
  s.quality = "high";
  s.counters.frames_captured = 5;
  s.counters.encoder_rebuilds = 1;
  const auto reply = status_reply(s);
  EXPECT_EQ(status_reply_text(reply),
            R"({"host_state":"Connected","controller_state":"Idle","session_id":null,)"
            R"("viewer":{"created":false,"fullscreen":false,"focused":false,"scale":"one_to_one"},)"
            R"j("host_monitors":[{"monitor_id":"DP-1","label":"DP-1 (1920x1080 @-1920,0)","width_px":1920,"height_px":1080,"is_primary":false,"desktop_left":-1920,"desktop_top":0}],)j"
            R"("peer_monitors":[],"active_monitor":null,"quality":"high","encoder":null,)"
            R"("counters":{"input_sent_fast":0,"input_sent_reliable":0,"input_all_keys_up_sent":0,"frames_captured":5,)"
            R"("frames_encoded":0,"frames_presented":0,"keyframes":0,"monitor_switches":0,"encoder_rebuilds":1}})");
  EXPECT_EQ(jsonio::compact_text(status_reply_value(reply)),
            R"({"active_monitor":null,"controller_state":"Idle",)"
            R"("counters":{"encoder_rebuilds":1,"frames_captured":5,"frames_encoded":0,"frames_presented":0,)"
            R"("input_all_keys_up_sent":0,"input_sent_fast":0,"input_sent_reliable":0,"keyframes":0,"monitor_switches":0},)"
            R"("encoder":null,"host_monitors":[{"desktop_left":-1920,"desktop_top":0,"height_px":1080,"is_primary":false,)"
            R"j("label":"DP-1 (1920x1080 @-1920,0)","monitor_id":"DP-1","width_px":1920}],"host_state":"Connected",)j"
            R"("peer_monitors":[],"quality":"high","session_id":null,)"
            R"("viewer":{"created":false,"focused":false,"fullscreen":false,"scale":"one_to_one"}})");
}

}  // namespace
}  // namespace shell
