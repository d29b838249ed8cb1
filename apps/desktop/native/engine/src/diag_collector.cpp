/*
 * Splits each frame's timestamps into named stage durations, and keeps for each stage a ring of
 * the latest ones, plus a dated event in one list that the stages share. A snapshot turns the
 * rings into median and 95th-percentile milliseconds and the recent events into frame rates. Queue
 * and link readings are not accumulated: the newest replaces the one before.
 */
#include "diag_collector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace engine {

namespace {
constexpr std::size_t kEventCap = 16384;
constexpr std::size_t kEventTrim = 8192;
constexpr std::int64_t kFpsWindowMs = 2000;

// Both stamps must be present, which the callers check first; a `to` before `from` gives 0 instead
// of wrapping round to a huge unsigned value.
std::uint64_t gap(const std::optional<std::uint64_t>& from, const std::optional<std::uint64_t>& to) {
  return *to > *from ? *to - *from : 0;
}
}  // namespace

// Works on a copy, because sorting a stage's own ring would break the age order by which
// add_sample() overwrites. With 512 samples, q 0.5 gives 255.5 and so index 256; q 0.95 gives
// 485.45 and so index 485.
std::uint64_t quantile(std::vector<std::uint64_t> samples, double q) {
  std::sort(samples.begin(), samples.end());
  const double index = std::round(q * static_cast<double>(samples.size() - 1));
  const auto i = std::min<std::size_t>(index < 0 ? 0 : static_cast<std::size_t>(index), samples.size() - 1);
  return samples[i];
}

// The caller holds the state lock. `write` stays 0 while the ring fills, so sample 513 replaces
// the first, which is the oldest, and later ones follow round in the same order.
void DiagCollector::add_sample(State& s, const std::string& stage, std::uint64_t duration, base::Instant now) {
  Samples& b = s.stages[stage];
  if (b.values.size() < kStageSamples) {
    b.values.push_back(duration);
  } else {
    b.values[b.write] = duration;
    b.write = (b.write + 1) % kStageSamples;
  }
  b.count = static_cast<std::uint32_t>(std::min<std::size_t>(b.count + 1, kStageSamples));
  s.events.emplace_back(now, stage);
}

void DiagCollector::record(const node::MetricRecord& record) {
  const base::Instant now = now_();
  auto s = state_.lock();
  if (const auto* t = std::get_if<node::FrameTiming>(&record)) {
    if (t->origin == node::MetricsOrigin::Host) {
      if (t->capture_ns && t->encode_submit_ns) {
        add_sample(*s, "capture_to_encode", gap(t->capture_ns, t->encode_submit_ns), now);
        // Hosts prune here as well, so a stream of frames without snapshots stays bounded.
        if (s->events.size() >= kEventCap) s->events.erase(s->events.begin(), s->events.begin() + kEventTrim);
        s->events.emplace_back(now, "capture_to_encode");
      }
      if (t->encode_submit_ns && t->encode_done_ns) add_sample(*s, "encode", gap(t->encode_submit_ns, t->encode_done_ns), now);
      if (t->encode_done_ns && t->send_ns) add_sample(*s, "encode_to_send", gap(t->encode_done_ns, t->send_ns), now);
    } else {
      if (t->recv_ns && t->decode_done_ns) add_sample(*s, "recv_to_decode", gap(t->recv_ns, t->decode_done_ns), now);
      if (t->decode_done_ns && t->present_ns) {
        add_sample(*s, "decode_to_present", gap(t->decode_done_ns, t->present_ns), now);
      }
    }
  } else if (const auto* q = std::get_if<node::QueueSample>(&record)) {
    s->queues[std::string(node::to_string(q->queue))] = QueueStat{q->depth, q->capacity, q->high_water, q->dropped,
                                                                   q->replaced};
  } else if (const auto* l = std::get_if<node::LinkSample>(&record)) {
    s->link = LinkStat{l->send_bitrate_kbps, l->recv_bitrate_kbps, l->rtt_ms, l->loss_percent};
  }
}

void DiagCollector::set_encoder(std::optional<std::string> description, std::optional<std::string> kind) {
  auto e = encoder_.lock();
  e->encoder = std::move(description);
  e->kind = std::move(kind);
}

void DiagCollector::set_input(const InputStat& input) { *input_.lock() = input; }

MetricsSnapshot DiagCollector::snapshot(const std::string& session_id) {
  MetricsSnapshot out;
  out.session_id = session_id;
  auto s = state_.lock();
  const base::Instant now = now_();
  // Tests every event instead of stopping at the first recent one: record() reads its time before
  // it waits for the lock, so threads can append slightly out of order.
  std::erase_if(s->events, [&](const auto& e) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.first).count();
    return age > kFpsWindowMs;
  });
  std::size_t encoded = 0;
  std::size_t presented = 0;
  for (const auto& e : s->events) {
    if (e.second == "encode_to_send") ++encoded;
    if (e.second == "decode_to_present") ++presented;
  }
  // Half the count in the 2000 ms window is the rate per second: 120 events give 60. With no
  // recent event the key is left out, not set to 0.
  if (encoded > 0) out.fps["encode"] = static_cast<double>(encoded) * 0.5;
  if (presented > 0) out.fps["present"] = static_cast<double>(presented) * 0.5;
  for (const auto& [name, b] : s->stages) {
    // A stage comes into being together with its first sample, so quantile() is not given an empty
    // vector here.
    out.stages_ms[name] = StageStat{static_cast<double>(quantile(b.values, 0.5)) / 1e6,
                                    static_cast<double>(quantile(b.values, 0.95)) / 1e6, b.count};
  }
  out.link = s->link;
  out.queues = s->queues;
  {
    auto e = encoder_.lock();
    out.encoder = e->encoder;
    out.encoder_kind = e->kind;
  }
  out.input = *input_.lock();
  out.origin = *origin_.lock();
  out.encoder_rebuilds = encoder_rebuilds_.load();
  out.viewer_input_dropped = viewer_input_dropped_.load();
  return out;
}

void DiagSink::record(node::MetricRecord record) {
  // The collector reads the record first, since the move below gives it away.
  collector_->record(record);
  inner_->record(std::move(record));
}

}  // namespace engine
