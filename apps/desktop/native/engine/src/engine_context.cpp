// EngineContext: the start-up of what every part of the engine shares, its clock and its sends.
#include "engine_context.hpp"

#include <chrono>

#include "base/log.hpp"
#include "channel_limit.hpp"

namespace engine {

namespace {

// Gives 0 when `to` is not later than `from`; a negative count cast to unsigned would read as an
// enormous time.
std::uint64_t ns_between(base::Instant from, base::Instant to) {
  const auto d = to - from;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

class LoopSessionClock final : public node::SessionClock {
 public:
  LoopSessionClock(LoopClock now, base::Instant start) : now_(std::move(now)), start_(start) {}
  // Whole milliseconds since `start`, rounded down: 1.9 ms reads as 1, and a time before `start`
  // as 0.
  std::uint64_t now_ms() const override {
    const auto d = now_() - start_;
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

 private:
  LoopClock now_;
  base::Instant start_;
};

}  // namespace

// The order of the body matters: make_record_sink() reads `diag` and `report`, so both are set
// before it is called, and the node is given the session clock made at the top.
EngineContext::EngineContext(EngineEnds ends_in, EngineConfig config_in, LoopClock now)
    : ends(std::move(ends_in)),
      config(std::move(config_in)),
      platform(config.platform ? config.platform : make_linux_platform()),
      clock(std::move(now)),
      start(config.clock_start.value_or(clock())),
      pending(std::make_shared<base::Guarded<PendingChanges>>("observer flags")),
      observer(ends.events, pending, ends.records) {
  const std::string device_id = config.device_id;
  session_clock = std::make_shared<LoopSessionClock>(clock, start);
  // The function holds its own copies of the clock and the start, not a pointer to this context,
  // so it stays valid for a holder that outlives the context.
  metrics_clock = std::make_shared<const node::MetricsClock>(
      std::function<std::uint64_t()>([now = clock, start = start] { return ns_between(start, now()); }));
  session_slot = std::make_shared<node::SessionSlot>(device_id + "-pre-session");
  diag = std::make_shared<DiagCollector>(clock);
  if (config.metrics_dir) {
    auto opened = node::open_jsonl_report(*config.metrics_dir, "m4-app-" + device_id);
    if (!opened.ok()) base::broken_invariant("metrics report");
    report.emplace(std::move(opened).value());
  }
  engine_sink = make_record_sink();
  if (!config.signaling) base::broken_invariant("engine config has no signaling client");
  node = std::make_unique<node::SessionNode>(device_id, config.session_timings, session_clock, std::move(config.signaling));
}

// Each call builds a new chain of sinks, but all of them feed the one collector in `diag`. Only
// the inner end depends on the report, so the live summary works with or without a metrics
// directory.
std::unique_ptr<node::RecordSink> EngineContext::make_record_sink() {
  std::unique_ptr<node::RecordSink> inner;
  if (report) {
    inner = std::make_unique<node::JsonlSink>(*report);
  } else {
    inner = std::make_unique<node::NullSink>();
  }
  return std::make_unique<DiagSink>(std::move(inner), diag);
}

// Counts from the same start and clock as `metrics_clock`, so the two can be compared directly.
std::uint64_t EngineContext::now_ns() const { return ns_between(start, clock()); }

std::uint64_t EngineContext::ns_since_start(base::Instant at) const { return ns_between(start, at); }

// A message that fails the size check never reaches the node: the refusal is logged here and
// returned, so the caller sees it as a failed send.
base::Status EngineContext::send(node::ChannelKind channel, protocol::ControlMessage message) {
  if (auto size = check_channel_size(message); !size.ok()) {
    base::diag(kEngine, protocol::to_string(message.kind()) + " not sent: " + size.error().message);
    return size;
  }
  return node->send_control(channel, message);
}

}  // namespace engine
