/*
 * Decides from the delay trend whether the path is overused, underused or normal, against a
 * threshold that follows the trend's size. Overuse has to persist before it is declared, while the
 * other two states take effect at once. The threshold moves after the verdict, so a trend is
 * judged by what earlier calls left.
 */
#include "rtc/congestion/overuse_detector.hpp"

#include <algorithm>
#include <cmath>

namespace rtc::congestion {
namespace {
// A trend this far beyond the threshold is a spike (a route change, a stall), not a level the
// threshold should adapt to.
constexpr double kMaxAdaptOffset = 15.0;
constexpr double kMaxTimeDeltaMs = 100.0;
}  // namespace

BandwidthUsage OveruseDetector::detect(double modified_trend, double send_delta_ms, double now_ms) {
  if (modified_trend > threshold_) {
    // A negative time means no run is open; its first group counts half. Send deltas of 10 ms give
    // 5, 15, 25.
    time_over_using_ms_ = time_over_using_ms_ < 0 ? send_delta_ms / 2 : time_over_using_ms_ + send_delta_ms;
    ++overuse_count_;
    if (time_over_using_ms_ > config_.overuse_time_ms && overuse_count_ > 1 && modified_trend >= previous_trend_) {
      time_over_using_ms_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::Overusing;
    }
  } else if (modified_trend < -threshold_) {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Underusing;
  } else {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Normal;
  }
  previous_trend_ = modified_trend;
  update_threshold(modified_trend, now_ms);
  return state_;
}

void OveruseDetector::update_threshold(double modified_trend, double now_ms) {
  if (last_update_ms_ < 0) last_update_ms_ = now_ms;
  const double magnitude = std::fabs(modified_trend);
  if (magnitude > threshold_ + kMaxAdaptOffset) {
    // The clock still advances, so the spike's time is not charged to the next adaptation.
    last_update_ms_ = now_ms;
    return;
  }
  const double k = magnitude < threshold_ ? config_.k_down : config_.k_up;
  const double dt = std::min(now_ms - last_update_ms_, kMaxTimeDeltaMs);
  threshold_ += k * (magnitude - threshold_) * dt;
  threshold_ = std::clamp(threshold_, config_.min_threshold, config_.max_threshold);
  last_update_ms_ = now_ms;
}

}  // namespace rtc::congestion
