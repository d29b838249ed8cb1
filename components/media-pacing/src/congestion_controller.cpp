/*
 * Each update() picks at most one candidate bitrate, in order of priority: a loss cut, then a cut
 * to the estimate's ceiling, then a careful increase. The candidate becomes the target if the
 * change is large enough, and the time of that change starts the holds that later updates check.
 * The frame-rate cap is derived last, from the resulting target. Streaks, holds and the round-trip
 * window live between calls, so samples must arrive one by one in time order.
 */
#include "media_pacing/congestion_controller.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace node {

namespace {

// A round trip above this multiple of the window's lowest blocks increases: with a lowest of 40
// ms, anything over 100 ms. It does not cause a cut.
constexpr double kRttInflation = 2.5;
constexpr double kModerateLossFactor = 0.75;
constexpr std::uint32_t kModerateLossSamples = 2;
constexpr std::uint32_t kCleanSamplesForIncrease = 3;
// Floor for the smallest change worth applying. One twentieth of the target takes over above
// 2,000,000 bps.
constexpr std::uint64_t kMinAppliedChangeBps = 100'000;
constexpr std::uint32_t kReducedFps = 30;
constexpr std::uint32_t kLowFps = 15;
constexpr double kRaiseMargin = 1.2;
constexpr std::uint64_t kFpsHoldMs = 5'000;

// The fraction is dropped; a negative or NaN product gives 0, one beyond the range the largest value.
std::uint64_t to_u64(double value) {
  // Written as a negated comparison because NaN fails value > 0.0 and so lands here as well.
  if (!(value > 0.0)) return 0;
  // The literal is 2^64, which a double holds exactly; casting a value that large to uint64_t
  // would be undefined.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// now − t, taken as 0 when t lies after now.
std::uint64_t since(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

// A time that was never set holds nothing, and a hold is over once exactly hold_ms have passed.
bool held(const std::optional<std::uint64_t>& t, std::uint64_t now, std::uint64_t hold_ms) {
  return t.has_value() && since(now, *t) < hold_ms;
}

std::uint32_t saturating_inc(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

}  // namespace

// std::clamp is undefined when the minimum exceeds the maximum, hence the precondition. The cap
// starts at full_fps even if the initial target lies in a lower band; the first update() corrects
// that.
CongestionController::CongestionController(const CongestionSettings& settings)
    : settings_(settings),
      target_bps_(std::clamp(settings.initial_bps, settings.min_bps, settings.max_bps)),
      fps_cap_(settings.full_fps) {}

std::optional<std::uint64_t> CongestionController::loss_candidate(const CongestionInput& in, bool recently_changed,
                                                                   bool& clean) {
  // A sample without a loss figure counts as clean, yet leaves the moderate streak alone, so two
  // moderate samples with such a gap between them still add up to a cut.
  if (!in.remote_loss_percent.has_value()) {
    clean = true;
    clean_streak_ = saturating_inc(clean_streak_);
    return std::nullopt;
  }
  const double loss = *in.remote_loss_percent;
  clean = loss < settings_.clean_loss_percent;
  clean_streak_ = clean ? saturating_inc(clean_streak_) : 0;
  const auto& s = settings_;
  // Under the default settings, heavy loss during the change hold falls through to the moderate
  // branch, where it just lengthens the streak.
  if (loss >= s.heavy_loss_percent && !recently_changed) {
    moderate_loss_streak_ = saturating_inc(moderate_loss_streak_);
    return std::max(s.min_bps, to_u64(static_cast<double>(target_bps_) * s.heavy_loss_factor));
  }
  if (loss >= s.moderate_loss_percent) {
    moderate_loss_streak_ = saturating_inc(moderate_loss_streak_);
    // A cut does not reset the streak, so lasting moderate loss cuts again after each change hold:
    // 6,000,000 becomes 4,500,000, then 3,375,000.
    if (moderate_loss_streak_ >= kModerateLossSamples && !recently_changed) {
      return std::max(s.min_bps, to_u64(static_cast<double>(target_bps_) * kModerateLossFactor));
    }
    return std::nullopt;
  }
  moderate_loss_streak_ = 0;
  return std::nullopt;
}

CongestionDecision CongestionController::update(const CongestionInput& in) {
  const auto& s = settings_;
  const std::uint64_t now = in.now_ms;
  CongestionDecision decision;

  // Round-trip time: the receiving peer's figure when it has one, else the transport's own.
  const bool remote_usable = in.remote_rtt_ms.has_value() && *in.remote_rtt_ms > 0.0;
  const bool own_usable = in.rtt_ms.has_value() && *in.rtt_ms > 0.0;
  const bool rtt_usable = remote_usable || own_usable;
  const double rtt = remote_usable ? *in.remote_rtt_ms : in.rtt_ms.value_or(0.0);
  if (rtt_usable) {
    // The new sample goes in before the lowest is taken, so a usable round trip is compared with a
    // finite minimum no greater than itself.
    rtt_history_.emplace_back(now, rtt);
    while (!rtt_history_.empty() && since(now, rtt_history_.front().first) > s.rtt_window_ms) rtt_history_.pop_front();
  }
  double min_rtt = std::numeric_limits<double>::infinity();
  for (const auto& entry : rtt_history_) min_rtt = std::min(min_rtt, entry.second);
  const bool rtt_inflated = rtt_usable && rtt > kRttInflation * min_rtt;

  // Starvation: an estimate that stays very low asks once for the resolution step-down.
  const bool estimate_known = in.estimate_bps.has_value() && *in.estimate_bps > 0;
  const std::uint64_t estimate = estimate_known ? *in.estimate_bps : 0;
  if (estimate_known && estimate < s.starvation_bps) {
    if (!starving_since_ms_) starving_since_ms_ = now;
    // stepped_down_ is not cleared again, so the request is made once per controller. With the
    // defaults, a low run that begins at 0 ms triggers it at 10,000 ms.
    if (!stepped_down_ && since(now, *starving_since_ms_) >= s.starvation_ms) {
      stepped_down_ = true;
      decision.step_down = true;
      decision.note = kNoteStepDown;
    }
  } else {
    // A missing estimate ends the run just as a healthy one does; starvation has to be unbroken.
    starving_since_ms_.reset();
  }

  const bool recently_changed = held(last_change_ms_, now, s.change_hold_ms);
  const double ceiling = static_cast<double>(estimate) * s.estimate_factor;

  bool clean = true;
  std::optional<std::uint64_t> candidate = loss_candidate(in, recently_changed, clean);
  // This cut ignores the change hold. At a target of 6,000,000, an estimate of 4,000,000 brings it
  // to 3,600,000 at once.
  if (!candidate && estimate_known && ceiling < static_cast<double>(target_bps_)) {
    candidate = std::max(s.min_bps, to_u64(ceiling));
  }
  if (!candidate) {
    const std::uint64_t limit = estimate_known ? std::max(s.min_bps, std::min(s.max_bps, to_u64(ceiling)))
                                               : std::max(s.min_bps, s.max_bps);
    const bool may_increase = !recently_changed && clean && clean_streak_ >= kCleanSamplesForIncrease &&
                              !rtt_inflated && !held(last_decrease_ms_, now, s.decrease_hold_ms) &&
                              !held(last_increase_ms_, now, s.increase_hold_ms) && target_bps_ < limit;
    if (may_increase) {
      // Above 6,000,000 bps the default step grows with the target: 8,000,000 rises by 400,000,
      // unless limit is nearer.
      const std::uint64_t step = std::max(target_bps_ / 20, s.increase_step_bps);
      candidate = std::max(s.min_bps, std::min(limit, target_bps_ + step));
    }
  }

  if (candidate) {
    const std::uint64_t c = *candidate;
    const std::uint64_t change = c > target_bps_ ? c - target_bps_ : target_bps_ - c;
    // A change that is too small is dropped without touching the timestamps, so it starts no hold.
    // At 6,000,000 the least applied change is 300,000.
    if (change >= std::max(target_bps_ / 20, kMinAppliedChangeBps)) {
      if (c >= target_bps_) {
        last_increase_ms_ = now;
      } else {
        last_decrease_ms_ = now;
      }
      last_change_ms_ = now;
      target_bps_ = c;
      decision.bitrate_bps = c;
    }
  }

  // Runs after the target is settled, and also when it did not change, because an earlier cap
  // change may have been put off by its hold.
  apply_fps_cap(now, decision);
  return decision;
}

void CongestionController::apply_fps_cap(std::uint64_t now, CongestionDecision& decision) {
  const auto& s = settings_;
  std::uint32_t desired = target_bps_ >= s.reduced_fps_below_bps ? s.full_fps
                          : target_bps_ >= s.low_fps_below_bps   ? kReducedFps
                                                                 : kLowFps;
  if (desired > fps_cap_) {
    // Raising needs a margin above the band's threshold, so the cap does not flap at the boundary.
    const std::uint64_t threshold = desired < s.full_fps ? s.low_fps_below_bps : s.reduced_fps_below_bps;
    // With the defaults, a cap of 30 comes in below 2,500,000 but is lifted from 3,000,000
    // upwards.
    if (static_cast<double>(target_bps_) < kRaiseMargin * static_cast<double>(threshold)) desired = fps_cap_;
  }
  if (desired == fps_cap_) return;
  // The hold covers lowering as well as raising. Nothing is queued: the next update() works out
  // the desired cap afresh.
  if (held(last_fps_change_ms_, now, kFpsHoldMs)) return;
  fps_cap_ = desired;
  last_fps_change_ms_ = now;
  decision.fps_cap = desired;
  // A step-down note set earlier in the same update() takes precedence over the cap's note.
  if (!decision.step_down) decision.note = desired < s.full_fps ? kNoteCapApplied : kNoteCapLifted;
}

}  // namespace node
