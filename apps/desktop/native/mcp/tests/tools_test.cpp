// The nine tools over a fake engine standing behind the real EngineHandle, on a virtual clock: what
// each queues, the texts it answers, the reader's messages, and which failures leave the engine alone.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_core/engine_start.hpp"
#include "engine_handle/engine_handle.hpp"
#include "jsonio/value.hpp"
#include "mcp/bridge.hpp"
#include "test_app.hpp"

namespace mcp {
namespace {

using nlohmann::json;
using engine::AgentInputAction;
using engine::EngineCommand;
using protocol::ButtonState;
using protocol::MouseButton;
using shell::testing::TestApp;
using shell::testing::TestAppOptions;
using namespace std::chrono_literals;

constexpr std::string_view kUrl = "http://127.0.0.1:8787";

// A clock that moves only when the tools sleep.
struct VirtualTime {
  // Starts an hour past the clock's zero point, so the start differs from a default-constructed
  // Instant.
  base::Instant now = base::Instant{} + 1h;
  std::vector<base::Duration> sleeps;
  std::function<void()> on_sleep;  // runs after each sleep
  // Both functions hold a pointer to this object, so it must stay in place and outlive the bridge
  // that uses them.
  ToolTime tool_time() {
    return {[this] { return now; },
            [this](base::Duration d) {
              // The sleep is recorded and the clock moved before the hook runs, so a hook that
              // reads sleeps.size() counts the sleep it is called from: 1 on the first.
              sleeps.push_back(d);
              now += d;
              if (on_sleep) on_sleep();
            }};
  }
};

// w and h are the picture's own size, fw and fh the size of the frame it was taken from. Clicks
// are scaled by the first pair.
engine::Screenshot shot(std::uint32_t w, std::uint32_t h, std::uint32_t fw, std::uint32_t fh) {
  engine::Screenshot s;
  s.jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x10, 0xFF, 0xD9};
  s.width_px = w;
  s.height_px = h;
  s.frame_width_px = fw;
  s.frame_height_px = fh;
  return s;
}

// Each test gets its own application, clock and bridge. No engine runs until a tool needs one, so
// a test that touches app.engine() first calls states(), in_session() or a tool that starts it.
class ToolsTest : public ::testing::Test {
 protected:
  // The screenshot wait is long by default: take_screenshot() delivers a picture, and how soon its
  // thread runs on a loaded machine is no part of what is tested. The tests of the wait running out
  // shorten it (ToolsShortWaitTest).
  explicit ToolsTest(std::string_view url = kUrl, base::Duration screenshot_timeout = 60s)
      : app(TestAppOptions{.settings_json = shell::testing::settings_with(url)}),
        bridge(*app.app, BridgeOptions{time.tool_time(), screenshot_timeout}) {}

  // call() runs a tool with arguments written as JSON text ("" for none) and returns its outcome.
  ToolCallOutcome call(std::string_view name, std::string_view arguments = "") {
    // A call without arguments passes a null pointer, which is not the same input as an empty
    // object; "{}" has to be written out to test that.
    if (arguments.empty()) return bridge.call_tool(name, nullptr);
    const json args = (*jsonio::parse_value(arguments));
    return bridge.call_tool(name, &args);
  }
  // text() is the one text item of a successful call.
  std::string text(std::string_view name, std::string_view arguments = "") {
    // There are two ways to fail. A refused call has no outcome value and is a test failure here.
    // A tool that ran but could not do its work answers ordinary text with "ok":false and is_error
    // unset, and that text is returned for the test to compare.
    auto outcome = call(name, arguments);
    if (!outcome.ok()) {
      ADD_FAILURE() << name << " failed the call: " << outcome.error().message;
      return {};
    }
    EXPECT_FALSE(outcome->is_error);
    if (outcome->content.size() != 1) {
      ADD_FAILURE() << name << " gave " << outcome->content.size() << " items";
      return {};
    }
    return outcome->content[0].text;
  }
  // commands() takes every command the tools have queued on engine 0 so far.
  std::vector<EngineCommand> commands() {
    // Taking the commands empties the queue, so a later call sees only what was queued since.
    // Tests with a table rely on this to compare each row alone.
    std::vector<EngineCommand> all;
    while (auto c = app.try_command()) all.push_back(std::move(*c));
    return all;
  }
  // take_screenshot() answers the tool's request with `s` as the engine's decode path would.
  ToolCallOutcome take_screenshot(const engine::Screenshot& s) {
    // Must come first: it starts the engine, whose records hold the slot taken on the next line,
    // and it sets the Connected state without which the tool answers a failure.
    in_session();
    engine::ScreenshotSlot& slot = app.engine().records->screenshots;
    // The picture is handed over only once the tool has asked for it, as a fresh one. If the tool
    // returns without asking, the jthread's destructor requests a stop and joins, which ends the
    // loop instead of hanging the test; the picture is then still delivered. The slot is captured
    // by reference, the picture by copy.
    std::jthread deliver([&slot, s](std::stop_token stop) {
      while (!slot.requested() && !stop.stop_requested()) std::this_thread::yield();
      slot.deliver(s);
    });
    return call("kestrum_screenshot");
  }

