// mcp_harness: the MCP service of the desktop application with everything but the window, over a
// scripted engine, for outside clients in tests.
//
//   mcp_harness --data <folder> [--controller-online | --in-session] [--no-autostart]
//
// The data folder holds the settings the test wrote. Standard output is kept for the protocol exactly
// as orvello_app does it; the harness writes one stray line to "stdout" at start to show that such
// writes land on standard error. The scripted engine reports every command it takes as one line on
// standard error ("[harness] command Connect 0011..."), goes Online on ControllerStart, Connected on a
// Connect while Online and back Online on Disconnect (--in-session starts it Connected), and answers
// every screenshot request with a
// 1280x720 JPEG. When the service ends the harness says "[harness] service ended" and lives on until
// SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/assistant_worker.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_launcher.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "engine_handle/engine_handle.hpp"
#include "mcp/stdio_service.hpp"
#include "screenshot/screenshot_encoder.hpp"
#include "shell/startup.hpp"
#include "standin_services.hpp"
#include "store/credential_store.hpp"

namespace {

using engine::AgentInputAction;
using engine::EngineCommand;
using namespace std::chrono_literals;

const char* button_name(protocol::MouseButton b) {
  switch (b) {
    case protocol::MouseButton::Left: return "Left";
    case protocol::MouseButton::Right: return "Right";
    case protocol::MouseButton::Middle: return "Middle";
    case protocol::MouseButton::X1: return "X1";
    case protocol::MouseButton::X2: return "X2";
  }
  return "?";
}

const char* state_name(protocol::ButtonState s) { return s == protocol::ButtonState::Down ? "Down" : "Up"; }

std::string describe(const AgentInputAction& a) {
  if (const auto* m = std::get_if<AgentInputAction::MouseMove>(&a.value)) {
    return "MouseMove " + std::to_string(m->x) + " " + std::to_string(m->y);
  }
  if (const auto* b = std::get_if<AgentInputAction::MouseButton>(&a.value)) {
    return std::string("MouseButton ") + button_name(b->button) + " " + state_name(b->state);
  }
  if (const auto* w = std::get_if<AgentInputAction::Wheel>(&a.value)) {
    return "Wheel " + std::to_string(w->delta_v) + " " + std::to_string(w->delta_h);
  }
  if (const auto* k = std::get_if<AgentInputAction::Key>(&a.value)) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", k->scan_code);
    return std::string("Key ") + code + (k->extended ? " extended " : " ") + state_name(k->state);
  }
  // Typed text is shown by its length only, as everywhere else.
  return "Text " + std::to_string(std::get<AgentInputAction::Text>(a.value).text.size()) + " bytes";
}

std::string describe(const EngineCommand& c) {
  std::string line = engine::to_string(c.kind());
  if (const auto* connect = c.get_if<EngineCommand::Connect>()) line += " " + connect->code;
  if (const auto* input = c.get_if<EngineCommand::AgentInput>()) {
    for (const auto& a : input->actions) line += " [" + describe(a) + "]";
  }
  return line;
}

engine::Screenshot harness_screenshot() {
  constexpr std::uint32_t w = 1280;
  constexpr std::uint32_t h = 720;
  base::Bytes rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3 % w) * 255 / w);
  auto jpeg = node::encode_jpeg_rgb(rgb, w, h, 80);
  engine::Screenshot s;
  if (jpeg.ok()) s.jpeg = std::move(*jpeg);
  s.width_px = w;
  s.height_px = h;
  s.frame_width_px = w;
  s.frame_height_px = h;
  return s;
}

// Plays one engine: takes its commands, keeps the controller's state, answers screenshot requests.
void play_engine(std::stop_token stop, engine::EngineEnds ends) {
  engine::EngineShared& shared = ends.records->shared;
  base::diag("[harness] ", "engine started");
  while (!stop.stop_requested()) {
    if (ends.records->screenshots.take_request()) ends.records->screenshots.deliver(harness_screenshot());
    auto command = ends.commands->recv_until(base::monotonic_now() + 20ms);
    if (!command) continue;
    base::diag("[harness] ", "command " + describe(*command));
    const std::string controller = shared.machine_state(engine::MachineRole::Controller);
    switch (command->kind()) {
      case engine::EngineCommandKind::ControllerStart:
        shared.set_machine_state(engine::MachineRole::Controller, "Online");
        break;
      case engine::EngineCommandKind::Connect:
        if (controller == "Online") {
          shared.set_machine_state(engine::MachineRole::Controller, "Connected");
          shared.set_session_id("harness-session");
        }
        break;
      case engine::EngineCommandKind::Disconnect:
        if (controller == "Connected") shared.set_machine_state(engine::MachineRole::Controller, "Online");
        shared.set_session_id(std::nullopt);
        break;
      case engine::EngineCommandKind::Shutdown: ends.commands->close_receiver(); return;
      default: break;
    }
  }
}

