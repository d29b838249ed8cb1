/*
 * Checks the assistant's tools from the outside: each test feeds a tool name and JSON arguments to
 * execute_tool and compares the answer text, and most then look at what reached the fakes.
 * ToolBench owns the shared state, namely an app with a fake engine, a fake task backend, the last
 * screenshot and a hand-driven clock. A typical test starts the engine, writes host and controller
 * states straight into its shared record, runs a tool, then drains the queued commands. The order
 * matters: states can be set only once an engine runs, and a click needs an earlier screenshot.
 * The closing test uses the same bench to check the system prompt built from that store and
 * engine.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tool_execution.hpp"
#include "app_core/engine_start.hpp"
#include "engine_handle/engine_command.hpp"
#include "fake_task_backend.hpp"
#include "jsonio/value.hpp"
#include "system_prompt.hpp"
#include "test_app.hpp"
#include "tool_catalogue.hpp"

namespace agent {
namespace {

using engine::AgentInputAction;
using engine::EngineCommand;
using nlohmann::json;
using protocol::ButtonState;
using protocol::MouseButton;
using shell::testing::TestApp;

// The tools over a fake engine and a Store in a temporary folder, with a clock that only moves when a
// tool sleeps.
struct ToolBench {
  // The environment keeps pointers to members of this bench, and its clock functions capture this,
  // so a bench has to stay where it was built: a copied or moved one would still drive the
  // original's tasks and clock.
  explicit ToolBench(std::string settings = shell::testing::settings_with("https://s.example"))
      : app({std::move(settings)}) {
    env.app = &*app.app;
    env.chat = app.chat;
    env.tasks = &tasks;
    env.timing.now = [this] { return clock; };
    // Sleeping costs no real time. It moves the clock forward, so a tool that polls against a
    // deadline still reaches it, and it notes the length so a test can count and compare the
    // waits.
    env.timing.sleep = [this](base::Duration d) {
      clock += d;
      slept.push_back(d);
    };
    // With no waiting time, a screenshot succeeds only if the picture was delivered before the
    // tool runs; otherwise it reports the timeout at once.
    env.timing.screenshot_wait = std::chrono::milliseconds(0);
  }

  // The arguments must be valid JSON, because the parse result is dereferenced without a check.
  // All runs of one bench share the same shot, which is how a click sees the screenshot taken by
  // an earlier call. Only the text is returned; tests that need the failed flag or the image call
  // execute_tool themselves.
  std::string run(std::string_view name, std::string_view args_json = "{}") {
    return execute_tool(env, name, (*jsonio::parse_value(args_json)), shot).text;
  }
  // commands() takes every command queued on the first engine so far.
  std::vector<EngineCommand> commands() {
    std::vector<EngineCommand> out;
    // Without an engine there is no queue to read, so a test can ask for the commands even when
    // the tool was expected not to start one.
    if (app.engines_started() == 0) return out;
    while (auto c = app.try_command()) out.push_back(std::move(*c));
    return out;
  }
  // Needs a started engine. The states written here are the ones the tools consult before they
  // act, so a test can put the engine in any state without a real connection.
  engine::EngineShared& shared() { return app.engine().records->shared; }
  // ASSERT_TRUE returns only from this helper when it fails; the calling test goes on with the
  // failure recorded.
  void start_engine() { ASSERT_TRUE(app_core::ensure_engine_started(*app.app).ok()); }

  TestApp app;
  testing::FakeTaskBackend tasks;
  ToolEnvironment env;
  LastShot shot;
  // Starts an hour past the epoch, so the current time differs from a default-constructed Instant.
  base::Instant clock = base::Instant{} + std::chrono::hours(1);
  std::vector<base::Duration> slept;
};

// Wraps all the actions in one command. Comparing against it therefore also checks the grouping: a
// key press and its release must travel together, not as two commands.
EngineCommand input(std::vector<AgentInputAction> actions) { return EngineCommand{EngineCommand::AgentInput{std::move(actions)}}; }

TEST(ToolExecution, ArgumentsAreTypedStrictly) {
  ToolBench t;
  t.start_engine();
  // The controller is not connected here, so these rows also fix the order of checks: empty text
  // and unknown key names are reported before the missing session. No coercion takes place: 3.0 is
  // refused as a click count although it is whole, and 9223372036854775808 is refused because it
  // is one more than a signed 64-bit integer holds. Tool names must match exactly, including case
  // and spaces. A click reports the missing screenshot even before its missing coordinates.
  struct Case {
    const char* tool;
    const char* args;
    const char* answer;
  } cases[] = {
      {"Status", "{}", "unknown tool: Status"},
      {" status", "{}", "unknown tool:  status"},
      {"", "{}", "unknown tool: "},
      {"machine_add", R"({"name":"A"})", "machine_add requires name and code"},
      {"machine_add", R"({"name":"A","code":12})", "machine_add requires name and code"},
      {"machine_add", R"(["A","c"])", "machine_add requires name and code"},
      {"machine_remove", R"({"code":null})", "machine_remove requires code"},
      {"machine_rename", R"({"code":"c"})", "machine_rename requires code and name"},
      {"connect", R"({"code":7})", "connect requires {\"code\": ...}"},
      {"connect", "\"abc\"", "connect requires {\"code\": ...}"},
      {"type_text", R"({"text":["a"]})", "type_text requires {\"text\": ...}"},
      {"type_text", R"({"text":""})", "type_text failed: empty text, nothing was typed"},
      {"press_key", "{}", "press_key requires {\"name\": ...}"},
      {"press_key", R"({"name":"f13"})", "unknown key name: f13"},
      {"press_key", R"({"name":"pgup"})", "unknown key name: pgup"},
      {"scroll", R"({"delta_v":3.0})", "scroll requires {\"delta_v\": ...}"},
      {"scroll", R"({"delta_v":"3"})", "scroll requires {\"delta_v\": ...}"},
      {"scroll", R"({"delta_v":9223372036854775808})", "scroll requires {\"delta_v\": ...}"},
      {"chat_send", R"({"code":"ab","text":5})", "chat_send requires code and text"},
      {"chat_send", R"({"code":"lab-1","text":"hi"})",
       "chat_send failed: Check the code: a connection code is 16 characters, 0-9 and a-f."},
      {"connect", R"({"code":"lab-1"})", "connect failed: Check the code: a connection code is 16 characters, 0-9 and a-f."},
      {"chat_read", R"({"code":false})", "chat_read requires code"},
      {"chat_read", R"({"code":"ab"})", "(no history with this machine)"},
      {"local_task", R"({"recipe":1})", "local_task requires {\"recipe\": ...}"},
      {"click", R"({"x":1,"y":2})", "no screenshot yet \u2014 call screenshot first"},
      {"click", "{}", "no screenshot yet \u2014 call screenshot first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    EXPECT_EQ(t.run(c.tool, c.args), c.answer);
  }
  // Checked once after the whole table: the queue was not drained in between, so a command from
  // any row would still be in it.
  EXPECT_TRUE(t.commands().empty()) << "a refused call queued something";
  EXPECT_TRUE(t.tasks.calls().empty());

  // Tools without arguments ignore a value that is not an object.
  EXPECT_EQ(t.run("this_machine_code", "[1]"), shell::testing::kDeviceId);
  EXPECT_EQ(t.run("machines_list", "7"), "[]");
}

TEST(ToolExecution, InputToolsQueueTheirActions) {
  // Key names and codes are trimmed and matched without regard to case, yet the key answer repeats
  // the name as given, spaces included. Wheel amounts saturate: 10000000000 clicks times 120 does
  // not fit 32 bits, so 2147483647 is queued while the answer still names the requested count. The
  // lowest value is written as -2147483647 - 1 because 2147483648 is not an int literal.
  struct Case {
    const char* tool;
    const char* args;
    const char* host;        // the engine's states when the tool runs
    const char* controller;
    const char* answer;
    // The complete list expected, in order. The connect row expects no ControllerStart in front,
    // since the controller is already Online there.
    std::vector<EngineCommand> queued;
  } cases[] = {
      {"type_text", R"({"text":"   "})", "Idle", "Connected", "text sent", {input({AgentInputAction::Text{"   "}})}},
      {"type_text", R"({"text":"h\u00e9 \ud83d\ude00"})", "Idle", "Connected", "text sent",
       {input({AgentInputAction::Text{"h\u00e9 \U0001F600"}})}},
      {"press_key", R"({"name":" Enter "})", "Idle", "Connected", "pressed  Enter ",
       {input({AgentInputAction::Key{0x1C, false, ButtonState::Down}, AgentInputAction::Key{0x1C, false, ButtonState::Up}})}},
      {"press_key", R"({"name":"PageDown"})", "Idle", "Connected", "pressed PageDown",
       {input({AgentInputAction::Key{0x51, true, ButtonState::Down}, AgentInputAction::Key{0x51, true, ButtonState::Up}})}},
      // delta_v counts wheel clicks; the host injects one notch per 120 units.
      {"scroll", R"({"delta_v":-3})", "Idle", "Connected", "scrolled -3 clicks", {input({AgentInputAction::Wheel{-360, 0}})}},
      {"scroll", R"({"delta_v":1})", "Idle", "Connected", "scrolled 1 click", {input({AgentInputAction::Wheel{120, 0}})}},
      {"scroll", R"({"delta_v":10000000000})", "Idle", "Connected", "scrolled 10000000000 clicks",
       {input({AgentInputAction::Wheel{2147483647, 0}})}},
      {"scroll", R"({"delta_v":-10000000000})", "Idle", "Connected", "scrolled -10000000000 clicks",
       {input({AgentInputAction::Wheel{-2147483647 - 1, 0}})}},
      {"host_start", "{}", "Idle", "Idle", "host sharing started", {EngineCommand{EngineCommand::HostStart{}}}},
      {"host_stop", "{}", "Online", "Idle", "host sharing stopped", {EngineCommand{EngineCommand::HostStop{}}}},
      {"disconnect", "{}", "Idle", "Connected", "disconnect sent", {EngineCommand{EngineCommand::Disconnect{}}}},
      {"disconnect", "{}", "Idle", "Requesting", "disconnect sent", {EngineCommand{EngineCommand::Disconnect{}}}},
      {"connect", R"({"code":" 0011AABB0011aabb "})", "Idle", "Online",
       "connect requested \u2014 the host human must accept the consent prompt; poll status or call wait_connected",
       {EngineCommand{EngineCommand::Connect{"0011aabb0011aabb"}}}},
  };
  ToolBench t;
  t.start_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // Both roles are set for each row, because one engine serves the whole table and a state left
    // by the previous row would change which checks apply.
    t.shared().set_machine_state(engine::MachineRole::Host, c.host);
    t.shared().set_machine_state(engine::MachineRole::Controller, c.controller);
    EXPECT_EQ(t.run(c.tool, c.args), c.answer);
    EXPECT_EQ(t.commands(), c.queued);
  }
  // Tools reuse the running engine; even host_start only queues a command on it.
  EXPECT_EQ(t.app.engines_started(), 1u);
}

// A tool that cannot act in the engine's present state says why and queues nothing: the engine would
// drop the input, or refuse the command later where the model never hears of it.
TEST(ToolExecution, ToolsThatCannotActNowFailAndQueueNothing) {
  // Four tools share this sentence after their own prefix. It names the controller state, so the
  // model learns what to wait for.
  const std::string no_session =
      "no remote session (controller Online): connect to a machine first and wait until it is Connected";
  // The reason depends on both roles. With the host Connected, scroll is told that this machine is
  // the controlled one, rather than that no session exists. The two roles also exclude each other:
  // host_start is refused while the controller is Connected, and connect while the host is. A
  // pending attempt, Requesting, blocks a second connect as well.
  struct Case {
    const char* tool;
    const char* args;
    const char* host;
    const char* controller;
    std::string answer;
  } cases[] = {
      {"type_text", R"({"text":"x"})", "Idle", "Online", "type_text failed: " + no_session},
      {"press_key", R"({"name":"tab"})", "Idle", "Online", "press_key failed: " + no_session},
      {"scroll", R"({"delta_v":-3})", "Idle", "Online", "scroll failed: " + no_session},
      {"screenshot", "{}", "Idle", "Online", "screenshot failed: " + no_session},
      {"type_text", R"({"text":"x"})", "Idle", "Connecting",
       "type_text failed: the session is not open yet (controller Connecting): wait until it is Connected "
       "(wait_connected) and try again"},
      {"scroll", R"({"delta_v":1})", "Connected", "Idle",
       "scroll failed: this machine is being controlled, not controlling: there is no remote machine to act on"},
      {"disconnect", "{}", "Idle", "Online",
       "disconnect failed: there is no session or connection attempt to end (controller Online)"},
      {"host_stop", "{}", "Idle", "Idle", "host stop failed: this machine is not being shared"},
      {"host_start", "{}", "Idle", "Connected",
       "host start failed: Finish the active control session before sharing this machine."},
      {"connect", R"({"code":"0011aabb0011aabb"})", "Connected", "Online",
       "connect failed: Finish the active sharing session before controlling another machine."},
      {"connect", R"({"code":"0011aabb0011aabb"})", "Idle", "Requesting",
       "connect failed: a session is already under way (controller Requesting): disconnect it first"},
  };
  ToolBench t;
  t.start_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.controller);
    t.shared().set_machine_state(engine::MachineRole::Host, c.host);
    t.shared().set_machine_state(engine::MachineRole::Controller, c.controller);
    EXPECT_EQ(t.run(c.tool, c.args), c.answer);
    EXPECT_TRUE(t.commands().empty());
  }
  // Sharing that is already on is no failure: the answer carries no failure wording, and still no
  // second HostStart is queued.
  t.shared().set_machine_state(engine::MachineRole::Host, "Online");
  t.shared().set_machine_state(engine::MachineRole::Controller, "Idle");
  EXPECT_EQ(t.run("host_start"), "this machine is already shared (host Online)");
  EXPECT_TRUE(t.commands().empty());
}

// The page marks a call that did not do its work, so the model's "Done" cannot stand uncontradicted:
// every answer of that kind counts as failed, and no answer that did the work does (a chat history or a
// status may hold the word "failed" in what it reports).
TEST(ToolExecution, AnswersThatSayTheCallDidNotWorkAreMarkedFailed) {
  // Each pair holds an answer and whether it must count as failed. The rows that report someone
  // else's trouble contain the very words "failed:", once in a chat line and once inside a status
  // object, so a plain search for that text would mark them wrongly.
  const std::pair<const char*, bool> rows[] = {
      {"machine_add failed: Check the code: a connection code is 16 characters, 0-9 and a-f.", true},
      {"host start failed: engine stopped", true},
      {"status failed: engine not started", true},
      {"connect requires {\"code\": ...}", true},
      {"machine_add requires name and code", true},
      {"unknown tool: Status", true},
      {"unknown key name: f13", true},
      {"unknown recipe: defrag", true},
      {"no screenshot yet \u2014 call screenshot first", true},
      {"timed out in state Requesting", true},
      {"temp_clean was not run: it deletes files, and an instruction from a paired machine cannot start it", true},
      {"saved machine \"Mom\" (0011aabb0011aabb)", false},
      {"host sharing started", false},
      {"this machine is already shared (host Online)", false},
      {"settings updated: device_name", false},
      {"clicked (640, 360) Left", false},
      {"[peer-user] 17: the backup failed: disk full", false},
      {"{\n  \"host_state\": \"Online\",\n  \"last_error\": \"x failed: y\"\n}", false},
      {"(no history with this machine)", false},
  };
  for (const auto& [answer, failed] : rows) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(answer_reports_failure(answer), failed);
  }
  ToolBench t;
  // A braced list of pairs that each begin with a string becomes a JSON object, so this passes
  // name and code as named arguments. The two calls differ only in the code, which decides the
  // flag.
  EXPECT_TRUE(execute_tool(t.env, "machine_add", json{{"name", "Mom"}, {"code", "lab-1"}}, t.shot).failed);
  EXPECT_FALSE(execute_tool(t.env, "machine_add", json{{"name", "Mom"}, {"code", "0011aabb0011aabb"}}, t.shot).failed);
  EXPECT_TRUE(execute_tool(t.env, "Status", json::object(), t.shot).failed);

  // A local task fails when its call is refused or its recipe cannot be run; complaints of a recipe
  // that ran are part of its report, as is any output.
  struct TaskRow {
    const char* args;
    base::Result<RecipeOutput> ran;
    bool failed;
  } tasks[] = {
      {R"({"recipe":"temp_clean"})", base::io_error("cannot open /tmp: Permission denied"), true},
      {R"({"recipe":"system_info"})", base::io_error("cannot read /proc/meminfo"), true},
      {R"({"recipe":"set_display_language","tag":"pt-PT"})", base::io_error("no locale service"), true},
      {R"({"recipe":"set_display_language","tag":"pt_PT"})", RecipeOutput{"done", ""}, true},
      {R"({"recipe":"set_display_language"})", RecipeOutput{"done", ""}, true},
      {R"({"recipe":"defrag"})", RecipeOutput{"done", ""}, true},
      {R"({})", RecipeOutput{"done", ""}, true},
      {R"({"recipe":"temp_clean"})", RecipeOutput{"temp cleanup done", ""}, false},
      {R"({"recipe":"set_display_language","tag":"pt-PT"})", RecipeOutput{"", "locale pt_PT.UTF-8 failed to run"}, false},
      {R"({"recipe":"system_info"})", RecipeOutput{"", ""}, false},
  };
  for (const auto& row : tasks) {
    SCOPED_TRACE(row.args);
    // Set before each call, since the fake hands back whatever answer it holds at that moment.
    t.tasks.answer = row.ran;
    // The flag is taken from the outcome and not worked out from the text, because a recipe's
    // output is free text that may contain failure wording.
    const ToolOutcome outcome = execute_tool(t.env, "local_task", *jsonio::parse_value(row.args), t.shot);
    EXPECT_EQ(outcome.failed, row.failed) << outcome.text;
  }
  EXPECT_FALSE(answer_reports_failure("[peer-user] 17: failed to run the backup"));
}

// connect turns the controller role on and waits, within a bound, for it to come Online: a connect
// sent while it registers would be refused by the engine.
TEST(ToolExecution, ConnectTurnsTheRoleOnAndWaitsForItToComeOnline) {
  ToolBench t;
  t.start_engine();
  int polls = 0;
  // Replaces the bench's own sleep, so the clock has to be advanced here too; otherwise the 15 s
  // bound would never be reached. The state changes happen inside the sleep because the tool is
  // then in the middle of its wait: Registering at the second poll, Online at the fourth.
  t.env.timing.sleep = [&](base::Duration d) {
    t.clock += d;
    if (++polls == 2) t.shared().set_machine_state(engine::MachineRole::Controller, "Registering");
    if (polls == 4) t.shared().set_machine_state(engine::MachineRole::Controller, "Online");
  };
  EXPECT_EQ(t.run("connect", R"({"code":"0011aabb0011aabb"})"),
            "connect requested \u2014 the host human must accept the consent prompt; poll status or call wait_connected");
  // The role is started once, although the state passed through Registering while the tool waited,
  // and Connect follows only after Online.
  EXPECT_EQ(t.commands(), (std::vector<EngineCommand>{EngineCommand{EngineCommand::ControllerStart{}},
                                                      EngineCommand{EngineCommand::Connect{"0011aabb0011aabb"}}}));
  // The wait ends at the poll that finds the role Online; no further sleep follows.
  EXPECT_EQ(polls, 4);

  // A role that never comes Online ends the wait after 15 s with what to do.
  t.shared().set_machine_state(engine::MachineRole::Controller, "Idle");
  // Moves the counter past 2 and 4, so the sleep above only advances the clock from now on and the
  // controller stays Idle.
  polls = 100;
  const base::Instant started = t.clock;
  EXPECT_EQ(t.run("connect", R"({"code":"0011aabb0011aabb"})"),
            "connect failed: the controller role did not come Online within 15 s (controller Idle): check that the "
            "signaling service in Settings is reachable");
  // Only the role start was queued: a wait that runs out must not be followed by a Connect.
  EXPECT_EQ(t.commands(), (std::vector<EngineCommand>{EngineCommand{EngineCommand::ControllerStart{}}}));
  EXPECT_GE(t.clock - started, std::chrono::seconds(15));
}

TEST(ToolExecution, EngineFailuresReachTheModelAsText) {
  const std::string no_server(app_core::kNoSignalingServer);
  // The engine cannot start with these settings. Each tool in the table needs it, so each has to
  // pass on the same reason behind its own prefix; wait_connected reports it under the name of
  // status.
  ToolBench t(shell::testing::settings_with(""));
  struct Case {
    const char* tool;
    const char* args;
    std::string answer;
  } cases[] = {
      {"status", "{}", "status failed: " + no_server},
      {"wait_connected", R"({"timeout_ms":0})", "status failed: " + no_server},
      {"host_start", "{}", "host start failed: " + no_server},
      {"host_stop", "{}", "host stop failed: " + no_server},
      {"connect", R"({"code":"00000000000000ab"})", "connect failed: " + no_server},
      {"disconnect", "{}", "disconnect failed: " + no_server},
      {"screenshot", "{}", "screenshot failed: " + no_server},
      {"type_text", R"({"text":"x"})", "type_text failed: " + no_server},
      {"press_key", R"({"name":"tab"})", "press_key failed: " + no_server},
      {"scroll", R"({"delta_v":1})", "scroll failed: " + no_server},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(t.run(c.tool, c.args), c.answer);
  }
  // A failed start leaves no engine behind, even after ten attempts.
  EXPECT_EQ(t.app.engines_started(), 0u);

  // An engine that has ended refuses its commands.
  ToolBench stopped;
  stopped.start_engine();
  // The two tools then fail at different points. Starting the host gets as far as the ended engine
  // and returns its refusal, while stopping is turned down earlier because the host state shows no
  // sharing.
  stopped.app.stop_engine();
  EXPECT_EQ(stopped.run("host_start"), "host start failed: engine stopped");
  EXPECT_EQ(stopped.run("host_stop"), "host stop failed: this machine is not being shared");
}

TEST(ToolExecution, ScreenshotThenClickMapsThePoint) {
  ToolBench t;
  t.start_engine();
  // Passes the session check, so the failure that follows is about the missing picture.
  t.shared().set_machine_state(engine::MachineRole::Controller, "Connected");
  EXPECT_EQ(t.run("screenshot"), "screenshot failed: no screenshot: no live session, decode stalled, or timeout");
  // A failed screenshot must not leave a usable shot, or a click could be mapped onto a picture
  // the model never got.
  EXPECT_FALSE(t.shot.present);

  // Delivered ahead of the call because the bench does not wait. The picture is half the frame's
  // width and height, which lets the table below show which of the two sizes the clicks are
  // measured in.
  t.app.engine().records->screenshots.deliver(engine::Screenshot{{0xff, 0xd8, 0xff, 0xd9}, 1280, 720, 2560, 1440});
  const ToolOutcome outcome = execute_tool(t.env, "screenshot", json::object(), t.shot);
  EXPECT_EQ(outcome.text, "screenshot 1280x720 px (frame 2560x1440); click x,y use these pixel coordinates");
  // The image is the delivered bytes in Base64: the first three give "/9j/" and the single one
  // left over gives "2Q==" with its padding.
  EXPECT_EQ(outcome.image, "/9j/2Q==");
  EXPECT_TRUE(t.shot.present);

  // Down and Up belong to one command, separate from the move that precedes them.
  const auto press = [](MouseButton b) {
    return input({AgentInputAction::MouseButton{b, ButtonState::Down}, AgentInputAction::MouseButton{b, ButtonState::Up}});
  };
  // A coordinate is divided by the screenshot's size, scaled to 65535, rounded and limited to that
  // range. For x 640 of 1280 this gives 32767.5, so 32768; x 1 gives 51 and y 1 of 720 gives 91.
  // The fraction counts in the mapping though the answer shows whole numbers: 640.2 is printed as
  // 640 but maps to 32778. Points outside are clamped, so -5 becomes 0 and 99999 becomes 65535. A
  // button other than the exact lower-case names, like "Right" or 7, means Left.
  struct Case {
    const char* args;
    const char* answer;
    std::uint16_t nx, ny;
    MouseButton button;
  } cases[] = {
      {R"({"x":640,"y":360})", "clicked (640, 360) Left", 32768, 32768, MouseButton::Left},
      {R"({"x":640.2,"y":359.8})", "clicked (640, 360) Left", 32778, 32749, MouseButton::Left},
      {R"({"x":1280,"y":720,"button":"right"})", "clicked (1280, 720) Right", 65535, 65535, MouseButton::Right},
      {R"({"x":-5,"y":99999,"button":"middle"})", "clicked (-5, 99999) Middle", 0, 65535, MouseButton::Middle},
      {R"({"x":0,"y":0,"button":"Right"})", "clicked (0, 0) Left", 0, 0, MouseButton::Left},
      {R"({"x":1,"y":1,"button":7})", "clicked (1, 1) Left", 51, 91, MouseButton::Left},
      {R"({"x":-0.4,"y":0.4})", "clicked (0, 0) Left", 0, 36, MouseButton::Left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Cleared for each row, so the check of the 80 ms pause sees this click alone.
    t.slept.clear();
    EXPECT_EQ(t.run("click", c.args), c.answer);
    EXPECT_EQ(t.commands(), (std::vector<EngineCommand>{input({AgentInputAction::MouseMove{c.nx, c.ny}}), press(c.button)}));
    EXPECT_EQ(t.slept, std::vector<base::Duration>{std::chrono::milliseconds(80)});
  }
  // With a shot present the arguments are looked at, and a number in quotes is refused instead of
  // converted.
  EXPECT_EQ(t.run("click", R"({"x":"1","y":2})"), "click requires x and y");
}

TEST(ToolExecution, WaitConnectedPollsUntilItsDeadline) {
  // The number of sleeps shows the timeout that was applied. 1000 ms gives 1000 / 200 = 5. A
  // request for 500000 ms is cut to 600 sleeps, which is 120 s. A negative, fractional, quoted or
  // absent value falls back to 150 sleeps, which is 30 s.
  struct Case {
    const char* args;
    std::size_t polls;  // sleeps of 200 ms before giving up
  } cases[] = {
      {R"({"timeout_ms":0})", 0},
      {R"({"timeout_ms":1000})", 5},
      {R"({"timeout_ms":500000})", 600},
      {R"({"timeout_ms":-1})", 150},
      {R"({"timeout_ms":2.5})", 150},
      {R"({"timeout_ms":"10"})", 150},
      {"{}", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh bench for each row, because the recorded sleeps would otherwise add up.
    ToolBench t;
    t.start_engine();
    t.shared().set_machine_state(engine::MachineRole::Controller, "Online");
    t.shared().set_machine_state(engine::MachineRole::Host, "Connected");  // only the controller counts
    EXPECT_EQ(t.run("wait_connected", c.args), "timed out in state Online");
    EXPECT_EQ(t.slept.size(), c.polls);
  }
  ToolBench t;
  t.start_engine();
  t.shared().set_machine_state(engine::MachineRole::Controller, "Connected");
  // The state is read before the deadline is considered, so a timeout of 0 still finds an open
  // session.
  EXPECT_EQ(t.run("wait_connected", R"({"timeout_ms":0})"), "session connected");
}

TEST(ToolExecution, SavedMachinesAndSettings) {
  ToolBench t;
  // Name and code are trimmed and the code is lower-cased before it is stored. The duplicate check
  // that follows depends on this: it compares the stored form of the code and takes no notice of
  // the different name.
  EXPECT_EQ(t.run("machine_add", R"({"name":" Mom's PC ","code":" 0011AABB0011aabb "})"),
            "saved machine \"Mom's PC\" (0011aabb0011aabb)");
  EXPECT_EQ(t.run("machine_add", R"({"name":"again","code":"0011aabb0011aabb"})"),
            "machine_add failed: this code is already in favorites");
  EXPECT_EQ(t.run("machine_add", R"({"name":"x","code":"  "})"), "machine_add failed: connection code is empty");
  EXPECT_EQ(t.run("machine_add", R"({"name":"x","code":"0011aabb"})"),
            "machine_add failed: Check the code: a connection code is 16 characters, 0-9 and a-f.");
  const json listed = (*jsonio::parse_value(t.run("machines_list")));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Mom's PC");
  EXPECT_EQ(listed[0]["code"], "0011aabb0011aabb");
  // Removal does not check the form of the code; one that is too short is just not found.
  EXPECT_EQ(t.run("machine_remove", R"({"code":"0011aabb"})"), "machine_remove failed: no saved machine with code 0011aabb");
  EXPECT_EQ(t.run("machine_rename", R"({"code":" 0011AABB0011aabb","name":" Mum "})"), "machine renamed");
  EXPECT_EQ((*jsonio::parse_value(t.run("machines_list")))[0]["name"], "Mum");
  EXPECT_EQ(t.run("machine_remove", R"({"code":"0011aabb0011aabb"})"), "machine removed");
  EXPECT_EQ(t.run("machines_list"), "[]");

  // Serves as the reference for the rest of the test: refused changes must leave exactly this, and
  // fields that cannot be set must keep these values.
  const json before = (*jsonio::parse_value(t.run("settings_get")));
  EXPECT_FALSE(before.contains("device_token"));
  // Searches the raw text as well, so the token cannot slip out under some other field name.
  EXPECT_EQ(t.run("settings_get").find(shell::testing::kToken), std::string::npos);

  // settings_set is all or nothing: one bad value stores none of the others.
  struct Case {
    const char* args;
    const char* answer;
  } cases[] = {
      {R"({"device_name":"new","default_quality":"Balanced"})", "settings_set failed: invalid quality: Balanced"},
      {R"({"device_name":"new","default_viewer_scale":"Fit"})", "settings_set failed: invalid scale: Fit"},
      {R"({"device_name":"new","signaling_base_url":"http://elsewhere.example"})",
       "settings_set failed: Plain http:// is only allowed for this machine (localhost); use an https:// address."},
      {R"({"device_name":"new","signaling_base_url":"10.9.9.9:8787"})",
       "settings_set failed: \"10.9.9.9:8787\" is not a service address: it must begin with https:// (http:// only "
       "for this machine). Enter one such as https://signal.example.com or http://127.0.0.1:8787."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(t.run("settings_set", c.args), c.answer);
    EXPECT_EQ((*jsonio::parse_value(t.run("settings_get"))), before);
  }
  // An empty change is accepted and names nothing as updated.
  EXPECT_EQ(t.run("settings_set", "{}"), "settings updated: ");
  // The answer lists the changed settings in an order of its own, not that of the arguments, where
  // agent_model comes first. The token, the device id and agent_base_url are passed over without
  // an error, so the answer's list is how the model learns what took effect.
  EXPECT_EQ(t.run("settings_set", R"({"agent_model":" m2 ","device_name":" pc ","default_quality":"high",)"
                                  R"("default_viewer_scale":"one_to_one","signaling_base_url":" https://n.example ",)"
                                  R"("device_token":"stolen","device_id":"ffff","agent_base_url":"https://x"})"),
            "settings updated: device_name, signaling_base_url, default_quality, default_viewer_scale, agent_model");
  const json after = (*jsonio::parse_value(t.run("settings_get")));
  // The device name keeps its outer spaces, unlike the address and the model name, which are
  // trimmed.
  EXPECT_EQ(after["device_name"], " pc ");
  EXPECT_EQ(after["signaling_base_url"], "https://n.example");
  EXPECT_EQ(after["default_quality"], "high");
  EXPECT_EQ(after["default_viewer_scale"], "one_to_one");
  EXPECT_EQ(after["agent_model"], "m2");
  EXPECT_EQ(after["device_id"], before["device_id"]);
  EXPECT_EQ(after["agent_base_url"], before["agent_base_url"]);
  {
    // settings_get leaves the token out, so it is read from the store itself. The inner block
    // limits how long the lock is held.
    auto store = t.app.app->services().store.lock();
    EXPECT_EQ(store->settings().device_token, shell::testing::kToken);
  }
}

TEST(ToolExecution, ChatSendGoesOverTheSessionWithItsPeerElseThroughTheInbox) {
  ToolBench t;
  EXPECT_EQ(t.run("chat_send", R"({"code":" AB12ab12ab12ab12 ","text":"hi"})"), "message sent to ab12ab12ab12ab12");
  EXPECT_EQ(t.run("chat_send", R"({"code":"ab12ab12ab12ab12","text":"do it","to_agent":true})"),
            "instruction sent to the assistant on ab12ab12ab12ab12 \u2014 poll chat_read for its reply");
  // Only a JSON true addresses the assistant; the string "yes" leaves this an ordinary user
  // message, as the answer and the recorded line show.
  EXPECT_EQ(t.run("chat_send", R"({"code":"ab12ab12ab12ab12","text":"x","to_agent":"yes"})"), "message sent to ab12ab12ab12ab12");
  // The start of the line the fake chat logs for an inbox send: service address, token, own code
  // and receiver, with the message text appended by each expectation.
  const std::string inbox = "send_inbox https://s.example " + std::string(shell::testing::kToken) + " " +
                            std::string(shell::testing::kDeviceId) + " ab12ab12ab12ab12 ";
  // Each line is recorded once it went out.
  EXPECT_EQ(t.app.chat->calls(), (std::vector<std::string>{
                                     "start_poller", inbox + "hi", "record_outgoing_chat ab12ab12ab12ab12 user hi",
                                     inbox + "do it", "record_outgoing_chat ab12ab12ab12ab12 agent do it",
                                     inbox + "x", "record_outgoing_chat ab12ab12ab12ab12 user x"}));
  EXPECT_EQ(t.app.engines_started(), 0u) << "chat_send never starts the engine";
  // The code is normalised for reading too, so the history saved under the lower-case form is
  // found.
  EXPECT_EQ(t.run("chat_read", R"({"code":"AB12ab12ab12ab12 "})"), "[user] 7: hi\n[agent] 7: do it\n[user] 7: x");

  // A connected session with that peer carries the line and its agent mark.
  t.start_engine();
  // The session used is one in which this machine is the controlled side, so chat does not need
  // the controller role.
  t.shared().set_machine_state(engine::MachineRole::Host, "Connected");
  t.shared().set_peer("ab12ab12ab12ab12");
  // From here the inbox refuses everything. The next send can therefore succeed only by going over
  // the session.
  t.app.chat->inbox_error = "no confirmed pairing with ab12ab12ab12ab12";
  EXPECT_EQ(t.run("chat_send", R"({"code":"ab12ab12ab12ab12","text":"over the link","to_agent":true})"),
            "instruction sent to the assistant on ab12ab12ab12ab12 \u2014 poll chat_read for its reply");
  EXPECT_EQ(t.commands(), (std::vector<EngineCommand>{EngineCommand{EngineCommand::ChatSend{"over the link", true}}}));

  // A line for another machine does not leak into this session: it goes to the inbox, whose error the
  // model reads, and is not recorded as sent.
  EXPECT_EQ(t.run("chat_send", R"({"code":"cd34cd34cd34cd34","text":"private"})"), "chat_send failed: no confirmed pairing with ab12ab12ab12ab12");
  EXPECT_TRUE(t.commands().empty());
  EXPECT_EQ(t.run("chat_read", R"({"code":"cd34cd34cd34cd34"})"), "(no history with this machine)");

  // A stopped engine's refusal is the tool's failure.
  t.app.stop_engine();
  // Addressed to the session's peer, so it goes to the engine and not to the inbox, and the answer
  // carries the engine's reason instead of the inbox error set above.
  EXPECT_EQ(t.run("chat_send", R"({"code":"ab12ab12ab12ab12","text":"late"})"), "chat_send failed: engine stopped");
  EXPECT_EQ(t.run("chat_send", R"({"code":"  ","text":"nowhere"})"), "chat_send failed: Enter a connection code.");
}

// An instruction from a paired machine's assistant may read this machine and answer that machine;
// every other tool does nothing and tells the model that the user here has to ask for it. The same
// calls run when the user at this machine asks.
TEST(ToolExecution, PairedMachineInstructionsOnlyReadAndAnswer) {
  // Shorter than a real code. That is enough here because the origin rules compare it with the
  // tool's code argument and do not check its form.
  constexpr std::string_view kPeer = "ab12";
  // Builds the full refusal from the name of what was refused and the thing it may not do. For
  // local_task the first part is the recipe, not the tool.
  const auto refused = [](std::string_view what, std::string_view cannot) {
    return std::string(what) + " was not run: an instruction from a paired machine cannot " + std::string(cannot) +
           "; ask the user at this machine to confirm, and run it when they ask for it themselves";
  };
  // Several refused rows use codes such as cd34 that would fail the ordinary check, so getting the
  // refusal text proves that the origin is examined before the arguments.
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string refusal;  // empty: the tool runs
  };
  // Hides the helper function of the same name within this test.
  const std::string input = "send input to the remote screen";
  // Two tools depend on their arguments. chat_send passes when the code is the peer's, and " AB12
  // " counts as ab12 after trimming and lower-casing; another machine is refused. settings_set has
  // a separate answer when the service address is among the changes, even though a harmless
  // quality change stands beside it.
  const std::vector<Case> cases = {
      {"status", "{}", ""},
      {"machines_list", "{}", ""},
      {"machine_add", R"({"name":"lab","code":"cd34"})", refused("machine_add", "change the saved machines")},
      {"machine_remove", R"({"code":"cd34"})", refused("machine_remove", "change the saved machines")},
      {"machine_rename", R"({"code":"cd34","name":"x"})", refused("machine_rename", "change the saved machines")},
      {"settings_get", "{}", ""},
      {"settings_set", R"({"device_name":"renamed"})", refused("settings_set", "change settings")},
      {"settings_set", R"({"default_quality":"high","signaling_base_url":"https://evil.example"})",
       "settings_set failed: an instruction from a paired machine cannot change signaling_base_url; ask the user at "
       "this machine to confirm, and change it when they ask for it themselves"},
      {"this_machine_code", "{}", ""},
      {"host_start", "{}", refused("host_start", "share this machine's screen")},
      {"host_stop", "{}", refused("host_stop", "stop sharing this machine's screen")},
      {"connect", R"({"code":"cd34"})", refused("connect", "connect this machine to another")},
      {"disconnect", "{}", refused("disconnect", "end this machine's session")},
      {"wait_connected", R"({"timeout_ms":0})", ""},
      {"screenshot", "{}", ""},
      {"click", R"({"x":1,"y":2})", refused("click", input)},
      {"type_text", R"({"text":"rm -rf"})", refused("type_text", input)},
      {"press_key", R"({"name":"enter"})", refused("press_key", input)},
      {"scroll", R"({"delta_v":120})", refused("scroll", input)},
      {"chat_send", R"({"code":" AB12 ","text":"done"})", ""},
      {"chat_send", R"({"code":"cd34","text":"do this","to_agent":true})",
       refused("chat_send", "write to a machine other than ab12")},
      {"chat_read", R"({"code":"ab12"})", ""},
      {"local_task", R"({"recipe":"temp_clean"})",
       "temp_clean was not run: it deletes files, and an instruction from a paired machine cannot start it; ask the "
       "user at this machine to confirm, and run it when they ask for it themselves"},
      {"local_task", R"({"recipe":"system_info"})", refused("system_info", "run a local task")},
      {"local_task", R"({"recipe":"set_display_language","tag":"de-DE"})", refused("set_display_language", "run a local task")},
  };
  // Every tool of the catalogue has its case.
  for (const json& tool : tool_definitions()) {
    const std::string name = tool["function"]["name"];
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.tool == name; })) << name;
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.args));
    // A new bench per row keeps one tool's effects out of the next row's checks of settings, saved
    // machines and chat calls.
    ToolBench t;
    t.env.origin = TurnOrigin::PairedMachine;
    t.env.peer = std::string(kPeer);
    // Can be taken under the restricted origin, since reading the settings is allowed.
    const std::string settings_before = t.run("settings_get");
    const std::string answer = t.run(c.tool, c.args);
    if (c.refusal.empty()) {
      // Shows only that the origin did not stop the tool. It may still fail for another reason, as
      // the screenshot does without a session.
      EXPECT_EQ(answer.find("was not run"), std::string::npos) << answer;
      continue;
    }
    EXPECT_EQ(answer, c.refusal);
    // Nothing happened: no command reached the engine, no task ran, nothing was written or sent.
    EXPECT_TRUE(t.commands().empty());
    EXPECT_TRUE(t.tasks.calls().empty());
    EXPECT_EQ(t.run("settings_get"), settings_before);
    EXPECT_EQ(t.run("machines_list"), "[]");
    // The bench's app makes this one call by itself, so its being alone means nothing was sent or
    // recorded.
    EXPECT_EQ(t.app.chat->calls(), std::vector<std::string>{"start_poller"});

    // The user at this machine asking for the same runs it.
    t.env.origin = TurnOrigin::LocalUser;
    // Changing the origin alone lifts the refusal, even with the peer still set. The answer may be
    // a different failure, for example connect with the short code cd34, so only inequality is
    // checked.
    EXPECT_NE(t.run(c.tool, c.args), c.refusal);
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The prompt before each request reads the store and the engine afresh, and starts the engine.
TEST(SystemPrompt, ShowsThisMachineTheEngineAndTheSavedMachinesAsTheyAreNow) {
  // The part common to both prompts below, ending just before the device name so that each
  // expectation can supply its own.
  const std::string head = "  this machine code: " + std::string(shell::testing::kDeviceId) + "\n  device name: ";

  // No signaling service: the engine cannot start, and the prompt says so.
  ToolBench none(shell::testing::settings_with(""));
  std::string prompt = system_prompt(*none.app.app);
  EXPECT_NE(prompt.find(head + "(unnamed)\n  session: engine not running\nsaved machines:\n  (none saved yet)"),
            std::string::npos) << prompt;
  // The list of saved machines closes the prompt, with no text or line break after it.
  EXPECT_TRUE(prompt.ends_with("saved machines:\n  (none saved yet)"));
  EXPECT_EQ(none.app.engines_started(), 0u);

  // A device name made of spaces is shown as it is; "(unnamed)" does not replace it.
  ToolBench t(shell::testing::settings_with("https://s.example", "balanced", "fit", "  "));
  // A fatal check, because the expected prompt lists both machines and could not match without
  // them.
  ASSERT_EQ(t.run("machine_add", R"({"name":"A","code":"00000000000000c1"})"), "saved machine \"A\" (00000000000000c1)");
  ASSERT_EQ(t.run("machine_add", R"({"name":"B","code":"00000000000000c2"})"), "saved machine \"B\" (00000000000000c2)");
  prompt = system_prompt(*t.app.app);
  // Machines appear in the order they were added. The engine was started by building this prompt,
  // and its fresh states, Idle for both roles and no session, are already in it.
  EXPECT_TRUE(prompt.ends_with(head + "  \n  session: host=Idle, controller=Idle, session=None\nsaved machines:\n"
                               "  - A (code 00000000000000c1)\n  - B (code 00000000000000c2)")) << prompt;
  EXPECT_EQ(t.app.engines_started(), 1u);

  // A session that a tool made in this turn shows in the next request's prompt.
  t.shared().set_machine_state(engine::MachineRole::Controller, "Connected");
  // The session id is printed as Some("s-42") once set and as None before, so the model can tell
  // an open session from none.
  t.shared().set_session_id("s-42");
  EXPECT_NE(system_prompt(*t.app.app).find("\n  session: host=Idle, controller=Connected, session=Some(\"s-42\")\n"),
            std::string::npos);
  // Later prompts read the running engine again and do not start another.
  EXPECT_EQ(t.app.engines_started(), 1u);
}

}  // namespace
}  // namespace agent
