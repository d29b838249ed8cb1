// A whole application back end for tests: the shell's set-up and dispatcher over the Store in a
// temporary folder, an in-memory keyring, the scripted services of fake_services.hpp, an event
// recorder, and a fake engine that the test plays: it reads the queued commands, sends events and
// scripts the status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_launcher.hpp"
#include "engine_handle/engine_handle.hpp"
#include "fake_services.hpp"
#include "shell/dispatcher.hpp"
#include "shell/startup.hpp"
#include "temp_dir.hpp"

namespace shell::testing {

struct TestAppOptions {
  std::string settings_json{};  // written as settings.json before the store opens; empty: defaults
  bool mcp_mode = false;
  std::function<app_core::OwnedThread(const app_core::AppHandle&, app_core::McpStdio)> start_mcp_bridge{};
  // Builds the assistant in place of FakeAssistant (TestApp::assistant then stays null).
  std::function<std::unique_ptr<app_core::AssistantService>(std::shared_ptr<store::CredentialProvider>,
                                                            app_core::ChatService&)>
      make_assistant{};
  // The same for the account and chat services (TestApp::account or TestApp::chat then stays null).
  std::function<std::unique_ptr<app_core::AccountService>(std::string, std::shared_ptr<store::CredentialProvider>)>
      make_account{};
  std::function<std::unique_ptr<app_core::ChatService>(std::shared_ptr<store::CredentialProvider>,
                                                       std::shared_ptr<app_core::EngineSlot>)>
      make_chat{};
  // Starts the engines in place of FakeLauncher (TestApp::launcher then stays null, and the test stops
  // what it started, for instance with on_window_destroyed).
  std::function<std::unique_ptr<app_core::EngineLauncher>()> make_launcher{};
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  // call() invokes a command with an arguments object written as JSON text.
  base::Result<std::string> call(std::string_view name, std::string_view args_json = "{}");
  std::string ok(std::string_view name, std::string_view args_json = "{}");     // the reply, or a test failure
  std::string error(std::string_view name, std::string_view args_json = "{}");  // the error, or a test failure

  // The fake engine of the n-th start.
  engine::EngineEnds& engine(std::size_t n = 0);
  std::size_t engines_started() const;
  // next_command() waits (at most 10 s) for the next command the app queued on engine n.
  std::optional<engine::EngineCommand> next_command(std::size_t n = 0);
  // try_command() takes a queued command without waiting.
  std::optional<engine::EngineCommand> try_command(std::size_t n = 0);
  // send_event() plays the engine and sends one event.
  void send_event(engine::EngineEvent event, std::size_t n = 0);
  // stop_engine() plays the engine's end: later sends fail with "engine stopped", the event channel
  // closes.
  void stop_engine(std::size_t n = 0);

  testsupport::TempDir folder;
  std::shared_ptr<app_core::testing::EventRecorder> events = std::make_shared<app_core::testing::EventRecorder>();
  std::shared_ptr<store::MemoryCredentials> keyring = std::make_shared<store::MemoryCredentials>();
  app_core::testing::FakeLauncher* launcher = nullptr;
  app_core::testing::FakeAccount* account = nullptr;
  app_core::testing::FakeChat* chat = nullptr;
  app_core::testing::FakeAssistant* assistant = nullptr;
  std::optional<app_core::AppHandle> app;
  std::unique_ptr<RunningServices> running;  // the services' owner
  base::Status setup_status;
};

// A settings.json text with the given signaling URL, quality, scale and name.
std::string settings_with(std::string_view signaling_base_url, std::string_view quality = "balanced",
                          std::string_view scale = "fit", std::string_view device_name = "");

inline constexpr std::string_view kDeviceId = "00112233aabbccdd";
inline constexpr std::string_view kToken = "feedface";

}  // namespace shell::testing
