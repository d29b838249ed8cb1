// The arrival-time filter: accumulates the one-way delay variation of packet groups, smooths it
// and fits a line over a window; the slope says whether queues grow (draft-ietf-rmcat-gcc-02
// section 5.3, trendline form).
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace rtc::congestion {

struct TrendlineConfig {
  std::size_t window = 20;     // groups in the regression
  double smoothing = 0.9;      // weight of the previous smoothed delay
  double threshold_gain = 4.0;  // scales the slope into the detector's units
};

class TrendlineFilter {
 public:
  explicit TrendlineFilter(TrendlineConfig config = {}) : config_(config) {}

  // update() adds one group delta; returns the modified trend (slope x min(deltas, 60) x gain),
  // 0 until the window is full.
  double update(double send_delta_ms, double arrival_delta_ms, double arrival_time_ms);
  double modified_trend() const { return modified_trend_; }

 private:
  TrendlineConfig config_;
  std::size_t num_deltas_ = 0;
  double first_arrival_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  double modified_trend_ = 0;
  std::deque<std::pair<double, double>> samples_;  // (arrival ms since first, smoothed delay)
};

}  // namespace rtc::congestion
