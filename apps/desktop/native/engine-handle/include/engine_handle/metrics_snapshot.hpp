// MetricsSnapshot: the live summary of an engine's measurements (stage latencies, frame rates, queue
// states, link figures, host input statistics, the host encoder) that the Diagnostics event carries
// once a second. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace engine {

// The host input pump's counts; the same record is published in the engine status.
struct InputStat {
  std::uint64_t applied = 0;
  std::uint64_t suppressed = 0;
  std::uint64_t gaps = 0;
  std::uint64_t all_keys_up = 0;
  std::uint64_t held = 0;
  std::uint64_t inject_errors = 0;
  bool operator==(const InputStat&) const = default;
};

struct StageStat {
  double p50_ms = 0;
  double p95_ms = 0;
  std::uint32_t count = 0;
  bool operator==(const StageStat&) const = default;
};

struct LinkStat {
  std::optional<std::uint32_t> send_bitrate_kbps;
  std::optional<std::uint32_t> recv_bitrate_kbps;
  std::optional<float> rtt_ms;
  std::optional<float> loss_percent;
  bool operator==(const LinkStat&) const = default;
};

struct QueueStat {
  std::uint32_t depth = 0;
  std::uint32_t capacity = 0;
  std::uint32_t high_water = 0;
  std::uint64_t dropped = 0;
  std::uint64_t replaced = 0;
  bool operator==(const QueueStat&) const = default;
};

struct MetricsSnapshot {
  std::string session_id;
  std::string origin;
  std::map<std::string, StageStat> stages_ms;  // "capture_to_encode", "encode", ..., by name
  std::map<std::string, double> fps;           // "encode", "present": frames per second over 2 s
  std::optional<LinkStat> link;
  std::map<std::string, QueueStat> queues;     // by the queue's written name
  InputStat input;
  std::optional<std::string> encoder;
  std::optional<std::string> encoder_kind;     // "hardware" or "software"
  std::uint64_t encoder_rebuilds = 0;
  std::uint64_t viewer_input_dropped = 0;
  bool operator==(const MetricsSnapshot&) const = default;
};

// metrics_snapshot_json() is the compact JSON object of a snapshot: members of every object in
// ascending name order, absent values and non-finite numbers as null.
std::string metrics_snapshot_json(const MetricsSnapshot& snapshot);

// append_input_stat_json() appends {"applied","suppressed","gaps","all_keys_up","held","inject_errors"}
// in that (field) order, as the status file writes it.
void append_input_stat_json(std::string& out, const InputStat& stat);

}  // namespace engine
