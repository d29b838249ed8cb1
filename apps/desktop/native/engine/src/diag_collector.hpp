// DiagCollector: the engine's live summary of its pipelines' measurements, fed by every metrics record
// a DiagSink passes on, and read once a second as a MetricsSnapshot. One per engine run, never reset.
//
// Any thread may record (capture, encode, decode, present, queue producers, the engine); the lock
// order is "diag state" before "diag encoder", "diag input" and "diag origin".
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "engine_handle/metrics_snapshot.hpp"
#include "session_metrics/metric_record.hpp"
#include "session_metrics/record_sink.hpp"

namespace engine {

inline constexpr std::size_t kStageSamples = 512;

// quantile() of samples (q 0.5 or 0.95): the sorted sample at round(q × (n − 1)), halves away from
// zero, capped at n − 1. Precondition: samples is not empty.
std::uint64_t quantile(std::vector<std::uint64_t> samples, double q);

class DiagCollector {
 public:
  explicit DiagCollector(std::function<base::Instant()> now = base::monotonic_now) : now_(std::move(now)) {}

  void record(const node::MetricRecord& record);
  void set_encoder(std::optional<std::string> description, std::optional<std::string> kind);
  void set_input(const InputStat& input);
  void add_encoder_rebuild() { encoder_rebuilds_.fetch_add(1); }
  std::uint64_t encoder_rebuilds() const { return encoder_rebuilds_.load(); }
  void set_viewer_input_dropped(std::uint64_t dropped) { viewer_input_dropped_.store(dropped); }
  MetricsSnapshot snapshot(const std::string& session_id);

 private:
  struct Samples {
    std::vector<std::uint64_t> values;
    std::size_t write = 0;
    std::uint32_t count = 0;
  };
  struct State {
    std::map<std::string, Samples> stages;
    std::deque<std::pair<base::Instant, std::string>> events;
    std::optional<LinkStat> link;
    std::map<std::string, QueueStat> queues;
  };
  struct EncoderInfo {
    std::optional<std::string> encoder;
    std::optional<std::string> kind;
  };
  static void add_sample(State& s, const std::string& stage, std::uint64_t duration, base::Instant now);

  std::function<base::Instant()> now_;
  base::Guarded<State> state_{"diag state"};
  base::Guarded<InputStat> input_{"diag input"};
  base::Guarded<EncoderInfo> encoder_{"diag encoder"};
  base::Guarded<std::string> origin_{"diag origin"};
  std::atomic<std::uint64_t> encoder_rebuilds_{0};
  std::atomic<std::uint64_t> viewer_input_dropped_{0};
};

// DiagSink: shows every record to the collector, then passes it to the inner sink.
class DiagSink final : public node::RecordSink {
 public:
  DiagSink(std::unique_ptr<node::RecordSink> inner, std::shared_ptr<DiagCollector> collector)
      : inner_(std::move(inner)), collector_(std::move(collector)) {}
  void record(node::MetricRecord record) override;

 private:
  std::unique_ptr<node::RecordSink> inner_;
  std::shared_ptr<DiagCollector> collector_;
};

}  // namespace engine