class HarnessLauncher final : public app_core::EngineLauncher {
 public:
  explicit HarnessLauncher(std::string controller_at_start) : controller_at_start_(std::move(controller_at_start)) {}
  std::unique_ptr<node::SignalingClient> signaling(std::string, std::string, std::string) override { return nullptr; }
  engine::EngineHandle start(engine::EngineConfig config) override {
    auto parts = engine::make_engine_handle(config.device_id, config.quality, config.one_to_one);
    // The state at start is in place before the handle is returned: a tool checks it at once.
    engine::EngineShared& shared = parts.ends.records->shared;
    if (!controller_at_start_.empty()) shared.set_machine_state(engine::MachineRole::Controller, controller_at_start_);
    if (controller_at_start_ == "Connected") shared.set_session_id("harness-session");
    std::lock_guard lock(mutex_);
    engines_.push_back(base::spawn_named("fake-engine", [ends = parts.ends](std::stop_token stop) { play_engine(stop, ends); }));
    return std::move(parts.handle);
  }

 private:
  std::string controller_at_start_;  // empty: Idle
  std::mutex mutex_;
  std::vector<std::jthread> engines_;  // guarded by mutex_; the process ends with them
};

bool has(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return true;
  }
  return false;
}

const char* value_of(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* data = value_of(argc, argv, "--data");
  if (!data) {
    std::fprintf(stderr, "usage: mcp_harness --data <folder> [--controller-online | --in-session] [--no-autostart]\n");
    return 2;
  }
  auto kept = shell::keep_stdout_for_protocol();
  if (!kept) {
    std::fprintf(stderr, "mcp_harness: %s\n", kept.error().message.c_str());
    return 1;
  }
  std::printf("harness: a stray line written to stdout\n");
  std::fflush(stdout);

  // SIGTERM and SIGINT are taken by the main thread only, once the service has ended.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bool autostart = !has(argc, argv, "--no-autostart");
  app_core::AppOptions options;
  options.mcp_mode = autostart;
  const std::filesystem::path folder = data;
  options.data_folder = [folder]() -> base::Result<std::filesystem::path> { return folder; };
  options.log_folder = [folder] { return folder / "logs"; };
  app_core::AppHandle app(std::move(options));

  shell::SetupParts parts;
  parts.credentials = std::make_shared<store::MemoryCredentials>();
  parts.make_account = [](std::string, std::shared_ptr<store::CredentialProvider>) {
    return app_core::make_standin_account_service();
  };
  parts.make_chat = [](std::shared_ptr<store::CredentialProvider>, std::shared_ptr<app_core::EngineSlot>) {
    return app_core::make_standin_chat_service();
  };
  parts.make_assistant = [](std::shared_ptr<store::CredentialProvider> c, app_core::ChatService& chat) {
    return agent::make_assistant_worker(std::move(c), chat);
  };
  parts.launcher = std::make_unique<HarnessLauncher>(has(argc, argv, "--in-session")          ? "Connected"
                                                     : has(argc, argv, "--controller-online") ? "Online"
                                                                                              : "");
  parts.mcp_stdio = *kept;
  parts.start_mcp_bridge = [](const app_core::AppHandle&, app_core::McpStdio) {
    return app_core::OwnedThread{};  // served below, on this thread
  };
  auto running = shell::setup_app(app, std::move(parts));  // kept until the process ends
  if (!running.ok()) {
    std::fprintf(stderr, "mcp_harness: set-up failed: %s\n", running.error().message.c_str());
    return 1;
  }
  mcp::mcp_bridge_main(app, *kept);
  base::diag("[harness] ", "service ended");
  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::fflush(stderr);
  _exit(0);
}
