// engine_start and the commands that queue one engine command each. None of them waits for the
// engine: a command is queued or refused at once, and what the engine makes of it comes back as
// events and in the polled status.
#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_start.hpp"
#include "app_core/saved_machines.hpp"
#include "base/debug_text.hpp"
#include "commands.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/quality_presets.hpp"
#include "jsonio/utf8.hpp"
#include "jsonio/value.hpp"
#include "store/connection_code.hpp"

using app_core::AppHandle;
using app_core::EngineStatusReply;
using app_core::ensure_engine_started;
using app_core::kEngineNotStarted;
using app_core::monitors_value;
using app_core::saved_machine_name;
using app_core::status_reply;
using app_core::status_reply_text;

namespace shell {
namespace {

using engine::EngineCommand;

// Shared last step of the commands below. The slot stays locked from the null check through
// `send`, so on_window_destroyed, which empties the slot under the same lock, cannot take the
// engine away in between. A failed `send` becomes the command's error; success replies with JSON
// null.
Reply queue(const AppHandle& app, EngineCommand command) {
  auto slot = app.services().engine_slot->lock();
  if (!*slot) return base::state_error(std::string(kEngineNotStarted));
  ORV_TRY((*slot)->send(std::move(command)));
  return std::string(kNull);
}

}  // namespace

// Goes through ensure_engine_started rather than the slot, so an empty slot is not refused here as
// it is in the other commands.
Reply engine_start(const AppHandle& app) {
  ORV_ASSIGN_OR_RETURN(const EngineStatusReply reply, ensure_engine_started(app));
  return status_reply_text(reply);
}

// Only reads: with no engine in the slot it answers with an error and does not start one. The
// reply is built by the same status_reply_text as engine_start's, so a caller can read both alike.
Reply engine_status(const AppHandle& app) {
  auto slot = app.services().engine_slot->lock();
  if (!*slot) return base::state_error(std::string(kEngineNotStarted));
  return status_reply_text(status_reply((*slot)->status()));
}

// Both lists come from a single status() call, so the host's and the peer's monitors belong to the
// same moment.
Reply list_monitors(const AppHandle& app) {
  auto slot = app.services().engine_slot->lock();
  if (!*slot) return base::state_error(std::string(kEngineNotStarted));
  const engine::EngineStatus status = (*slot)->status();
  const nlohmann::json value = {{"host", monitors_value(status.host_monitors)},
                                {"peer", monitors_value(status.peer_monitors)}};
  return jsonio::compact_text(value);
}

// Covers the commands that carry no arguments. A new enumerator needs its own case here, or it
// falls through to the null reply below without queueing anything.
Reply queue_simple(const AppHandle& app, SimpleEngineCommand command) {
  switch (command) {
    case SimpleEngineCommand::HostStart: return queue(app, EngineCommand::HostStart{});
    case SimpleEngineCommand::HostStop: return queue(app, EngineCommand::HostStop{});
    case SimpleEngineCommand::ControllerStart: return queue(app, EngineCommand::ControllerStart{});
    case SimpleEngineCommand::ControllerStop: return queue(app, EngineCommand::ControllerStop{});
    case SimpleEngineCommand::CancelConnect: return queue(app, EngineCommand::CancelConnect{});
    case SimpleEngineCommand::Disconnect: return queue(app, EngineCommand::Disconnect{});
    case SimpleEngineCommand::ConsentAccept: return queue(app, EngineCommand::ConsentAccept{});
    case SimpleEngineCommand::ConsentReject: return queue(app, EngineCommand::ConsentReject{});
    case SimpleEngineCommand::ViewerToggleFullscreen: return queue(app, EngineCommand::ViewerToggleFullscreen{});
  }
  return std::string(kNull);
}

// A blank code, spaces included, gets its own message before the parser sees it. After that the
// code that read_connection_code returns is used, not the typed text, both for the engine and for
// finding the saved name. That name is looked up before `queue` runs, so the engine slot is not
// yet locked by this command.
Reply connect(const AppHandle& app, const ConnectArgs& args) {
  if (utf8::trim(args.code).empty()) return base::invalid_input("Enter the host machine's connection code.");
  ORV_ASSIGN_OR_RETURN(const std::string code, store::read_connection_code(args.code));
  // The viewer's title names the machine as it is saved here.
  return queue(app, EngineCommand::Connect{code, saved_machine_name(app, code)});
}

// Names match exactly, so "Auto" is refused while "auto" is taken. `preset` starts without a
// value: each branch must either set it or return before the queue call.
Reply set_quality(const AppHandle& app, const SetQualityArgs& args) {
  engine::QualityPreset preset;
  if (args.preset == "auto") {
    preset = engine::QualityPreset::Auto;
  } else if (args.preset == "low") {
    preset = engine::QualityPreset::Low;
  } else if (args.preset == "balanced") {
    preset = engine::QualityPreset::Balanced;
  } else if (args.preset == "high") {
    preset = engine::QualityPreset::High;
  } else {
    return base::invalid_input("unknown quality preset " + base::debug_quoted(args.preset));
  }
  return queue(app, EngineCommand::SetQuality{preset});
}

// The id is passed on as given and not compared with what list_monitors reports; a null reply says
// only that the command was queued.
Reply select_monitor(const AppHandle& app, const SelectMonitorArgs& args) {
  return queue(app, EngineCommand::SelectMonitor{args.monitor_id});
}

// Turns the two scale names into the engine's flag: "one_to_one" gives true, "fit" leaves the
// false it starts with, and other text is refused before anything is queued.
Reply viewer_set_scale(const AppHandle& app, std::string_view scale) {
  bool one_to_one = false;
  if (scale == "one_to_one") {
    one_to_one = true;
  } else if (scale != "fit") {
    return base::invalid_input("unknown scale mode " + base::debug_quoted(scale));
  }
  return queue(app, EngineCommand::ViewerSetScale{one_to_one});
}

}  // namespace shell
