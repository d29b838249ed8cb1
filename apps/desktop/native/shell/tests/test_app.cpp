/*
 * Builds a complete application around fakes and lets a test drive it from both sides: call(),
 * ok() and error() send commands as the user interface would, while next_command(), send_event()
 * and stop_engine() play the engine. The constructor writes the settings, creates the application,
 * then hands the fakes to setup_app and keeps raw pointers to them. The services own those fakes,
 * so the pointers are good only while `running` lives. The destructor ends the engines first, then
 * the services, and last checks that nothing still holds the application.
 */
#include "test_app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "jsonio/value.hpp"

using app_core::AccountService;
using app_core::AppOptions;
using app_core::AssistantService;
using app_core::ChatService;
using app_core::testing::FakeAccount;
using app_core::testing::FakeAssistant;
using app_core::testing::FakeChat;
using app_core::testing::FakeLauncher;

namespace shell::testing {

using namespace std::chrono_literals;

std::string settings_with(std::string_view url, std::string_view quality, std::string_view scale,
                          std::string_view device_name) {
  // Building the text through a JSON object escapes quotes and backslashes in the arguments, so a
  // test can pass such values as they are.
  nlohmann::json s = {{"device_id", kDeviceId},         {"device_name", device_name},
                      {"signaling_base_url", url},       {"default_quality", quality},
                      {"default_viewer_scale", scale},   {"device_token", kToken}};
  return s.dump();
}

TestApp::TestApp(TestAppOptions options) {
  if (!options.settings_json.empty()) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // setup_app opens the store.
    std::ofstream(folder / "settings.json") << options.settings_json;
  }
  AppOptions app_options;
  app_options.mcp_mode = options.mcp_mode;
  app_options.events = events;
  // The lambdas below copy this path, so they stay valid however long the application keeps them.
  const std::filesystem::path data = folder.path();
  app_options.data_folder = [data]() -> base::Result<std::filesystem::path> { return data; };
  app_options.log_folder = [data] { return data / "logs"; };
  app.emplace(std::move(app_options));

  SetupParts parts;
  parts.credentials = keyring;
  if (options.make_account) {
    parts.make_account = std::move(options.make_account);
  } else {
    // The factory captures `this` and fills `account` when it is called; before that the pointer
    // is null. Ownership goes to the caller with the returned pointer. The chat and assistant
    // factories work the same way.
    parts.make_account = [this](std::string, std::shared_ptr<store::CredentialProvider>) -> std::unique_ptr<AccountService> {
      auto a = std::make_unique<FakeAccount>();
      account = a.get();
      return a;
    };
  }
  if (options.make_chat) {
    parts.make_chat = std::move(options.make_chat);
  } else {
    parts.make_chat = [this](std::shared_ptr<store::CredentialProvider>,
                             std::shared_ptr<app_core::EngineSlot>) -> std::unique_ptr<ChatService> {
      auto c = std::make_unique<FakeChat>();
      chat = c.get();
      return c;
    };
  }
  if (options.make_assistant) {
    parts.make_assistant = std::move(options.make_assistant);
  } else {
    parts.make_assistant = [this](std::shared_ptr<store::CredentialProvider>, ChatService&) -> std::unique_ptr<AssistantService> {
      auto a = std::make_unique<FakeAssistant>();
      assistant = a.get();
      return a;
    };
  }
  if (options.make_launcher) {
    parts.launcher = options.make_launcher();
  } else {
    auto l = std::make_unique<FakeLauncher>();
    // The raw pointer is taken before the move, since `l` is null afterwards.
    launcher = l.get();
    parts.launcher = std::move(l);
  }
  parts.start_mcp_bridge = std::move(options.start_mcp_bridge);
  auto running_services = setup_app(*app, std::move(parts));
  if (running_services.ok()) {
    running = std::move(*running_services);
  } else {
    // A failed set-up does not fail the test here: `running` stays null and the test decides by
    // looking at setup_status.
    setup_status = running_services.error();
  }
}

TestApp::~TestApp() {
  // Every fake engine ends: its commands are refused from now on and its event channel closes, so
  // each forwarder thread drains and ends.
  if (launcher) {
    // The lock is released at the end of this block, before running.reset() destroys the services.
    std::lock_guard lock(launcher->mutex);
    for (auto& s : launcher->started) {
      s.ends.commands->close_receiver();
      s.ends.events->close_sender();
    }
  }
  // The services' owner has stopped every thread it started once it is gone: none may still hold
  // the application.
  running.reset();
  // One holder is the TestApp's own handle; a higher number means that something kept a copy.
  EXPECT_EQ(app ? app->holders() : 1, 1) << "a thread still holds the application";
}

// Three failures stay distinguishable: unreadable arguments give invalid_input, an unknown command
// name gives not_found, and otherwise the command's own result, success or error, is passed on.
base::Result<std::string> TestApp::call(std::string_view name, std::string_view args_json) {
  auto args = jsonio::parse_value(args_json);
  if (!args) return base::invalid_input("test arguments: " + args.error().message);
  auto reply = invoke_handler(*app, name, *args);
  if (!reply) return base::not_found(command_not_found_text(name));
  return std::move(*reply);
}

std::string TestApp::ok(std::string_view name, std::string_view args_json) {
  auto r = call(name, args_json);
  // GoogleTest evaluates the streamed operands only when the check fails, so error() is not read
  // from a successful result. The test continues with an empty string after a failure.
  EXPECT_TRUE(r.ok()) << name << ": " << r.error().message;
  return r.ok() ? *r : std::string();
}

std::string TestApp::error(std::string_view name, std::string_view args_json) {
  auto r = call(name, args_json);
  EXPECT_FALSE(r.ok()) << name << " answered " << (r.ok() ? *r : "");
  return r.ok() ? std::string() : r.error().message;
}

// Needs the FakeLauncher, because `launcher` is null when the test supplies its own. The lock
// covers the lookup only, and at() throws if the n-th engine was not started.
engine::EngineEnds& TestApp::engine(std::size_t n) {
  std::lock_guard lock(launcher->mutex);
  return launcher->started.at(n).ends;
}

std::size_t TestApp::engines_started() const {
  std::lock_guard lock(launcher->mutex);
  return launcher->started.size();
}

std::optional<engine::EngineCommand> TestApp::next_command(std::size_t n) {
  // The deadline lies on the monotonic clock, so a change of the system time does not alter the
  // wait.
  return engine(n).commands->recv_until(base::monotonic_now() + 10s);
}

std::optional<engine::EngineCommand> TestApp::try_command(std::size_t n) { return engine(n).commands->try_recv(); }

void TestApp::send_event(engine::EngineEvent event, std::size_t n) { engine(n).events->try_send(std::move(event)); }

// Closes the same two channels as the destructor but leaves the services running, so a test can
// observe how the application reacts to an engine that ends.
void TestApp::stop_engine(std::size_t n) {
  engine(n).commands->close_receiver();
  engine(n).events->close_sender();
}

}  // namespace shell::testing