  // states() starts the engine and sets the states its status reports.
  void states(const char* host, const char* controller) {
    // Called for its side effect: it starts the engine if none is running, so that records exist
    // to write the states into. It queues no command, so what commands() returns is not disturbed.
    text("kestrum_status");
    app.engine().records->shared.set_machine_state(engine::MachineRole::Host, host);
    app.engine().records->shared.set_machine_state(engine::MachineRole::Controller, controller);
  }
  // A session in which this machine controls another, the state in which the input tools, the
  // screenshot and disconnect can act.
  void in_session() { states("Idle", "Connected"); }

  // The order of these three matters. The bridge is built from the clock's functions and from the
  // application, so both must be constructed before it and destroyed after it.
  VirtualTime time;
  TestApp app;
  McpBridge bridge;
};

// With these settings no engine can start: the tools that need one answer
// app_core::kNoSignalingServer, and engines_started() stays 0.
class ToolsWithoutServiceTest : public ToolsTest {
 protected:
  ToolsWithoutServiceTest() : ToolsTest("") {}
};

// Nothing delivers a picture during the wait in this fixture's test, so the wait runs its full
// length: 50 ms here in place of 60 s.
class ToolsShortWaitTest : public ToolsTest {
 protected:
  ToolsShortWaitTest() : ToolsTest(kUrl, 50ms) {}
};

// A call whose arguments cannot be read fails as a call, with kInvalidParams, and not as a text
// with "ok":false. A value of the wrong type is reported ahead of a missing field: {"x":"a"}
// complains about x and not about the absent y. An integer outside the range, such as 2147483648
// (one above the largest i32), is an invalid value, while 1.5 or 1.0 is an invalid type.
TEST_F(ToolsTest, ArgumentsThatDoNotFitAreRefusedBeforeTheEngineIsReached) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string message;
  } cases[] = {
      {"kestrum_connect", "", "missing field `device_code`"},
      {"kestrum_connect", "{}", "missing field `device_code`"},
      {"kestrum_connect", R"({"device_code":null})", "invalid type: null, expected a string"},
      {"kestrum_connect", R"("00112233aabbccdd")", "invalid type: string \"00112233aabbccdd\", expected struct ConnectParams"},
      {"kestrum_connect", "[]", "invalid length 0, expected struct ConnectParams with 1 element"},
      {"kestrum_click", "{}", "missing field `x`"},
      {"kestrum_click", R"({"x":"a"})", "invalid type: string \"a\", expected f64"},
      {"kestrum_click", R"({"x":1})", "missing field `y`"},
      {"kestrum_click", R"({"x":"a","button":5})", "invalid type: integer `5`, expected a string"},
      {"kestrum_click", R"({"x":1,"y":true})", "invalid type: boolean `true`, expected f64"},
      {"kestrum_type_text", R"({"text":["a"]})", "invalid type: sequence, expected a string"},
      {"kestrum_key", R"({"name":{}})", "invalid type: map, expected a string"},
      {"kestrum_scroll", R"({"delta_v":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {"kestrum_scroll", R"({"delta_v":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"kestrum_scroll", R"({"delta_v":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {"kestrum_wait_connected", R"({"timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"kestrum_wait_connected", R"({"timeout_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"kestrum_wait_connected", R"({"timeout_ms":"5"})", "invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    auto outcome = call(c.tool, c.arguments);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, kInvalidParams);
    // The prefix is the same for every tool; the rest is the reader's own message.
    EXPECT_EQ(outcome.error().message, "failed to deserialize parameters: " + c.message);
  }
  EXPECT_EQ(app.engines_started(), 0u);
}

// Names must match exactly, with no trimming and no case folding, unlike the key and button names
// inside the arguments. The array given here would not suit a tool either, so the answer shows
// that the name is looked up first. The code is the same as for bad arguments; only the message
// tells them apart.
TEST_F(ToolsTest, UnknownNamesAreNotFoundWhateverTheArguments) {
  for (const char* name : {"kestrum_Status", "kestrum_status ", "", "status"}) {
    SCOPED_TRACE(name);
    auto outcome = call(name, "[1,2,3]");
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().code, kInvalidParams);
    EXPECT_EQ(outcome.error().message, "tool not found");
  }
  EXPECT_EQ(app.engines_started(), 0u);
}

// The unknown argument is ignored. The answer is compared as text and not as parsed JSON, so the
// order of the fields is part of what is checked.
TEST_F(ToolsTest, StatusStartsTheEngineAndAnswersWithTheStatusObject) {
  EXPECT_EQ(text("kestrum_status", R"({"anything":[1]})"),
            R"({"host_state":"Idle","controller_state":"Idle","session_id":null,)"
            R"("viewer":{"created":false,"fullscreen":false,"focused":false,"scale":"fit","picture_interrupted":false},"host_monitors":[],)"
            R"("peer_monitors":[],"active_monitor":null,"quality":"balanced","encoder":null,)"
            R"("counters":{"input_sent_fast":0,"input_sent_reliable":0,"input_all_keys_up_sent":0,)"
            R"("frames_captured":0,"frames_encoded":0,"frames_presented":0,"keyframes":0,"monitor_switches":0,)"
            R"("encoder_rebuilds":0}})");
  EXPECT_EQ(app.engines_started(), 1u);
  // The running engine is used, not started again, and the tool starts no role.
  text("kestrum_status");
  EXPECT_EQ(app.engines_started(), 1u);
  // Reading the status must leave the command queue empty.
  EXPECT_TRUE(commands().empty());
}

// kestrum_click is not in the table because it fails earlier, on the missing screenshot, before it
// would need the engine.
TEST_F(ToolsWithoutServiceTest, EveryToolThatNeedsTheEngineReportsWhyItCannotStart) {
  const std::string why = std::string(app_core::kNoSignalingServer);
  struct Case {
    std::string tool;
    std::string arguments;
    std::string kind;
  } cases[] = {
      {"kestrum_status", "", "status"},
      {"kestrum_connect", R"({"device_code":"00112233aabbccdd"})", "connect"},
      {"kestrum_disconnect", "", "disconnect"},
      {"kestrum_wait_connected", R"({"timeout_ms":0})", "wait_connected"},
      {"kestrum_screenshot", "", "screenshot"},
      {"kestrum_key", R"({"name":"enter"})", "key"},
      {"kestrum_type_text", R"({"text":"x"})", "type_text"},
      {"kestrum_scroll", R"({"delta_v":1})", "scroll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Compared as parsed JSON, so neither the order of the fields nor the escaping of the reason
    // matters.
    EXPECT_EQ((*jsonio::parse_value(text(c.tool, c.arguments))), json({{"error", why}, {"kind", c.kind}, {"ok", false}}));
  }
  EXPECT_EQ(app.engines_started(), 0u);
  // Waiting for a connection does not retry a failed start: it answers at once, without one sleep.
  EXPECT_TRUE(time.sleeps.empty());
}

// These checks need only the arguments or the bridge's own last shot, so they are made before an
// engine is started. An unknown key name is quoted as the client wrote it, spaces included,
// although it is trimmed for the lookup.
TEST_F(ToolsTest, FailuresCaughtBeforeTheEngineLeaveItUnstarted) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string result;
  } cases[] = {
      {"kestrum_click", R"({"x":1,"y":2})",
       R"({"error":"no screenshot yet — call kestrum_screenshot first","kind":"click","ok":false})"},
      {"kestrum_key", R"({"name":"PgDn"})", R"({"error":"unknown key name: PgDn","kind":"key","ok":false})"},
      {"kestrum_key", R"({"name":""})", R"({"error":"unknown key name: ","kind":"key","ok":false})"},
      {"kestrum_key", R"({"name":" f13 "})", R"({"error":"unknown key name:  f13 ","kind":"key","ok":false})"},
      {"kestrum_type_text", R"({"text":""})", R"({"error":"empty text","kind":"type_text","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    EXPECT_EQ(text(c.tool, c.arguments), c.result);
  }
  EXPECT_EQ(app.engines_started(), 0u);
}

// The device code is trimmed and put in small letters before it is queued, and the extra field is
// ignored. The array form must queue the same command as the object form, hence two equal Connect
// entries below.
TEST_F(ToolsTest, QueueingToolsSendTheirCommands) {
  // Connecting needs the controller Online. The queued commands do not change the reported states
  // here, so all three connects pass the same check.
  states("Idle", "Online");
  EXPECT_EQ(text("kestrum_connect", R"({"device_code":" 0011AABB0011aabb ","extra":1})"),
            R"({"detail":"connect requested — wait for host consent, then poll kestrum_status","ok":true})");
  EXPECT_EQ(text("kestrum_connect", R"(["abcdef0123456789"])"), text("kestrum_connect", R"({"device_code":"abcdef0123456789"})"));
  // Text and disconnect need an open session. Changing the states does not drain the queue, so the
  // earlier connects are still in it for the comparison at the end.
  in_session();
  // Only empty text is refused; text of nothing but spaces is input like any other and is sent
  // untrimmed.
  EXPECT_EQ(text("kestrum_type_text", R"({"text":"   "})"), R"({"detail":"text sent","ok":true})");
  EXPECT_EQ(text("kestrum_disconnect"), R"({"detail":"disconnect sent","ok":true})");
  const std::vector<EngineCommand> expected = {
      EngineCommand::Connect{"0011aabb0011aabb"},
      EngineCommand::Connect{"abcdef0123456789"},
      EngineCommand::Connect{"abcdef0123456789"},
      EngineCommand::AgentInput{{AgentInputAction::Text{"   "}}},
      EngineCommand::Disconnect{},
  };
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(app.engines_started(), 1u);
}

// A tool that cannot act in the engine's present state answers a failure with a kind and what to do,
// and queues nothing: the engine would drop the input, or refuse the command where the client never
// hears of it.
TEST_F(ToolsTest, ToolsThatCannotActNowAnswerAFailure) {
  // Shared by the tools that need an open session, when the controller is Online. The message
  // names the state found, so a client can tell this from a session that is still opening.
  const std::string no_session =
      "no remote session (controller Online): connect to a machine first and wait until it is Connected";
  struct Case {
    const char* host;
    const char* controller;
    std::string tool;
    std::string arguments;
    std::string kind;
    std::string error;
  } cases[] = {
      {"Idle", "Idle", "kestrum_connect", R"({"device_code":"0011aabb0011aabb"})", "connect",
       "the controller role is off: turn it on in the window (its Connect does it) and try again"},
      {"Idle", "Registering", "kestrum_connect", R"({"device_code":"0011aabb0011aabb"})", "connect",
       "the controller role is not ready yet (Registering): it registers with the signaling service again within "
       "seconds; try again then"},
      {"Idle", "Connected", "kestrum_connect", R"({"device_code":"0011aabb0011aabb"})", "connect",
       "a session is already under way (controller Connected): disconnect it first"},
      {"Connected", "Online", "kestrum_connect", R"({"device_code":"0011aabb0011aabb"})", "connect",
       "Finish the active sharing session before controlling another machine."},
      {"Idle", "Online", "kestrum_connect", R"({"device_code":"lab-1"})", "connect",
       "Check the code: a connection code is 16 characters, 0-9 and a-f."},
      {"Idle", "Online", "kestrum_type_text", R"({"text":"x"})", "type_text", no_session},
      {"Idle", "Online", "kestrum_key", R"({"name":"tab"})", "key", no_session},
      {"Idle", "Online", "kestrum_scroll", R"({"delta_v":-3})", "scroll", no_session},
      {"Idle", "Online", "kestrum_screenshot", "", "screenshot", no_session},
      {"Idle", "Requesting", "kestrum_type_text", R"({"text":"x"})", "type_text",
       "the session is not open yet (controller Requesting): wait until it is Connected (wait_connected) and try again"},
      {"Connected", "Idle", "kestrum_key", R"({"name":"tab"})", "key",
       "this machine is being controlled, not controlling: there is no remote machine to act on"},
      {"Idle", "Online", "kestrum_disconnect", "", "disconnect",
       "there is no session or connection attempt to end (controller Online)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.controller);
    // Both roles are set for each row, so no state is left over from the row before.
    states(c.host, c.controller);
    EXPECT_EQ((*jsonio::parse_value(text(c.tool, c.arguments))), json({{"ok", false}, {"kind", c.kind}, {"error", c.error}}));
    EXPECT_TRUE(commands().empty());
  }
  // A click after the session ended: the move is not sent either.
  ASSERT_TRUE(take_screenshot(shot(1280, 720, 1280, 720)).ok());
  states("Idle", "Online");
  EXPECT_EQ((*jsonio::parse_value(text("kestrum_click", R"({"x":1,"y":1})")))["ok"], false);
  // A click is two commands with a pause between them. The session has to be checked before the
  // first, or the remote pointer would move for a click that is then refused.
  EXPECT_TRUE(commands().empty());
}

// One click is 120 units, and the product is held within the i32 range instead of wrapping.
// 17895697 * 120 = 2147483640 still fits; 17895698 * 120 = 2147483760 does not and becomes
// 2147483647. The negative side stops at -2147483648 in the same way. Zero clicks still send a
// wheel command of 0.
TEST_F(ToolsTest, ScrollCountsWheelClicks) {
  in_session();
  struct Case {
    std::int64_t clicks;
    std::int32_t amount;
  } cases[] = {
      {1, 120}, {-3, -360}, {0, 0}, {17895697, 2147483640}, {17895698, 2147483647}, {2147483647, 2147483647},
      {-17895698, -2147483647 - 1}, {-2147483647 - 1, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clicks);
    EXPECT_EQ(text("kestrum_scroll", R"({"delta_v":)" + std::to_string(c.clicks) + "}"),
              R"({"detail":"scroll sent","ok":true})");
    // The click count goes into the first value of the wheel action; the second stays 0.
    const std::vector<EngineCommand> expected = {EngineCommand::AgentInput{{AgentInputAction::Wheel{c.amount, 0}}}};
    EXPECT_EQ(commands(), expected);
  }
}

// Every name of the key tool's table, aliases included, presses its own key; a name is trimmed of
// white space and read without regard to ASCII case first.
TEST_F(ToolsTest, KeysPressAndReleaseOnceFromTheTable) {
  in_session();
  // In the usual PC scan codes, navigation keys share their numbers with the numeric keypad and
  // the extended flag tells them apart: 0x47 is Home with it and keypad 7 without. A wrong flag in
  // the table would therefore press a different key.
  struct Case {
    std::string name;
    std::uint16_t scan_code;
    bool extended;
  } cases[] = {
      {"escape", 0x01, false},     {"esc", 0x01, false},         {"enter", 0x1C, false},
      {"return", 0x1C, false},     {"tab", 0x0F, false},         {"backspace", 0x0E, false},
      {"space", 0x39, false},      {"delete", 0x53, true},       {"del", 0x53, true},
      {"insert", 0x52, true},      {"ins", 0x52, true},          {"home", 0x47, true},
      {"end", 0x4F, true},         {"pageup", 0x49, true},       {"page_up", 0x49, true},
      {"pagedown", 0x51, true},    {"page_down", 0x51, true},    {"up", 0x48, true},
      {"arrow_up", 0x48, true},    {"down", 0x50, true},         {"arrow_down", 0x50, true},
      {"left", 0x4B, true},        {"arrow_left", 0x4B, true},   {"right", 0x4D, true},
      {"arrow_right", 0x4D, true}, {"alt", 0x38, false},         {"left_alt", 0x38, false},
      {"ctrl", 0x1D, false},       {"control", 0x1D, false},     {"left_ctrl", 0x1D, false},
      {"shift", 0x2A, false},      {"left_shift", 0x2A, false},  {"win", 0x5B, true},
      {"windows", 0x5B, true},     {"f1", 0x3B, false},          {"f2", 0x3C, false},
      {"f3", 0x3D, false},         {"f4", 0x3E, false},          {"f5", 0x3F, false},
      {"f6", 0x40, false},         {"f7", 0x41, false},          {"f8", 0x42, false},
      {"f9", 0x43, false},         {"f10", 0x44, false},         {"f11", 0x57, false},
      {"f12", 0x58, false},
      // Trimmed and read in small letters.
      {" Page_Down ", 0x51, true}, {"ESC", 0x01, false},         {"\tinsert\n", 0x52, true},
      {"Left_Ctrl", 0x1D, false},  {"F12", 0x58, false},         {"\u00a0space\u3000", 0x39, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "repeat" field is unknown to the tool and ignored: the key goes down and up once, not
    // three times. Going through compact_text() escapes the tab and line end in "\tinsert\n", so
    // the arguments stay valid JSON.
    EXPECT_EQ(text("kestrum_key", jsonio::compact_text(json({{"name", c.name}, {"repeat", 3}}))), R"({"detail":"key sent","ok":true})");
    // Press and release travel in one command, so the queue cannot accept the press and then
    // refuse the release, which would leave the key held down.
    const std::vector<EngineCommand> expected = {EngineCommand::AgentInput{
        {AgentInputAction::Key{c.scan_code, c.extended, ButtonState::Down},
         AgentInputAction::Key{c.scan_code, c.extended, ButtonState::Up}}}};
    EXPECT_EQ(commands(), expected);
  }
}

TEST_F(ToolsTest, ScreenshotAnswersTheImageAndItsSizesAndKeepsTheLastShot) {
  // The picture is half the frame's size in each direction, so a click scaled by the frame instead
  // of the picture would miss the expected positions below.
  const engine::Screenshot s = shot(1280, 720, 2560, 1440);
  auto outcome = take_screenshot(s);
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->is_error);
  ASSERT_EQ(outcome->content.size(), 2u);
  EXPECT_EQ(outcome->content[0].kind, ContentItem::Kind::Image);
  // Base64 of the seven bytes from shot(): two full groups of three and one byte left over give 12
  // characters, the last two being padding.
  EXPECT_EQ(outcome->content[0].text, "/9j/4BD/2Q==");
  EXPECT_EQ(outcome->content[0].mime_type, "image/jpeg");
  EXPECT_EQ(outcome->content[1].kind, ContentItem::Kind::Text);
  EXPECT_EQ(outcome->content[1].text,
            "screenshot 1280x720 px (frame 2560x1440). kestrum_click x,y use these pixel coordinates.");

  // Clicks land in the screenshot's pixels: move, an 80 ms pause, then press and release together.
  struct Case {
    double x;
    double y;
    std::uint16_t nx;
    std::uint16_t ny;
  } cases[] = {
      {640, 360, 32768, 32768}, {1280, 720, 65535, 65535}, {0, 0, 0, 0},
      {-5, -1e300, 0, 0},       {5000, 1e300, 65535, 65535}, {0.0097, 719.99, 0, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    // Sleeps pile up over the whole test, so they are cleared to see only this click's pause.
    time.sleeps.clear();
    EXPECT_EQ(text("kestrum_click", jsonio::compact_text(json({{"x", c.x}, {"y", c.y}}))), R"({"detail":"click sent","ok":true})");
    // The move is a command of its own because the pause has to fall between it and the press.
    const std::vector<EngineCommand> expected = {
        EngineCommand::AgentInput{{AgentInputAction::MouseMove{c.nx, c.ny}}},
        EngineCommand::AgentInput{{AgentInputAction::MouseButton{MouseButton::Left, ButtonState::Down},
                                   AgentInputAction::MouseButton{MouseButton::Left, ButtonState::Up}}},
    };
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(time.sleeps, std::vector<base::Duration>{80ms});
  }
}

// A button that is unknown, empty, null or absent means the left one and is not an error. White
// space beyond ASCII is trimmed, as the em space after "rIgHt" shows, but only ASCII letters are
// folded: the full-width R makes the last name unknown, so it clicks left.
TEST_F(ToolsTest, ClickButtonNamesAreTrimmedAndCaseFolded) {
  ASSERT_TRUE(take_screenshot(shot(1280, 720, 1280, 720)).ok());
  struct Case {
    std::string button;  // JSON value text
    MouseButton expected;
  } cases[] = {
      {R"(" Right ")", MouseButton::Right}, {R"("MIDDLE")", MouseButton::Middle}, {R"("LEFT")", MouseButton::Left},
      {R"("x1")", MouseButton::Left},       {R"("")", MouseButton::Left},         {"null", MouseButton::Left},
      {R"("rIgHt\u2003")", MouseButton::Right}, {R"("Ｒight")", MouseButton::Left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    text("kestrum_click", R"({"x":1,"y":1,"button":)" + c.button + "}");
    const auto sent = commands();
    // The first command is the move; the second holds the press at index 0 and the release at
    // index 1.
    ASSERT_EQ(sent.size(), 2u);
    const auto* press = sent[1].get_if<EngineCommand::AgentInput>();
    ASSERT_NE(press, nullptr);
    EXPECT_EQ(press->actions[0], AgentInputAction(AgentInputAction::MouseButton{c.expected, ButtonState::Down}));
  }
  text("kestrum_click", R"({"x":1,"y":1})");
  EXPECT_EQ(commands()[1].get_if<EngineCommand::AgentInput>()->actions[1],
            AgentInputAction(AgentInputAction::MouseButton{MouseButton::Left, ButtonState::Up}));
}

// A size of 0 counts as 1, which avoids a division by zero. Then 0.5 / 1 * 65535 = 32767.5 rounds
// to 32768, and y = 2 lies beyond the single pixel and ends at 65535.
TEST_F(ToolsTest, AScreenshotOfWidthZeroIsScaledAsOnePixel) {
  ASSERT_TRUE(take_screenshot(shot(0, 0, 0, 0)).ok());
  text("kestrum_click", R"({"x":0.5,"y":2})");
  EXPECT_EQ(commands()[0], EngineCommand(EngineCommand::AgentInput{{AgentInputAction::MouseMove{32768, 65535}}}));
}

TEST_F(ToolsShortWaitTest, ScreenshotWithNoPictureFailsAfterItsWait) {
  in_session();
  EXPECT_EQ(text("kestrum_screenshot"),
            R"({"error":"no screenshot: no live session, decode stalled, or timeout","kind":"screenshot","ok":false})");
  // No last shot was stored by the failure.
  EXPECT_EQ((*jsonio::parse_value(text("kestrum_click", R"({"x":1,"y":1})")))["ok"], false);
  // The engine's earlier picture is answered (and kept) when no new one comes in time.
  app.engine().records->screenshots.deliver(shot(640, 480, 640, 480));
  auto outcome = call("kestrum_screenshot");
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome->content.size(), 2u);
  EXPECT_EQ(outcome->content[1].text, "screenshot 640x480 px (frame 640x480). kestrum_click x,y use these pixel coordinates.");
  text("kestrum_click", R"({"x":320,"y":240})");
  // 320 of 640 and 240 of 480 are both the middle, so the click was scaled by the size of the
  // picture kept from that call.
  EXPECT_EQ(commands()[0], EngineCommand(EngineCommand::AgentInput{{AgentInputAction::MouseMove{32768, 32768}}}));
}

// The state is polled first and then every 200 ms until a poll falls at or past the deadline. A
// timeout of 1 still sleeps the full 200 ms and polls twice; 201 takes three polls, at 0, 200 and
// 400 ms. Without a timeout it is 30 s: 30000 / 200 + 1 = 151 polls. Longer ones are cut to 120 s,
// or 601 polls, so even the largest u64 cannot overflow the deadline.
TEST_F(ToolsTest, WaitConnectedPollsEvery200MsUntilItsDeadline) {
  text("kestrum_status");
  struct Case {
    std::string arguments;
    std::size_t polls;
  } cases[] = {
      {R"({"timeout_ms":0})", 1},        {R"({"timeout_ms":1})", 2},     {R"({"timeout_ms":200})", 2},
      {R"({"timeout_ms":201})", 3},      {"", 151},                      {R"({"timeout_ms":null})", 151},
      {R"({"timeout_ms":500000})", 601}, {R"({"timeout_ms":18446744073709551615})", 601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    time.sleeps.clear();
    EXPECT_EQ(text("kestrum_wait_connected", c.arguments),
              R"({"error":"timed out in state Idle","kind":"wait_connected","ok":false})");
    // The wait begins and ends with a poll, so there is one more poll than there are sleeps.
    EXPECT_EQ(time.sleeps.size() + 1, c.polls);
    for (const auto d : time.sleeps) EXPECT_EQ(d, 200ms);
  }
}

// With 600 ms the polls come at 0, 200, 400 and 600. The third sees Disconnected and must go on
// waiting. The fourth falls on the deadline and sees Connected, so the state has to be looked at
// before the time is judged.
TEST_F(ToolsTest, WaitConnectedSucceedsOnThePollThatSeesConnected) {
  text("kestrum_status");
  engine::EngineShared& shared = app.engine().records->shared;
  shared.set_machine_state(engine::MachineRole::Controller, "Online");
  // Other states never end the wait early; Connected seen on the poll after the deadline still wins.
  time.on_sleep = [&] {
    if (time.sleeps.size() == 2) shared.set_machine_state(engine::MachineRole::Controller, "Disconnected");
    if (time.sleeps.size() == 3) shared.set_machine_state(engine::MachineRole::Controller, "Connected");
  };
  EXPECT_EQ(text("kestrum_wait_connected", R"({"timeout_ms":600})"), R"({"detail":"session connected","ok":true})");
  EXPECT_EQ(time.sleeps.size(), 3u);
}

TEST_F(ToolsTest, QueueFailuresAreReportedPerTool) {
  in_session();
  // Nothing takes commands out in this test, so this many disconnects fill the queue exactly and
  // the next command is refused.
  for (std::size_t i = 0; i < engine::kCommandCapacity; ++i) text("kestrum_disconnect");
  EXPECT_EQ(text("kestrum_scroll", R"({"delta_v":1})"),
            R"({"error":"agent input rejected: engine command queue full","kind":"scroll","ok":false})");
  // Connect checks the controller's state before it queues anything. It must read Online here, or
  // the answer would be about the session and not the full queue.
  app.engine().records->shared.set_machine_state(engine::MachineRole::Controller, "Online");
  EXPECT_EQ(text("kestrum_connect", R"({"device_code":"0123456789abcdef"})"),
            R"({"error":"engine command queue full","kind":"connect","ok":false})");
  // Back to Connected for the same reason: the tools below must pass their session check to reach
  // the stopped engine's queue.
  app.engine().records->shared.set_machine_state(engine::MachineRole::Controller, "Connected");
  app.stop_engine();
  struct Case {
    std::string tool;
    std::string arguments;
    std::string result;
  } cases[] = {
      {"kestrum_disconnect", "", R"({"error":"engine stopped","kind":"disconnect","ok":false})"},
      {"kestrum_key", R"({"name":"tab"})", R"({"error":"agent input rejected: engine stopped","kind":"key","ok":false})"},
      {"kestrum_type_text", R"({"text":"t"})",
       R"({"error":"agent input rejected: engine stopped","kind":"type_text","ok":false})"},
  };
  // Input tools put "agent input rejected: " before the queue's reason; connect and disconnect
  // give the reason alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(text(c.tool, c.arguments), c.result);
  }
}

TEST_F(ToolsTest, AClickWhosePressCannotBeQueuedFailsAfterTheMove) {
  ASSERT_TRUE(take_screenshot(shot(100, 100, 100, 100)).ok());
  std::vector<EngineCommand> before_press;
  // The hook runs in the pause between move and press. It takes the move out of the queue first
  // and then closes the receiving end, so the press finds the engine stopped.
  time.on_sleep = [&] {
    before_press = commands();
    app.engine().commands->close_receiver();
  };
  // The click is reported as failed although its move was already queued; the move is not taken
  // back.
  EXPECT_EQ(text("kestrum_click", R"({"x":50,"y":50})"),
            R"({"error":"agent input rejected: engine stopped","kind":"click","ok":false})");
  const std::vector<EngineCommand> expected = {EngineCommand::AgentInput{{AgentInputAction::MouseMove{32768, 32768}}}};
  EXPECT_EQ(before_press, expected);
}

TEST_F(ToolsTest, ToolsStartAnEngineAgainWhenItHasGone) {
  text("kestrum_status");
  {
    auto slot = app.app->services().engine_slot->lock();
    (*slot)->shutdown();
    slot->reset();
  }
  // The new engine begins with fresh records, so the controller is Idle again, and the count of
  // starts goes from 1 to 2.
  EXPECT_EQ((*jsonio::parse_value(text("kestrum_status")))["controller_state"], "Idle");
  EXPECT_EQ(app.engines_started(), 2u);
}

}  // namespace
}  // namespace mcp
