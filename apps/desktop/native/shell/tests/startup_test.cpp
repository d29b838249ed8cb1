/*
 * Checks what the shell does at start-up and when its window closes: recognising the MCP argument,
 * what setup_app starts with and without MCP mode, and how on_window_destroyed ends a running
 * engine. TestApp runs setup_app in its constructor, so effects are read afterwards from the
 * fakes' counters, the captured log lines and the commands queued on the fake engine. A
 * DiagCapture is created before the TestApp whose lines it has to collect.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_core/engine_start.hpp"
#include "base/log.hpp"
#include "engine_handle/engine_command.hpp"
#include "test_app.hpp"

using app_core::AppHandle;
using app_core::AppOptions;
using app_core::kEngineNotStarted;
using app_core::kNoSignalingServer;
using app_core::McpStdio;
using app_core::OwnedThread;

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

TEST(Startup, TheMcpFlagIsOnlyTheExactArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool mcp;
  } cases[] = {
      {{"orvello_app"}, false},
      {{"orvello_app", "--mcp"}, true},
      {{"orvello_app", "--automation", "--mcp", "x"}, true},
      {{"--mcp"}, true},
      {{"orvello_app", "--MCP"}, false},
      {{"orvello_app", "--mcp=1"}, false},
      {{"orvello_app", "--mcpx"}, false},
      {{"orvello_app", "-mcp"}, false},
      {{"orvello_app", " --mcp"}, false},
  };
  for (const auto& c : cases) {
    // The vectors hold no terminating null pointer, so has_mcp_flag has to stop at the count it is
    // given. The fourth case shows that position 0 is searched too.
    EXPECT_EQ(has_mcp_flag(static_cast<int>(c.argv.size()), c.argv.data()), c.mcp);
  }
}

TEST(Startup, SetUpStartsTheWorkersAndWithMcpTriesTheEngine) {
  base::DiagCapture diag;
  int bridges = 0;
  // The counter is captured by reference, so copies of this lambda in both applications below add
  // to the same number.
  const auto count_bridge = [&](const AppHandle&, McpStdio) {
    ++bridges;
    return OwnedThread{};
  };
  // A URL of two spaces counts as no signaling server: the engine start fails with
  // kNoSignalingServer, yet set-up as a whole still succeeds.
  TestApp app({testing::settings_with("  "), true, count_bridge});
  ASSERT_TRUE(app.setup_status.ok()) << app.setup_status.error().message;
  EXPECT_EQ(app.assistant->respawns, 1);
  EXPECT_EQ(app.chat->calls(), std::vector<std::string>{"start_poller"});
  EXPECT_EQ(bridges, 1);  // started although the engine did not
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[mcp] engine auto-start failed: " + std::string(kNoSignalingServer)});
  EXPECT_EQ(app.engines_started(), 0u);

  // The second application has a usable URL, so its engine starts, and its bridge raises the
  // shared count from 1 to 2.
  TestApp with_url({testing::settings_with("https://s.example"), true, count_bridge});
  EXPECT_EQ(with_url.engines_started(), 1u);
  EXPECT_TRUE(with_url.launcher->started[0].config.mcp_mode);
  EXPECT_EQ(bridges, 2);
}

TEST(Startup, WithoutMcpNeitherEngineNorBridge) {
  int bridges = 0;
  const auto count_bridge = [&](const AppHandle&, McpStdio) {
    ++bridges;
    return OwnedThread{};
  };
  // The URL would allow an engine to start, so its absence comes from the MCP mode being off.
  TestApp app({testing::settings_with("https://s.example"), false, count_bridge});
  EXPECT_EQ(app.engines_started(), 0u);
  EXPECT_EQ(bridges, 0);
}

TEST(Startup, AStoreThatCannotOpenFailsSetUp) {
  testsupport::TempDir tmp;
  // A regular file stands where a parent directory is needed, so creating "file/data" below it
  // fails with ENOTDIR, which is error 20 on Linux.
  std::ofstream(tmp / "file") << "x";
  AppOptions options;
  options.data_folder = [&]() -> base::Result<std::filesystem::path> { return tmp / "file" / "data"; };
  AppHandle app(std::move(options));
  // The parts can stay empty because set-up already stops at the data folder.
  SetupParts parts;
  const auto status = setup_app(app, std::move(parts));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "create " + (tmp / "file" / "data").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(app.find_services(), nullptr);
  on_window_destroyed(app, 1s);  // nothing registered: nothing to do
}

TEST(Startup, ClosingTheWindowShutsTheEngineDown) {
  TestApp app({testing::settings_with("https://s.example")});
  // With services but no engine the call must return quietly and leave the application able to
  // start one afterwards.
  on_window_destroyed(*app.app, 10s);  // no engine yet
  app.ok("engine_start");
  on_window_destroyed(*app.app, 10s);
  EXPECT_EQ(app.next_command(), engine::EngineCommand(engine::EngineCommand::Shutdown{}));
  EXPECT_EQ(app.error("engine_status"), kEngineNotStarted);
}

TEST(Startup, AnEngineThatTakesNoCommandsCannotHoldTheWindowForever) {
  base::DiagCapture diag;
  TestApp app({testing::settings_with("https://s.example")});
  app.ok("engine_start");
  // Nobody reads the fake engine's queue, so each accepted command keeps its place and the loop
  // fills it exactly; ok() would report a refused one.
  for (std::size_t i = 0; i < engine::kCommandCapacity; ++i) app.ok("consent_reject");
  // Shutdown waits for room that never comes: the handler gives up after its limit.
  on_window_destroyed(*app.app, 50ms);
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[shell] engine did not stop in time; the process ends without it"});
  // The engine counts as gone even though its shutdown ran out of time.
  EXPECT_EQ(app.error("engine_status"), kEngineNotStarted);
  // The TestApp's teardown ends the fake engine, which lets the waiting shutdown finish.
}

}  // namespace
}  // namespace shell
