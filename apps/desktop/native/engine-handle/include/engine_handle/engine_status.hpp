// EngineStatus: one snapshot of an engine (machine states, session, viewer, monitors, quality, encoder,
// counters, host input), and its compact JSON form as the status file holds it. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_handle/metrics_snapshot.hpp"
#include "engine_handle/monitor_entry.hpp"

namespace engine {

// Nine counters, cumulative over the engine's life (ended pipelines included), in this order.
struct EngineCounters {
  std::uint64_t input_sent_fast = 0;         // input events numbered for "input-fast"
  std::uint64_t input_sent_reliable = 0;     // input events numbered for "input-reliable"
  std::uint64_t input_all_keys_up_sent = 0;  // all-keys-up events sent from the viewer
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t frames_presented = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t monitor_switches = 0;
  std::uint64_t encoder_rebuilds = 0;
  bool operator==(const EngineCounters&) const = default;
};

// The controller's viewer window as last published; all zero and false while no viewer exists.
struct ViewerStatus {
  std::uint64_t hwnd = 0;  // the viewer's window id (the X window id on this platform)
  std::uint32_t client_w = 0;
  std::uint32_t client_h = 0;
  std::uint32_t swapchain_w = 0;
  std::uint32_t swapchain_h = 0;
  bool created = false;
  bool fullscreen = false;
  bool focused = false;
  // How old the picture last shown was when it was shown: its capture-to-present time beyond the
  // fastest frame's transit (the two machines' clocks are not compared); none before the first.
  std::optional<std::uint64_t> picture_age_ms;
  // How long the picture shown has been behind the host's screen (a loss not yet repaired by a
  // picture shown after it, an interrupted link), once that is more than a second; none while it is
  // current. While it is set, picture_age_ms grows by the same time.
  std::optional<std::uint64_t> picture_stalled_ms;
  bool operator==(const ViewerStatus&) const = default;
};

struct EngineStatus {
  std::string device_id;
  std::string host_state = "Idle";
  std::string controller_state = "Idle";
  std::optional<std::string> session_id;
  bool viewer_created = false;
  std::uint64_t viewer_hwnd = 0;
  bool viewer_fullscreen = false;
  bool viewer_focused = false;
  std::string viewer_scale = "fit";  // "fit" or "one_to_one"
  std::uint32_t viewer_client_w = 0;
  std::uint32_t viewer_client_h = 0;
  std::uint32_t viewer_swapchain_w = 0;
  std::uint32_t viewer_swapchain_h = 0;
  std::vector<MonitorEntry> host_monitors;
  std::vector<MonitorEntry> peer_monitors;
  std::optional<std::string> active_monitor;
  std::string quality = "balanced";  // "auto", "low", "balanced" or "high"
  std::optional<std::string> encoder;
  EngineCounters counters;
  InputStat input;
  // The connected session's direct link has gone silent: the session ends unless it is back soon.
  // The machine states stay "Connected" meanwhile.
  bool link_interrupted = false;
  std::optional<std::uint64_t> viewer_picture_age_ms;      // viewer state picture_age_ms
  std::optional<std::uint64_t> viewer_picture_stalled_ms;  // viewer state picture_stalled_ms
  bool operator==(const EngineStatus&) const = default;
};

// status_json() is one compact JSON object with exactly the keys device_id, host_state,
// controller_state, session_id, viewer_created, viewer_hwnd, viewer_fullscreen, viewer_focused,
// viewer_scale, viewer_client_w, viewer_client_h, viewer_swapchain_w, viewer_swapchain_h,
// host_monitors, peer_monitors, active_monitor, quality, encoder, counters, input, link_interrupted,
// viewer_picture_age_ms, viewer_picture_stalled_ms, in that order; no white space and no trailing
// newline.
std::string status_json(const EngineStatus& status);

}  // namespace engine
