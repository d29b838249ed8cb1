/*
 * Checks the texts built from the engine's records: the status and metrics JSON, the preset names
 * and the end-of-session messages. The status tests go through EngineShared and build_status()
 * into status_json(), so a field lost in the copying shows up as well as a wrong key. The JSON
 * tests compare exact text, so a new, renamed or moved member means changing the expected strings
 * too. The tests share no state; each builds its own objects and can run alone.
 */
#include "engine_handle/engine_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine_handle/engine_shared.hpp"
#include "engine_handle/metrics_snapshot.hpp"
#include "engine_handle/quality_presets.hpp"
#include "engine_handle/session_end_text.hpp"

namespace engine {
namespace {

// The three empty braces pass value-initialized counters, input and viewer parts, so the counts
// are 0, the flags false and the two picture ages null. The constructor arguments supply "low"
// and, with one_to_one false, "fit".
TEST(EngineStatusJson, FreshEngineSnapshotHasEveryKeyInOrder) {
  EngineShared shared("dev-1", QualityPreset::Low, false);
  const std::string json = status_json(shared.build_status({}, {}, {}));
  EXPECT_EQ(json,
            "{\"device_id\":\"dev-1\",\"host_state\":\"Idle\",\"controller_state\":\"Idle\",\"session_id\":null,"
            "\"viewer_created\":false,\"viewer_hwnd\":0,\"viewer_fullscreen\":false,\"viewer_focused\":false,"
            "\"viewer_scale\":\"fit\",\"viewer_client_w\":0,\"viewer_client_h\":0,\"viewer_swapchain_w\":0,"
            "\"viewer_swapchain_h\":0,\"host_monitors\":[],\"peer_monitors\":[],\"active_monitor\":null,"
            "\"quality\":\"low\",\"encoder\":null,\"counters\":{\"input_sent_fast\":0,\"input_sent_reliable\":0,"
            "\"input_all_keys_up_sent\":0,\"frames_captured\":0,\"frames_encoded\":0,\"frames_presented\":0,"
            "\"keyframes\":0,\"monitor_switches\":0,\"encoder_rebuilds\":0},\"input\":{\"applied\":0,"
            "\"suppressed\":0,\"gaps\":0,\"all_keys_up\":0,\"held\":0,\"inject_errors\":0},"
            "\"link_interrupted\":false,\"viewer_picture_age_ms\":null,\"viewer_picture_stalled_ms\":null}");
}

// Gives nearly every field a value other than its default, so a member that build_status() or
// status_json() leaves out shows in the comparison.
TEST(EngineStatusJson, FilledSnapshotKeepsOrderAndEscapesTexts) {
  EngineShared shared("host \"A\"", QualityPreset::High, true);
  shared.set_machine_state(MachineRole::Host, "Connected");
  shared.set_machine_state(MachineRole::Controller, "Online");
  shared.set_session_id("h-host-3");
  MonitorEntry m{"DP-1", "", 2560, 1440, true, -2560, 0};
  // The label is made from the record's own id, size and position, so those are set first and the
  // label starts out empty. The negative left edge shows that the sign is kept.
  m.label = local_monitor_label(m);
  shared.set_host_monitors({m});
  // The id is HDMI\1 with one backslash. JSON doubles it, and the C++ literal of the expected text
  // doubles it again, which gives four there.
  shared.set_peer_monitors({MonitorEntry{"HDMI\\1", "1920x1080", 1920, 1080, false, 0, 0}});
  shared.set_active_monitor("DP-1");
  // The tab inside the name must come out as the two characters \t, because JSON allows no raw
  // control characters in a string.
  shared.set_encoder("OpenH264\tEncoder");
  // The values are given by position, in the order the fields are declared. The counters run from
  // 1 to 9 and the input figures from 10 to 15, so two swapped members cannot go unnoticed.
  EngineCounters c{1, 2, 3, 4, 5, 6, 7, 8, 9};
  InputStat in{10, 11, 12, 13, 14, 15};
  shared.set_link_interrupted(true);
  // The client height is 1000 and the swapchain height 999, so mixing up the two sizes would show.
  // The handle 0x2a00005 is 44040197 in decimal, the form the JSON uses.
  ViewerStatus v{0x2a00005, 1600, 1000, 1600, 999, true, true, false, 1375, 1250};
  EXPECT_EQ(status_json(shared.build_status(c, in, v)),
            "{\"device_id\":\"host \\\"A\\\"\",\"host_state\":\"Connected\",\"controller_state\":\"Online\","
            "\"session_id\":\"h-host-3\",\"viewer_created\":true,\"viewer_hwnd\":44040197,"
            "\"viewer_fullscreen\":true,\"viewer_focused\":false,\"viewer_scale\":\"one_to_one\","
            "\"viewer_client_w\":1600,\"viewer_client_h\":1000,\"viewer_swapchain_w\":1600,"
            "\"viewer_swapchain_h\":999,\"host_monitors\":[{\"monitor_id\":\"DP-1\",\"label\":\"DP-1 "
            "(2560x1440 @-2560,0)\",\"width_px\":2560,\"height_px\":1440,\"is_primary\":true,\"desktop_left\":-2560,"
            "\"desktop_top\":0}],\"peer_monitors\":[{\"monitor_id\":\"HDMI\\\\1\",\"label\":\"1920x1080\","
            "\"width_px\":1920,\"height_px\":1080,\"is_primary\":false,\"desktop_left\":0,\"desktop_top\":0}],"
            "\"active_monitor\":\"DP-1\",\"quality\":\"high\",\"encoder\":\"OpenH264\\tEncoder\","
            "\"counters\":{\"input_sent_fast\":1,\"input_sent_reliable\":2,\"input_all_keys_up_sent\":3,"
            "\"frames_captured\":4,\"frames_encoded\":5,\"frames_presented\":6,\"keyframes\":7,"
            "\"monitor_switches\":8,\"encoder_rebuilds\":9},\"input\":{\"applied\":10,\"suppressed\":11,"
            "\"gaps\":12,\"all_keys_up\":13,\"held\":14,\"inject_errors\":15},\"link_interrupted\":true,"
            "\"viewer_picture_age_ms\":1375,\"viewer_picture_stalled_ms\":1250}");
}

// The status file stays valid JSON whatever bytes a name holds: each invalid sequence is one U+FFFD.
TEST(EngineStatusJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Neither 0xff nor 0xfe can occur in UTF-8, so each counts as an invalid sequence of its own and
  // two replacement characters are expected.
  EngineShared shared("dev-\xff\xfe", QualityPreset::Low, false);
  const std::string json = status_json(shared.build_status({}, {}, {}));
  // The first 26 bytes end just after the id's comma: 14 up to the id's opening quote, 4 for
  // "dev-", 3 for each of the two replacement characters, then the closing quote and the comma.
  EXPECT_EQ(json.substr(0, 26), "{\"device_id\":\"dev-\xef\xbf\xbd\xef\xbf\xbd\",");
}

// Follows one id through set_machine_state(): it survives a change of the controller and goes with
// the first host state other than "ConsentPrompted", without a call to clear_pending_consent().
TEST(EngineShared, PendingConsentLivesOnlyWhileTheHostIsPrompted) {
  EngineShared shared("d", QualityPreset::Balanced, false);
  shared.set_machine_state(MachineRole::Host, "ConsentPrompted");
  shared.set_pending_consent("ctl");
  shared.set_machine_state(MachineRole::Controller, "Registering");
  EXPECT_EQ(shared.pending_consent(), "ctl");  // a controller change keeps it
  shared.set_machine_state(MachineRole::Host, "Exchanging");
  EXPECT_FALSE(shared.pending_consent());
}

// The last two rows are the fallback: a name in the wrong case and an empty one both give
// Balanced. The checks after the loop pin the numbers, with Auto expected to have the 60, 6000,
// 1920, 1080 row.
TEST(EngineShared, QualityNamesReadBackAndUnknownIsBalanced) {
  struct Row { std::string name; QualityPreset preset; };
  for (const Row& r : {Row{"auto", QualityPreset::Auto}, Row{"low", QualityPreset::Low},
                       Row{"balanced", QualityPreset::Balanced}, Row{"high", QualityPreset::High},
                       Row{"HIGH", QualityPreset::Balanced}, Row{"", QualityPreset::Balanced}}) {
    // Adds the row's name to a failure message, since all rows share the same check below.
    SCOPED_TRACE(r.name);
    EXPECT_EQ(preset_from_name(r.name), r.preset);
  }
  EXPECT_EQ(quality_params(QualityPreset::Auto), (QualityParams{60, 6000, 1920, 1080}));
  EXPECT_EQ(quality_params(QualityPreset::Low), (QualityParams{30, 2000, 1280, 720}));
  EXPECT_EQ(quality_params(QualityPreset::High), (QualityParams{60, 12000, 2560, 1440}));
}

// One row for each kind of cause, and one for each reject reason. The causes are made without a
// detail, so the messages are expected exactly as the table holds them, with no text in
// parentheses.
TEST(SessionEndText, EveryCauseHasItsCodeMessageAndHint) {
  using K = SessionEndCause::Kind;
  using R = protocol::SignalingRejectReason;
  // The hint is only a flag here: the two causes that have one, Timeout and TransportError, share
  // the same text, which the loop compares with kNoRelayHint.
  struct Row { SessionEndCause cause; std::string name, code, message; bool hint; };
  const Row rows[] = {
      {SessionEndCause::of(K::User), "User", "user_disconnect", "You ended the session.", false},
      {SessionEndCause::of(K::Peer), "Peer", "peer_disconnect", "The other machine ended the session.", false},
      {SessionEndCause::of(K::Timeout), "Timeout", "timeout",
       "The session timed out before the direct connection opened.", true},
      {SessionEndCause::rejected(R::Declined), "Rejected(Declined)", "rejected",
       "The host declined the connection (Declined).", false},
      {SessionEndCause::rejected(R::Busy), "Rejected(Busy)", "rejected", "The host is in another session.", false},
      {SessionEndCause::rejected(R::Unavailable), "Rejected(Unavailable)", "rejected",
       "The host is not sharing its screen.", false},
      {SessionEndCause::rejected(R::Timeout), "Rejected(Timeout)", "rejected",
       "Nobody at the host answered the connection request in time.", false},
      {SessionEndCause::of(K::Canceled), "Canceled", "canceled", "The connection attempt was canceled.", false},
      {SessionEndCause::of(K::Collision), "Collision", "collision",
       "Both machines tried to connect at once; the tie-break canceled this side.", false},
      {SessionEndCause::of(K::TransportError), "TransportError", "transport_error",
       "The direct connection failed or dropped.", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const EndText t = end_reason_text(r.cause);
    // The name is finer than the code: Busy gives "Rejected(Busy)" as its name but plain
    // "rejected" as its code.
    EXPECT_EQ(cause_name(r.cause), r.name);
    EXPECT_EQ(t.code, r.code);
    EXPECT_EQ(t.message, r.message);
    EXPECT_EQ(t.hint.has_value(), r.hint);
    // The hint is read only when present, so a missing one fails the check above instead of
    // reading an empty optional.
    if (t.hint) {
      EXPECT_EQ(*t.hint, kNoRelayHint);
    }
  }
  // Pins the length of the hint, so an edit that changes it fails here until this number is
  // changed as well.
  EXPECT_EQ(kNoRelayHint.size(), 201u);
}

// Runs twice over the same snapshot: first with only the session id set, then filled, so both the
// null and the object form of the link are covered.
TEST(MetricsSnapshotJson, MembersAreSortedAndAbsentValuesAreNull) {
  MetricsSnapshot s;
  s.session_id = "d-pre-session";
  // Empty maps are written as {} and the missing link as null, while the unset origin is an empty
  // string.
  EXPECT_EQ(metrics_snapshot_json(s),
            "{\"encoder\":null,\"encoder_kind\":null,\"encoder_rebuilds\":0,\"fps\":{},\"input\":{\"all_keys_up\":0,"
            "\"applied\":0,\"gaps\":0,\"held\":0,\"inject_errors\":0,\"suppressed\":0},\"link\":null,\"origin\":\"\","
            "\"queues\":{},\"session_id\":\"d-pre-session\",\"stages_ms\":{},\"viewer_input_dropped\":0}");

  // "encode" is inserted before "capture_to_encode" but expected after it, as the names must come
  // out sorted. The values are p50, p95 and count, in that order.
  s.stages_ms["encode"] = StageStat{4.25, 9.0, 512};
  s.stages_ms["capture_to_encode"] = StageStat{0.5, 1.0, 3};
  s.fps["present"] = 60.0;
  s.fps["capture"] = 100000.0;  // the page reads the shortest form: no ".0", an exponent when shorter
  // A very large value keeps its exponent and is expected as 1e+100, not as a 1 with a hundred
  // zeros.
  s.fps["decode"] = 1e100;
  // The order is send rate, receive rate, round trip and loss. The absent receive rate and the NaN
  // loss must both become null, while 12.5 is exact as a float and prints unchanged.
  s.link = LinkStat{5000, std::nullopt, 12.5f, std::numeric_limits<float>::quiet_NaN()};
  // The order is depth, capacity, high water, dropped and replaced, unlike the JSON, which sorts
  // them by name: capacity 8 comes first there, then depth 1.
  s.queues["recv_to_decode"] = QueueStat{1, 8, 3, 0, 7};
  s.encoder = "OpenH264";
  s.encoder_kind = "software";
  s.encoder_rebuilds = 2;
  s.viewer_input_dropped = 5;
  // The input part and the origin were left alone, so they stay at zero and empty beside the
  // filled members.
  EXPECT_EQ(metrics_snapshot_json(s),
            "{\"encoder\":\"OpenH264\",\"encoder_kind\":\"software\",\"encoder_rebuilds\":2,\"fps\":{\"capture\":1e+05,"
            "\"decode\":1e+100,\"present\":60},"
            "\"input\":{\"all_keys_up\":0,\"applied\":0,\"gaps\":0,\"held\":0,\"inject_errors\":0,\"suppressed\":0},"
            "\"link\":{\"loss_percent\":null,\"recv_bitrate_kbps\":null,\"rtt_ms\":12.5,\"send_bitrate_kbps\":5000},"
            "\"origin\":\"\",\"queues\":{\"recv_to_decode\":{\"capacity\":8,\"depth\":1,\"dropped\":0,"
            "\"high_water\":3,\"replaced\":7}},\"session_id\":\"d-pre-session\",\"stages_ms\":{"
            "\"capture_to_encode\":{\"count\":3,\"p50_ms\":0.5,\"p95_ms\":1},\"encode\":{\"count\":512,"
            "\"p50_ms\":4.25,\"p95_ms\":9}},\"viewer_input_dropped\":5}");
}

}  // namespace
}  // namespace engine
