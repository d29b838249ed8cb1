/*
 * Sends the page's engine commands to a TestApp by name and JSON arguments, then checks the answer
 * or error text and what arrived at the launcher, the engine's command queue and the chat double.
 * A typical test writes settings, calls engine_start, sets a state in the engine's shared records,
 * issues a command and takes the result off the queue. The order matters: before engine_start,
 * well-formed commands answer kEngineNotStarted, and app.engine() is used after a start. In the
 * chat tests that shared state decides whether a line goes to the engine's queue or to the inbox.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "app_core/engine_start.hpp"
#include "engine_handle/engine_command.hpp"
#include "jsonio/value.hpp"
#include "test_app.hpp"

using app_core::ensure_engine_started;
using app_core::kEngineNotStarted;
using app_core::kNoSignalingServer;

namespace shell {
namespace {

using engine::EngineCommand;
using engine::EngineCommandKind;
using testing::TestApp;

// Compared as text, not as parsed JSON, so key order, nulls and the absence of spaces count too. A
// field added to the status has to be added here at the same place.
constexpr std::string_view kFreshStatus =
    R"({"host_state":"Idle","controller_state":"Idle","session_id":null,)"
    R"("viewer":{"created":false,"fullscreen":false,"focused":false,"scale":"fit","picture_interrupted":false},"host_monitors":[],"peer_monitors":[],)"
    R"("active_monitor":null,"quality":"balanced","encoder":null,"counters":{"input_sent_fast":0,"input_sent_reliable":0,)"
    R"("input_all_keys_up_sent":0,"frames_captured":0,"frames_encoded":0,"frames_presented":0,"keyframes":0,)"
    R"("monitor_switches":0,"encoder_rebuilds":0}})";

// No engine is started, so the error tells which check ran first: bad arguments give their own
// message, while good ones get as far as kEngineNotStarted.
TEST(EngineCommands, ChecksComeBeforeTheEngineIsLookedAt) {
  TestApp app({testing::settings_with("https://s.example")});
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  } cases[] = {
      {"connect", R"({"args":{"code":""}})", "Enter the host machine's connection code."},
      {"connect", R"({"args":{"code":" \u3000 "}})", "Enter the host machine's connection code."},
      {"set_quality", R"({"args":{"preset":"Balanced"}})", "unknown quality preset \"Balanced\""},
      {"set_quality", R"({"args":{"preset":"a\"b\\c\n"}})", "unknown quality preset \"a\\\"b\\\\c\\n\""},
      {"viewer_set_scale", R"({"scale":"Fit"})", "unknown scale mode \"Fit\""},
      {"set_quality", R"({"args":{"preset":"high"}})", std::string(kEngineNotStarted)},
      {"viewer_set_scale", R"({"scale":"one_to_one"})", std::string(kEngineNotStarted)},
      {"select_monitor", R"({"args":{"monitor_id":""}})", std::string(kEngineNotStarted)},
      {"engine_status", "{}", std::string(kEngineNotStarted)},
      {"list_monitors", "{}", std::string(kEngineNotStarted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.args);
    EXPECT_EQ(app.error(c.name, c.args), c.error);
  }
  for (const char* simple : {"host_start", "host_stop", "controller_start", "controller_stop", "cancel_connect",
                             "disconnect", "consent_accept", "consent_reject", "viewer_toggle_fullscreen"}) {
    EXPECT_EQ(app.error(simple), kEngineNotStarted) << simple;
  }
  // The well-formed commands above must not start an engine as a side effect.
  EXPECT_EQ(app.engines_started(), 0u);
}

TEST(EngineCommands, NoSignalingUrlStartsNothing) {
  // Empty, spaces, and tab with newline all count as no address, and the refusal comes before a
  // signaling client is requested.
  for (const char* url : {"", "   ", "\t\n"}) {
    TestApp app({testing::settings_with(url)});
    EXPECT_EQ(app.error("engine_start"), kNoSignalingServer);
    EXPECT_EQ(app.error("engine_status"), kEngineNotStarted);
    EXPECT_EQ(app.engines_started(), 0u);
    EXPECT_TRUE(app.launcher->signaling_calls.empty());
  }
  TestApp plain({testing::settings_with("http://signal.example")});
  EXPECT_EQ(plain.error("engine_start"),
            "Plain http:// is only allowed for this machine (localhost); use an https:// address.");
  EXPECT_EQ(plain.engines_started(), 0u);
  // A hand-edited settings.json is checked where the token would leave, not only where it is typed.
  TestApp bare({testing::settings_with("10.9.9.9:8787")});
  EXPECT_EQ(bare.error("engine_start"),
            "\"10.9.9.9:8787\" is not a service address: it must begin with https:// (http:// only for this "
            "machine). Enter one such as https://signal.example.com or http://127.0.0.1:8787.");
  EXPECT_EQ(bare.engines_started(), 0u);
  EXPECT_TRUE(bare.launcher->signaling_calls.empty());
}

TEST(EngineCommands, StartFillsTheConfigurationFromTheSettings) {
  // Names match exactly, case included. "medium" and "Auto" are no presets and fall back to
  // Balanced, while "auto" gives Auto; "ONE_TO_ONE" and the empty scale fall back to fit.
  struct Case {
    const char* quality;
    const char* scale;
    engine::QualityPreset preset;
    bool one_to_one;
  } cases[] = {
      {"medium", "Fit", engine::QualityPreset::Balanced, false},
      {"Auto", "fit", engine::QualityPreset::Balanced, false},
      {"auto", "one_to_one", engine::QualityPreset::Auto, true},
      {"low", "ONE_TO_ONE", engine::QualityPreset::Low, false},
      {"high", "", engine::QualityPreset::High, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality + std::string(" ") + c.scale);
    TestApp app({testing::settings_with(" http://127.0.0.1:8787/ ", c.quality, c.scale)});
    const std::string first = app.ok("engine_start");
    ASSERT_EQ(app.engines_started(), 1u);
    // config refers into the launcher's own list, so the lock is held to the end of the loop body,
    // as long as the reference is used.
    std::lock_guard lock(app.launcher->mutex);
    const auto& config = app.launcher->started[0].config;
    EXPECT_EQ(config.device_id, testing::kDeviceId);
    EXPECT_EQ(config.viewer_title, "Orvello");
    EXPECT_EQ(config.metrics_dir, app.folder / "logs");
    EXPECT_FALSE(config.status_file.has_value());
    EXPECT_TRUE(config.media_enabled && config.inject_input && config.auto_reregister);
    EXPECT_FALSE(config.blackhole_candidates);
    EXPECT_FALSE(config.mcp_mode);
    EXPECT_EQ(config.quality, c.preset);
    EXPECT_EQ(config.one_to_one, c.one_to_one);
    // The URL goes to the signaling client as stored; only the emptiness test trims.
    EXPECT_EQ(app.launcher->signaling_calls,
              std::vector<std::string>{" http://127.0.0.1:8787/ |00112233aabbccdd|feedface"});
    const auto status = *jsonio::parse_value(first);
    EXPECT_EQ(status["host_state"], "Idle");
    // The status reports the scale in use, not the stored text: a stored "Fit" is reported as
    // "fit".
    EXPECT_EQ(status["viewer"]["scale"], c.one_to_one ? "one_to_one" : "fit");
  }
}

TEST(EngineCommands, FirstStatusAndASecondStartGiveTheSameEngine) {
  TestApp app({testing::settings_with("https://s.example")});
  EXPECT_EQ(app.ok("engine_start"), kFreshStatus);
  EXPECT_EQ(app.ok("list_monitors"), R"({"host":[],"peer":[]})");
  // Marks the running engine. A second start that built a new one would report Idle again, so
  // Online in the answer shows that the first was kept.
  app.engine().records->shared.set_machine_state(engine::MachineRole::Host, "Online");
  const std::string again = app.ok("engine_start");
  EXPECT_EQ((*jsonio::parse_value(again))["host_state"], "Online");
  EXPECT_EQ(app.engines_started(), 1u);
  EXPECT_EQ(app.ok("engine_status"), again);
}

TEST(EngineCommands, ConcurrentStartsGiveOneEngine) {
  TestApp app({testing::settings_with("https://s.example")});
  constexpr int kCallers = 8;
  // Holds the threads until the eighth arrives, so that the starts overlap. Without it an early
  // thread could finish before the last was created, and the race would go untested.
  std::latch go(kCallers);
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      go.arrive_and_wait();
      if (ensure_engine_started(*app.app).ok()) ++ok;
    });
  }
  // Destroying a jthread joins it, so the callers have finished before the counter and the engine
  // count are read.
  callers.clear();
  EXPECT_EQ(ok.load(), kCallers);
  EXPECT_EQ(app.engines_started(), 1u);
}

// Shows what is normalized on the way: a connection code is trimmed and lowercased, whereas a
// monitor id keeps even its leading space. An extra key beside "scale" does no harm.
TEST(EngineCommands, EachCommandQueuesItsEngineCommand) {
  TestApp app({testing::settings_with("https://s.example")});
  app.ok("engine_start");
  struct Case {
    std::string name;
    std::string args;
    EngineCommand expected;
  } cases[] = {
      {"host_start", "{}", EngineCommand::HostStart{}},
      {"host_stop", "{}", EngineCommand::HostStop{}},
      {"controller_start", "{}", EngineCommand::ControllerStart{}},
      {"controller_stop", "{}", EngineCommand::ControllerStop{}},
      {"connect", R"({"args":{"code":"  ABCD0000EEEE1111  "}})", EngineCommand::Connect{"abcd0000eeee1111"}},
      {"cancel_connect", "{}", EngineCommand::CancelConnect{}},
      {"disconnect", "{}", EngineCommand::Disconnect{}},
      {"consent_accept", "{}", EngineCommand::ConsentAccept{}},
      {"consent_reject", "{}", EngineCommand::ConsentReject{}},
      {"set_quality", R"({"args":{"preset":"low"}})", EngineCommand::SetQuality{engine::QualityPreset::Low}},
      {"set_quality", R"({"args":{"preset":"auto"}})", EngineCommand::SetQuality{engine::QualityPreset::Auto}},
      {"select_monitor", R"({"args":{"monitor_id":" DP-1"}})", EngineCommand::SelectMonitor{" DP-1"}},
      {"viewer_set_scale", R"({"scale":"one_to_one"})", EngineCommand::ViewerSetScale{true}},
      {"viewer_set_scale", R"({"scale":"fit","picture_interrupted":false})", EngineCommand::ViewerSetScale{false}},
      {"viewer_toggle_fullscreen", "{}", EngineCommand::ViewerToggleFullscreen{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.args);
    // The "null" answer means the command was queued; it carries no result from the engine.
    EXPECT_EQ(app.ok(c.name, c.args), "null");
    // Taking the command off the queue leaves it empty for the next case, whose check would
    // otherwise read this one.
    auto queued = app.try_command();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, c.expected);
  }
}

// The connect carries the name the machine is saved under, which the viewer's title shows; a code
// that is not saved carries none.
TEST(EngineCommands, AConnectNamesTheSavedMachine) {
  TestApp app({testing::settings_with("https://s.example")});
  app.ok("engine_start");
  // The name is saved without its outer spaces, and the lookup works on the normalized code:
  // ABCD0000EEEE2222 finds the entry saved as abcd0000eeee2222.
  app.ok("add_favorite", R"({"args":{"name":"  Mum's PC ","code":"abcd0000eeee2222"}})");
  EXPECT_EQ(app.ok("connect", R"({"args":{"code":"ABCD0000EEEE2222"}})"), "null");
  EXPECT_EQ(app.try_command(), (EngineCommand{EngineCommand::Connect{"abcd0000eeee2222", "Mum's PC"}}));
  EXPECT_EQ(app.ok("connect", R"({"args":{"code":"abcd0000eeee3333"}})"), "null");
  EXPECT_EQ(app.try_command(), (EngineCommand{EngineCommand::Connect{"abcd0000eeee3333", ""}}));
}

TEST(EngineCommands, AFullQueueAndAStoppedEngineAreReported) {
  TestApp app({testing::settings_with("https://s.example")});
  app.ok("engine_start");
  // Nothing takes commands off here, so exactly kCommandCapacity of them fit and the next one is
  // refused instead of waiting for room.
  for (std::size_t i = 0; i < engine::kCommandCapacity; ++i) ASSERT_EQ(app.ok("consent_reject"), "null") << i;
  EXPECT_EQ(app.error("consent_accept"), "engine command queue full");
  app.stop_engine();
  // Once the engine has stopped, the error changes from a full queue to a stopped engine, for
  // commands with and without arguments.
  EXPECT_EQ(app.error("host_start"), "engine stopped");
  EXPECT_EQ(app.error("connect", R"({"args":{"code":"0123456789abcdef"}})"), "engine stopped");
  EXPECT_TRUE(app.call("engine_status").ok());  // the ended engine stays in the slot
}

// A new service address reaches a running engine: it is restarted with the new URL and the roles that
// were on; the same address restarts nothing, and a live attempt or session refuses the change.
TEST(EngineCommands, ANewServiceUrlRestartsTheEngineWithItsRoles) {
  TestApp app({testing::settings_with("https://s.example")});
  // Builds a complete settings patch in which the address alone varies, so a restart below can
  // come from no other field.
  const auto patch = [](const std::string& url) {
    return R"({"patch":{"device_name":"","signaling_base_url":")" + url +
           R"(","default_quality":"balanced","default_viewer_scale":"fit","skipped_onboarding":true}})";
  };
  // No engine yet: the URL is only saved.
  app.ok("set_settings", patch("https://r.example"));
  EXPECT_EQ(app.engines_started(), 0u);
  app.ok("engine_start");
  app.engine().records->shared.set_machine_state(engine::MachineRole::Host, "Online");
  app.ok("set_settings", patch("https://t.example"));
  ASSERT_EQ(app.engines_started(), 2u);
  // The index picks the engine by start order: 0 is the old one, told to shut down, and 1 its
  // replacement, which gets HostStart because the host was Online before.
  EXPECT_EQ(app.try_command(0), EngineCommand{EngineCommand::Shutdown{}});
  EXPECT_EQ(app.next_command(1), EngineCommand{EngineCommand::HostStart{}});
  EXPECT_FALSE(app.try_command(1).has_value());  // the controller was off and stays off
  {
    // The inner block releases the launcher's mutex before the next command runs.
    std::lock_guard lock(app.launcher->mutex);
    EXPECT_EQ(app.launcher->signaling_calls.back(), "https://t.example|00112233aabbccdd|feedface");
  }
  // Spaces around the address do not make it a new one, so the engine count stays at 2.
  app.ok("set_settings", patch(" https://t.example "));
  EXPECT_EQ(app.engines_started(), 2u);

  // Connected counts as a live session, unlike the host's Online earlier, which let the restart go
  // ahead.
  app.engine(1).records->shared.set_machine_state(engine::MachineRole::Controller, "Connected");
  EXPECT_EQ(app.error("set_settings", patch("https://u.example")),
            "Finish the active session (host Idle, controller Connected) before changing the signaling service: "
            "the engine restarts with the new address.");
  // The refused change must leave nothing saved: the address is still t.example, and without the
  // spaces it was last sent with. Parsing both sides makes the key order irrelevant.
  EXPECT_EQ(*jsonio::parse_value(app.ok("get_settings")), *jsonio::parse_value(R"({"device_id":"00112233aabbccdd","device_name":"",)"
            R"("signaling_base_url":"https://t.example","default_quality":"balanced","default_viewer_scale":"fit","skipped_onboarding":true})"));
  EXPECT_EQ(app.engines_started(), 2u);

  // A cleared URL stops the engine and starts none.
  app.engine(1).records->shared.set_machine_state(engine::MachineRole::Controller, "Online");
  // The controller is back to Online, so the change is allowed. The count stays at 2 because no
  // replacement is started.
  app.ok("set_settings", patch(""));
  EXPECT_EQ(app.engines_started(), 2u);
  // The slot is empty now, whereas an engine that merely ended still answers engine_status.
  EXPECT_EQ(app.error("engine_status"), kEngineNotStarted);
}

TEST(EngineCommands, MonitorListsInTheirValueForm) {
  TestApp app({testing::settings_with("https://s.example")});
  app.ok("engine_start");
  // The negative offsets describe a monitor left of and above the desktop's origin; they must keep
  // their sign in the JSON.
  app.engine().records->shared.set_host_monitors({{"DP-1", "DP-1 (1280x720 @-1280,-10)", 1280, 720, false, -1280, -10}});
  app.engine().records->shared.set_peer_monitors({{"1", "1920x1080", 1920, 1080, true, 0, 0}});
  // Keys come out sorted, not in the order of the struct's fields. The middle piece needs the R"j(
  // delimiter because its label ends in a parenthesis and a quote, which would close a plain raw
  // string early.
  EXPECT_EQ(app.ok("list_monitors"),
            R"({"host":[{"desktop_left":-1280,"desktop_top":-10,"height_px":720,"is_primary":false,)"
            R"j("label":"DP-1 (1280x720 @-1280,-10)","monitor_id":"DP-1","width_px":1280}],)j"
            R"("peer":[{"desktop_left":0,"desktop_top":0,"height_px":1080,"is_primary":true,"label":"1920x1080",)"
            R"("monitor_id":"1","width_px":1920}]})");
}

// ---- chat_send -------------------------------------------------------------------------------------

class ChatSend : public ::testing::Test {
 protected:
  TestApp app{{testing::settings_with("https://s.example")}};

  // Starts the engine and gives it a live session with `peer`. A host needs the Connected state
  // alone; a controller also needs a session id, without which its chat lines go to the inbox.
  void run_session(std::string_view role, std::string_view peer) {
    app.ok("engine_start");
    auto& shared = app.engine().records->shared;
    if (role == "host") {
      shared.set_machine_state(engine::MachineRole::Host, "Connected");
    } else {
      shared.set_machine_state(engine::MachineRole::Controller, "Connected");
      shared.set_session_id(std::string("s1"));
    }
    shared.set_peer(std::string(peer));
  }
};

TEST_F(ChatSend, RefusesBlankTextAndBlankCodeBeforeRecording) {
  EXPECT_EQ(app.error("chat_send", R"({"args":{"code":"abc","text":" \n "}})"), "empty message");
  EXPECT_EQ(app.error("chat_send", R"({"args":{"code":"  ","text":"hi"}})"), "Enter a connection code.");
  EXPECT_EQ(app.error("chat_send", R"({"args":{"code":"lab-1","text":"hi"}})"),
            "Check the code: a connection code is 16 characters, 0-9 and a-f.");
  // The poller's start may or may not have been logged by now, so both are accepted. Any other
  // entry would mean that a refused line was sent or recorded.
  EXPECT_TRUE(app.chat->calls().empty() ||
              app.chat->calls() == std::vector<std::string>{"start_poller"});
}

// A line enters the history once it was handed over: one that failed is never shown as sent.
TEST_F(ChatSend, WithoutASessionTheLineGoesToTheInboxAndIsRecordedOnceSent) {
  EXPECT_EQ(app.ok("chat_send", R"({"args":{"code":" ABCD000000000001 ","text":"  hello  ","agent":true}})"), "null");
  const auto calls = app.chat->calls();
  // Reading from the end skips calls logged at startup, and the size check keeps size() - 2 from
  // wrapping around. The order of the two matters: the inbox send comes first, then the record,
  // with code and text trimmed and "agent":true stored as sender "agent".
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "send_inbox https://s.example feedface 00112233aabbccdd abcd000000000001 hello");
  EXPECT_EQ(calls.back(), "record_outgoing_chat abcd000000000001 agent hello");
  EXPECT_EQ(app.ok("chat_history", R"({"code":"ABCD000000000001 "})"),
            R"([{"id":7,"ts_ms":7,"sender":"agent","body":"hello"}])");
  // Makes the inbox fail from here on; the page must get this text unchanged.
  app.chat->inbox_error = "no pairing with abcd000000000001 — connect once to establish chat";
  EXPECT_EQ(app.error("chat_send", R"({"args":{"code":"abcd000000000001","text":"again"}})"),
            "no pairing with abcd000000000001 — connect once to establish chat");
  EXPECT_EQ(app.chat->load_chat_history("abcd000000000001").size(), 1u);  // the refused line is not recorded
}

TEST_F(ChatSend, ASessionCarriesOnlyLinesForItsOwnPeer) {
  for (const char* role : {"host", "controller"}) {
    SCOPED_TRACE(role);
    // Each role gets an application of its own, so the state and queue left by the host pass
    // cannot affect the controller pass.
    TestApp local({testing::settings_with("https://s.example")});
    local.ok("engine_start");
    auto& shared = local.engine().records->shared;
    if (std::string_view(role) == "host") {
      shared.set_machine_state(engine::MachineRole::Host, "Connected");
    } else {
      shared.set_machine_state(engine::MachineRole::Controller, "Connected");
      shared.set_session_id(std::string("s1"));
    }
    shared.set_peer(std::string("bbbb000000000002"));
    // The session is with bbbb000000000002, so a line for another machine takes the inbox and must
    // leave the queue empty, or the wrong peer would read it.
    EXPECT_EQ(local.ok("chat_send", R"({"args":{"code":"AAAA000000000001","text":"to a"}})"), "null");
    const auto calls = local.chat->calls();
    EXPECT_EQ(calls[calls.size() - 2], "send_inbox https://s.example feedface 00112233aabbccdd aaaa000000000001 to a");
    EXPECT_FALSE(local.try_command().has_value());
    // The code matches the session's peer despite its capitals, and the agent flag travels with
    // the text in the queued command.
    EXPECT_EQ(local.ok("chat_send", R"({"args":{"code":"BBBB000000000002","text":"to b","agent":true}})"), "null");
    EXPECT_EQ(local.try_command(), EngineCommand(EngineCommand::ChatSend{"to b", true}));
  }
}

TEST_F(ChatSend, AControllerWithoutASessionIdIsNoSession) {
  app.ok("engine_start");
  // Connected and a matching peer are set but no session id, the one difference from a live
  // controller session, so the line must go to the inbox.
  app.engine().records->shared.set_machine_state(engine::MachineRole::Controller, "Connected");
  app.engine().records->shared.set_peer(std::string("bbbb000000000002"));
  app.ok("chat_send", R"({"args":{"code":"bbbb000000000002","text":"x"}})");
  EXPECT_FALSE(app.try_command().has_value());
  const auto calls = app.chat->calls();
  EXPECT_TRUE(calls[calls.size() - 2].starts_with("send_inbox"));
}

TEST_F(ChatSend, QueueingFailuresReachThePage) {
  run_session("host", "bbbb000000000002");
  // Fills the queue with harmless commands so that the chat line, which this session routes to the
  // engine, finds no room.
  for (std::size_t i = 0; i < engine::kCommandCapacity; ++i) app.ok("consent_reject");
  EXPECT_EQ(app.error("chat_send", R"({"args":{"code":"bbbb000000000002","text":"x"}})"), "engine command queue full");
  // The same line now meets a stopped engine, and the error names that instead of the full queue.
  app.stop_engine();
  EXPECT_EQ(app.error("chat_send", R"({"args":{"code":"bbbb000000000002","text":"x"}})"), "engine stopped");
}

}  // namespace
}  // namespace shell
