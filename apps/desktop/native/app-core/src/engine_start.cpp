// The one way to a running engine: start from the settings, restart with a changed service address,
// and run one step with the engine started on demand.
#include "app_core/engine_start.hpp"

#include <future>
#include <thread>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_launcher.hpp"
#include "app_core/service_url.hpp"
#include "app_core/session_gate.hpp"
#include "base/named_mutex.hpp"
#include "base/thread.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/quality_presets.hpp"
#include "jsonio/utf8.hpp"

namespace app_core {
namespace {

using engine::EngineCommand;

engine::EngineConfig make_config(const AppHandle& app, const store::AppSettings& s, std::filesystem::path metrics_dir) {
  engine::EngineConfig config;
  config.device_id = s.device_id;
  config.viewer_title = "Orvello";
  config.metrics_dir = std::move(metrics_dir);
  config.status_file.reset();
  config.media_enabled = true;
  config.inject_input = true;
  config.auto_reregister = true;
  config.one_to_one = s.default_viewer_scale == "one_to_one";
  config.blackhole_candidates = false;
  config.quality = engine::preset_from_name(s.default_quality);
  config.mcp_mode = app.mcp_mode();
  config.pairing_proofs = true;  // the chat service holds this machine's pairings and proves them
  return config;
}

// The metrics folder: the log folder, made owner-only if it is missing; the temporary folder when
// it cannot be made.
std::filesystem::path metrics_folder(const AppHandle& app) {
  std::filesystem::path folder = app.log_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::filesystem::temp_directory_path(ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  return folder;
}

// start_engine_now() starts an engine from the settings as they are; the caller holds "engine start"
// and has found the slot empty.
base::Result<EngineStatusReply> start_engine_now(const AppHandle& app) {
  AppServices& services = app.services();
  store::AppSettings settings;
  {
    auto store = services.store.lock();
    settings = store->settings();
  }
  const std::filesystem::path metrics_dir = metrics_folder(app);
  if (utf8::trim(settings.signaling_base_url).empty()) return base::state_error(std::string(kNoSignalingServer));
  // The service receives the device token: never over plain HTTP to another machine.
  ORV_TRY(check_service_url(settings.signaling_base_url));

  engine::EngineConfig config = make_config(app, settings, metrics_dir);
  config.signaling = services.launcher->signaling(settings.signaling_base_url, settings.device_id, settings.device_token);
  auto handle = std::make_unique<engine::EngineHandle>(services.launcher->start(std::move(config)));
  auto events = handle->take_events();
  try {
    // It ends by itself once the engine has ended and its last event is out; the services keep it
    // and stop_threads() waits for it.
    OwnedThread thread = spawn_owned(
        "engine-events", [app, forward = services.forward_events, events = std::move(*events)]() mutable {
          forward(app, std::move(events));
        });
    auto threads = services.engine_events.lock();
    // The forwarders of engines that have gone are done with; only live ones are kept.
    std::erase_if(*threads, [](OwnedThread& t) {
      return t.ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    threads->push_back(std::move(thread));
  } catch (const base::InvariantBroken& e) {
    handle->shutdown();  // never leave an engine running that nobody can reach
    return base::internal_error(std::string("event forwarder spawn: ") + e.what());
  }
  EngineStatusReply first = status_reply(handle->status());
  {
    auto slot = services.engine_slot->lock();
    *slot = std::move(handle);
  }
  return first;
}

}  // namespace

base::Result<EngineStatusReply> ensure_engine_started(const AppHandle& app) {
  AppServices& services = app.services();
  {
    auto slot = services.engine_slot->lock();
    if (*slot) return status_reply((*slot)->status());
  }
  // One start at a time: a second caller waits here and then finds the first one's engine.
  auto starting = services.engine_start.lock();
  {
    auto slot = services.engine_slot->lock();
    if (*slot) return status_reply((*slot)->status());
  }
  return start_engine_now(app);
}

std::optional<std::string> engine_restart_refusal(const AppHandle& app) {
  auto slot = app.services().engine_slot->lock();
  if (!*slot) return std::nullopt;
  const engine::EngineStatus s = (*slot)->status();
  if (controller_busy(s) || host_busy(s) || s.host_state == "ConsentPrompted") {
    return "Finish the active session (host " + s.host_state + ", controller " + s.controller_state +
           ") before changing the signaling service: the engine restarts with the new address.";
  }
  return std::nullopt;
}

base::Result<bool> restart_engine(const AppHandle& app) {
  AppServices& services = app.services();
  // No other start may slip in between the old engine's end and the new one's start.
  auto starting = services.engine_start.lock();
  std::unique_ptr<engine::EngineHandle> old;
  {
    auto slot = services.engine_slot->lock();
    old = std::move(*slot);
  }
  if (!old) return false;
  const engine::EngineStatus before = old->status();
  old->shutdown();  // its event forwarder ends by itself after the engine's last event
  old.reset();
  {
    auto store = services.store.lock();
    // A service cleared in the settings leaves the engine stopped, as at start-up.
    if (utf8::trim(store->settings().signaling_base_url).empty()) return true;
  }
  ORV_TRY(start_engine_now(app));
  // The roles that were on come back on, now registering with the new service.
  auto slot = services.engine_slot->lock();
  if (!*slot) return base::state_error("engine failed to start");
  if (before.host_state != "Idle") ORV_TRY((*slot)->send(EngineCommand::HostStart{}));
  if (before.controller_state != "Idle") ORV_TRY((*slot)->send(EngineCommand::ControllerStart{}));
  return true;
}

base::Status with_started_engine(const AppHandle& app, const std::function<void(engine::EngineHandle&)>& step) {
  AppServices& services = app.services();
  {
    auto slot = services.engine_slot->lock();
    if (*slot) {
      step(**slot);
      return {};
    }
  }
  // ensure_engine_started takes "engine slot" itself.
  ORV_TRY(ensure_engine_started(app));
  auto slot = services.engine_slot->lock();
  if (!*slot) return base::state_error("engine failed to start");
  step(**slot);
  return {};
}

}  // namespace app_core
