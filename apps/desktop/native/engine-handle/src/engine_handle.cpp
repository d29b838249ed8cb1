// The handle's side of the engine boundary: sending commands, reading status, waiting for
// screenshots, shutting down; and the names of commands and events.
#include "engine_handle/engine_handle.hpp"

#include <chrono>

namespace engine {

const char* to_string(EngineCommandKind kind) {
  static constexpr const char* kNames[] = {
      "HostStart",     "HostStop",      "ControllerStart", "ControllerStop", "Connect",
      "CancelConnect", "Disconnect",    "ConsentAccept",   "ConsentReject",  "SetQuality",
      "SelectMonitor", "ViewerSetScale", "ViewerToggleFullscreen", "AgentInput", "ChatSend",
      "Pairing",       "Shutdown",      "PairingProof",    "PairingVerdict"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

const char* to_string(EngineEventKind kind) {
  static constexpr const char* kNames[] = {
      "StateChanged", "ConsentPrompt", "SessionEstablished", "SessionEnded", "PeerOnline",
      "PeerOffline",  "HostCaps",      "PeerCaps",           "Diagnostics",  "Error",
      "Info",         "Chat",          "PairingOfferReceived", "PairingAckReceived", "PairingChallenged",
      "PairingProofReceived"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

// ---- screenshot slot ----

std::optional<Screenshot> ScreenshotSlot::wait(base::Duration timeout) {
  const base::Instant deadline = base::monotonic_now() + timeout;
  // Generation first, request second: a delivery between the two still moves the generation past
  // the value we wait on.
  const std::uint64_t seen = generation_.load();
  request_.store(true);
  auto shot = shot_.lock();
  changed_.wait_until(shot.native(), deadline, [&] { return generation_.load() != seen; });
  return *shot;
}

void ScreenshotSlot::deliver(std::optional<Screenshot> shot) {
  {
    auto slot = shot_.lock();
    if (shot) *slot = std::move(shot);
    generation_.fetch_add(1);
  }
  changed_.notify_all();
}

// ---- events ----

EngineEvents::~EngineEvents() {
  if (channel_) channel_->close_receiver();
}

std::vector<EngineEvent> EngineEvents::drain() {
  std::vector<EngineEvent> out;
  while (auto e = channel_->try_recv()) out.push_back(std::move(*e));
  return out;
}

bool EngineEvents::ended() {
  return channel_->size() == 0 && channel_->closed();
}

// ---- handle ----

EngineHandle::EngineHandle(std::shared_ptr<CommandChannel> commands, std::shared_ptr<EventChannel> events,
                           std::shared_ptr<EngineRecords> records)
    : commands_(std::move(commands)), records_(std::move(records)), events_(EngineEvents(std::move(events))) {}

EngineHandle::~EngineHandle() {
  if (commands_) shutdown();
}

base::Status EngineHandle::send(EngineCommand command) {
  const auto kind = command.kind();
  const bool must_arrive = kind == EngineCommandKind::HostStop || kind == EngineCommandKind::ControllerStop ||
                           kind == EngineCommandKind::Shutdown;
  if (must_arrive) {
    // The engine takes up to 32 commands every turn, so room appears within a few turns while it runs;
    // once it has ended the channel refuses and the wait ends.
    if (commands_->send(std::move(command))) return {};
    return base::state_error("engine stopped");
  }
  switch (commands_->try_send(std::move(command))) {
    case base::SendOutcome::Sent: return {};
    case base::SendOutcome::Full: return base::state_error("engine command queue full");
    case base::SendOutcome::Closed: break;
  }
  return base::state_error("engine stopped");
}

std::optional<std::string> EngineHandle::session_peer() const { return records_->shared.peer(); }

EngineStatus EngineHandle::status() const {
  const EngineCounters counters = *records_->counters.lock();
  const ViewerStatus viewer = *records_->viewer.lock();
  const InputStat input = *records_->input.lock();
  return records_->shared.build_status(counters, input, viewer);
}

std::optional<Screenshot> EngineHandle::wait_screenshot(base::Duration timeout) {
  return records_->screenshots.wait(timeout);
}

std::optional<EngineEvents> EngineHandle::take_events() { return std::exchange(events_, std::nullopt); }

void EngineHandle::shutdown() {
  if (shut_down_ || !commands_) return;
  shut_down_ = true;
  send(EngineCommand::Shutdown{}).ignore_error();  // an engine that already ended needs no Shutdown
  // The engine closes its command receiver however its thread ends, so later sends are refused.
  if (engine_thread_.joinable()) engine_thread_.join();
}

EngineHandleParts make_engine_handle(std::string device_id, QualityPreset quality, bool one_to_one) {
  auto commands = std::make_shared<CommandChannel>(kCommandCapacity);
  auto events = std::make_shared<EventChannel>(kEventCapacity);
  auto records = std::make_shared<EngineRecords>(std::move(device_id), quality, one_to_one);
  EngineEnds ends{commands, events, records};
  return EngineHandleParts{EngineHandle(std::move(commands), std::move(events), std::move(records)), std::move(ends)};
}

}  // namespace engine
