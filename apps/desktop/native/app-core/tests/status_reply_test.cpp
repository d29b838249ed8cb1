/*
 * Checks both JSON forms of a status reply, built from one filled EngineStatus, against exact
 * expected texts.
 */
#include "app_core/status_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace app_core {
namespace {

TEST(StatusReply, BothFormsTakeTheSnapshotsMembersOnly) {
  engine::EngineStatus s;
  // The device id and the window handle are set only to show that they stay out: neither appears
  // in the expected texts.
  s.device_id = "hidden";
  s.viewer_hwnd = 77;
  s.host_state = "Connected";
  s.viewer_scale = "one_to_one";
  // The 1500 ms stall reaches the reply only as picture_interrupted being true, not as a number.
  s.viewer_picture_stalled_ms = 1500;
  // A monitor to the left of the desktop origin, so its negative left edge must come through with
  // its sign.
  s.host_monitors = {{"DP-1", "DP-1 (1920x1080 @-1920,0)", 1920, 1080, false, -1920, 0}};
  s.quality = "high";
  s.counters.frames_captured = 5;
  s.counters.encoder_rebuilds = 1;
  const auto reply = status_reply(s);
  // Compared as text, so member order counts, and unset values must appear as null. The raw
  // strings with the j delimiter hold the monitor label, whose closing parenthesis and quote would
  // end a plain raw string early.
  EXPECT_EQ(status_reply_text(reply),
            R"({"host_state":"Connected","controller_state":"Idle","session_id":null,)"
            R"("viewer":{"created":false,"fullscreen":false,"focused":false,"scale":"one_to_one","picture_interrupted":true},)"
            R"j("host_monitors":[{"monitor_id":"DP-1","label":"DP-1 (1920x1080 @-1920,0)","width_px":1920,"height_px":1080,"is_primary":false,"desktop_left":-1920,"desktop_top":0}],)j"
            R"("peer_monitors":[],"active_monitor":null,"quality":"high","encoder":null,)"
            R"("counters":{"input_sent_fast":0,"input_sent_reliable":0,"input_all_keys_up_sent":0,"frames_captured":5,)"
            R"("frames_encoded":0,"frames_presented":0,"keyframes":0,"monitor_switches":0,"encoder_rebuilds":1}})");
  // The same content as a JSON value, whose members come out in alphabetical order at every level.
  EXPECT_EQ(jsonio::compact_text(status_reply_value(reply)),
            R"({"active_monitor":null,"controller_state":"Idle",)"
            R"("counters":{"encoder_rebuilds":1,"frames_captured":5,"frames_encoded":0,"frames_presented":0,)"
            R"("input_all_keys_up_sent":0,"input_sent_fast":0,"input_sent_reliable":0,"keyframes":0,"monitor_switches":0},)"
            R"("encoder":null,"host_monitors":[{"desktop_left":-1920,"desktop_top":0,"height_px":1080,"is_primary":false,)"
            R"j("label":"DP-1 (1920x1080 @-1920,0)","monitor_id":"DP-1","width_px":1920}],"host_state":"Connected",)j"
            R"("peer_monitors":[],"quality":"high","session_id":null,)"
            R"("viewer":{"created":false,"focused":false,"fullscreen":false,"picture_interrupted":true,"scale":"one_to_one"}})");
}

}  // namespace
}  // namespace app_core
