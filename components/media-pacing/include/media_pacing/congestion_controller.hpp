// CongestionController: turns one link statistics sample into a target bitrate, a frame-rate cap
// and, as a last resort, a one-time resolution step-down request. Pure bookkeeping: no input or
// output, no clock (the caller passes now_ms). Owned and called by one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace node {

struct CongestionSettings {
  std::uint64_t min_bps = 500'000;
  std::uint64_t max_bps = 12'000'000;
  std::uint64_t initial_bps = 6'000'000;   // clamped into [min_bps, max_bps]
  double estimate_factor = 0.9;            // share of the estimate the target may use
  double heavy_loss_percent = 10.0;
  double heavy_loss_factor = 0.5;
  double moderate_loss_percent = 2.0;
  double clean_loss_percent = 1.0;
  std::uint64_t change_hold_ms = 500;      // no loss cut and no increase this soon after any change
  std::uint64_t decrease_hold_ms = 3'000;  // no increase this soon after a decrease
  std::uint64_t increase_hold_ms = 1'000;  // no increase this soon after an increase
  std::uint64_t increase_step_bps = 300'000;
  std::uint64_t rtt_window_ms = 60'000;
  std::uint64_t reduced_fps_below_bps = 2'500'000;  // cap 30 below this target
  std::uint64_t low_fps_below_bps = 1'200'000;      // cap 15 below this target
  std::uint64_t starvation_bps = 800'000;
  std::uint64_t starvation_ms = 10'000;
  std::uint32_t full_fps = 60;
};

struct CongestionInput {
  std::optional<std::uint64_t> estimate_bps;  // 0 counts as absent
  std::optional<double> remote_loss_percent;
  std::optional<double> remote_rtt_ms;
  std::optional<double> rtt_ms;
  std::uint64_t now_ms = 0;
};

inline constexpr const char* kNoteStepDown = "sustained starvation: resolution step-down (last resort)";
inline constexpr const char* kNoteCapApplied = "bandwidth collapsed: fps cap applied";
inline constexpr const char* kNoteCapLifted = "bandwidth recovered: fps cap lifted";

struct CongestionDecision {
  std::optional<std::uint64_t> bitrate_bps;  // the new target when it changed in this step
  std::optional<std::uint32_t> fps_cap;      // the new cap when it changed in this step
  std::string note;                          // empty when there is nothing to report
  bool step_down = false;                    // true in the one step that requests the step-down
  bool operator==(const CongestionDecision&) const = default;
};

class CongestionController {
 public:
  // Precondition: settings.min_bps <= settings.max_bps.
  explicit CongestionController(const CongestionSettings& settings);

  CongestionDecision update(const CongestionInput& input);

  std::uint64_t target_bps() const { return target_bps_; }
  std::uint32_t fps_cap() const { return fps_cap_; }
  bool stepped_down() const { return stepped_down_; }

 private:
  std::optional<std::uint64_t> loss_candidate(const CongestionInput& in, bool recently_changed, bool& clean);
  void apply_fps_cap(std::uint64_t now, CongestionDecision& decision);

  CongestionSettings settings_;
  std::uint64_t target_bps_;
  std::uint32_t fps_cap_;
  std::optional<std::uint64_t> last_change_ms_, last_decrease_ms_, last_increase_ms_, last_fps_change_ms_,
      starving_since_ms_;
  bool stepped_down_ = false;
  std::uint32_t moderate_loss_streak_ = 0;
  std::uint32_t clean_streak_ = 0;
  std::deque<std::pair<std::uint64_t, double>> rtt_history_;  // (time ms, round trip ms), oldest first
};

// congestion_update() is controller.update(input).
inline CongestionDecision congestion_update(CongestionController& controller, const CongestionInput& input) {
  return controller.update(input);
}

}  // namespace node
