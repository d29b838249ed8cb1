// EngineContext: what every part of the engine loop shares: its ends, configuration and platform,
// the engine clock, the records and report, the session node with its observer, and the changes the
// observer queues. It also holds the small helpers each part needs (events out, sends over the
// session's channels, the machines' states). Owned by EngineLoop; used only on thread "engine".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "diag_collector.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_config.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_observer.hpp"
#include "session_metrics/jsonl_report.hpp"
#include "session_metrics/metrics_clock.hpp"
#include "session_runtime/session_node.hpp"
#include "session_metrics/session_slot.hpp"

namespace engine {

using LoopClock = std::function<base::Instant()>;

using Channel = node::ChannelKind;
using protocol::ControlMessage;

// The prefix of the engine thread's diagnostic lines.
inline constexpr const char* kEngine = "[engine] ";

class EngineContext {
 public:
  // The start-up steps up to the session node; `now` is the engine clock's source.
  EngineContext(EngineEnds ends, EngineConfig config, LoopClock now);
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  EngineShared& shared() { return ends.records->shared; }
  void emit(EngineEvent event) { ends.events->try_send(std::move(event)); }
  void emit_error(std::string code, std::string message, std::optional<std::string> hint = std::nullopt) {
    emit(EngineEvent::Error{std::move(code), std::move(message), std::move(hint)});
  }
  // send(): a control message on `channel`; one the channel cannot take is refused here (logged),
  // since it would end the session.
  base::Status send(node::ChannelKind channel, protocol::ControlMessage message);
  // make_record_sink(): a sink into the report (or nowhere) that the diagnostics also read.
  std::unique_ptr<node::RecordSink> make_record_sink();

  base::Instant now() const { return clock(); }
  std::uint64_t now_ns() const;
  std::uint64_t now_ms() const { return now_ns() / 1'000'000; }
  // ns_since_start(): `at` on the engine clock, 0 before the start.
  std::uint64_t ns_since_start(base::Instant at) const;
  bool host_in_session() const { return node::in_session(node->host_state().kind); }
  bool controller_in_session() const { return node::in_session(node->controller_state().kind); }
  bool host_is(node::HostStateKind kind) const { return node->host_state().kind == kind; }
  bool controller_is(node::ControllerStateKind kind) const { return node->controller_state().kind == kind; }

  EngineEnds ends;
  EngineConfig config;
  std::shared_ptr<EnginePlatform> platform;
  LoopClock clock;
  base::Instant start;
  std::shared_ptr<const node::SessionClock> session_clock;
  node::SharedMetricsClock metrics_clock;
  node::SharedSessionSlot session_slot;
  std::optional<node::JsonlReport> report;
  std::shared_ptr<DiagCollector> diag;
  std::unique_ptr<node::RecordSink> engine_sink;  // the engine's own frame_timing, link and queue records
  std::unique_ptr<node::SessionNode> node;
  SharedPending pending;
  EngineObserver observer;
};

}  // namespace engine
