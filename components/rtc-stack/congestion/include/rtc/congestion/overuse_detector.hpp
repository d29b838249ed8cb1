// Compares the arrival-time filter's trend with an adaptive threshold (draft-ietf-rmcat-gcc-02
// section 5.4): overuse only after the trend stayed above it for 10 ms and did not fall.
#pragma once

#include "rtc/congestion/bandwidth_usage.hpp"

namespace rtc::congestion {

struct OveruseConfig {
  double initial_threshold = 12.5;
  double k_up = 0.0087;
  double k_down = 0.039;
  double min_threshold = 6;
  double max_threshold = 600;
  double overuse_time_ms = 10;
};

class OveruseDetector {
 public:
  explicit OveruseDetector(OveruseConfig config = {}) : config_(config), threshold_(config.initial_threshold) {}

  // detect() classifies a trend; send_delta_ms is the group spacing, now_ms the arrival time.
  BandwidthUsage detect(double modified_trend, double send_delta_ms, double now_ms);
  BandwidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }

 private:
  void update_threshold(double modified_trend, double now_ms);

  OveruseConfig config_;
  double threshold_;
  double last_update_ms_ = -1;
  double time_over_using_ms_ = -1;
  int overuse_count_ = 0;
  double previous_trend_ = 0;
  BandwidthUsage state_ = BandwidthUsage::Normal;
};

}  // namespace rtc::congestion
