// Capture-to-present latency of a run from the two peers' frame_timing records.
//
// Each engine stamps its records in nanoseconds since its own start, so the host's and the
// controller's clocks differ by an unknown constant. Frames are matched by frame id (ids start again
// with each host pipeline, so the same id can appear several times), and the constant is taken from
// the 2nd percentile of the send-to-receive gaps, which on one machine's loopback is close to zero:
// the latencies are therefore low by that transit time at most, and a few send stamps taken late
// (which make their gaps look short) do not move them. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace drovik::summary {

struct HostFrame {
  std::uint64_t frame_id = 0;
  std::uint64_t capture_ns = 0;
  std::uint64_t send_ns = 0;
};

struct ControllerFrame {
  std::uint64_t frame_id = 0;
  std::uint64_t recv_ns = 0;
  std::uint64_t present_ns = 0;
};

struct LatencyFigures {
  std::size_t frames = 0;  // presented frames matched to a captured one
  double median_ms = 0;
  double p95_ms = 0;
};

// capture_to_present() matches each presented frame to the sent frame of the same id whose send time
// lies nearest before its arrival; nothing when no frame matches.
std::optional<LatencyFigures> capture_to_present(const std::vector<HostFrame>& host,
                                                 const std::vector<ControllerFrame>& controller);

}  // namespace drovik::summary
