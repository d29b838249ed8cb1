// drovik: the console peer. One side of a remote-control session, host or controller, run by a
// script against a signaling service; it leaves its verdict in its status file and ends with an exit
// status: 0 pass, 1 fail, 2 wrong flags (or no bearer token), 3 a command the script needed was
// refused by the engine.
//
//   DROVIK_SIGNALING_TOKEN=<token> drovik --base-url URL --device-id ID --role host|controller [...]
//
// The bearer token comes from the environment so that it never shows in a process listing; there is
// no built-in token. DROVIK_LOOPBACK_ONLY=1 keeps the session's transport on 127.0.0.1 (no STUN
// server, loopback candidates only) for two peers on one machine. Everything the program writes goes
// to standard error.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include "child_args.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_port.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "scripts.hpp"
#include "verdict_file.hpp"

namespace drovik {

namespace {

constexpr const char* kTokenVariable = "DROVIK_SIGNALING_TOKEN";
constexpr const char* kLoopbackVariable = "DROVIK_LOOPBACK_ONLY";

std::filesystem::path temp_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

engine::EngineConfig engine_config(const ChildArgs& args, std::string token) {
  engine::EngineConfig config;
  config.device_id = args.device_id;
  config.viewer_title = "M4 E2E viewer (real desktop)";
  config.metrics_dir = args.metrics_dir;
  config.status_file = args.status_file;
  config.signaling =
      node::RemoteSignaling::start(node::RemoteSignaling::new_config(args.base_url, args.device_id, std::move(token)));
  config.media_enabled = true;
  config.inject_input = false;  // received input is recorded, never injected into this desktop
  config.auto_reregister = true;
  config.one_to_one = false;
  config.blackhole_candidates = args.blackhole_candidates;
  config.quality = protocol::QualityPreset::Balanced;  // --quality is applied later by the controller
  engine::LinuxPlatformOptions platform;  // this machine's $DISPLAY
  if (const char* loopback = std::getenv(kLoopbackVariable); loopback != nullptr && std::string_view(loopback) == "1") {
    platform.transport_config = transport::TransportConfig::loopback();
  }
  config.platform = engine::make_linux_platform(std::move(platform));
  return config;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + 1, argv + argc);
  auto parsed = parse_flags(words, default_args(temp_folder()));
  if (!parsed.ok()) {
    std::cerr << "drovik: " << parsed.error().message << "\n";
    return kExitUsage;
  }
  const ChildArgs args = std::move(parsed).value();
  const char* token = std::getenv(kTokenVariable);
  if (token == nullptr || *token == '\0') {
    std::cerr << "drovik: " << kTokenVariable << " is not set (the signaling service's bearer token)\n";
    return kExitUsage;
  }

  engine::EngineHandle handle = engine::start_engine(engine_config(args, token));
  Verdict verdict;
  SteadyRunClock clock;
  HandleEngine port(handle, std::move(*handle.take_events()));
  RunFrame frame{port, clock, verdict, clock.now() + run_time_limit(args.stream_secs), std::cerr, std::nullopt};

  ScriptResult result = Outcome::Fail;
  switch (script_for(args)) {
    case Script::Host: result = run_host(frame, args.expect_no_session); break;
    case Script::ConnectFailure: result = run_controller_expect_failure(frame, args.host_status_file); break;
    case Script::Controller: {
      const auto viewer = x11_viewer_probe();
      result = run_controller(frame, args, *viewer);
      break;
    }
  }
  if (!result.ok()) {
    std::cerr << result.error().label << ": " << result.error().error << "\n";
    handle.shutdown();
    return kExitRefused;
  }
  handle.shutdown();  // from here on the engine no longer writes the status file
  write_verdict(args, verdict);
  return *result == Outcome::Pass ? kExitPass : kExitFail;
}

}  // namespace
}  // namespace drovik

int main(int argc, char** argv) { return drovik::run(argc, argv); }
