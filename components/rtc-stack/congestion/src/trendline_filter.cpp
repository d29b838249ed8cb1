/*
 * Turns per-group send and arrival spacings into a delay trend: the variations are summed,
 * smoothed and fitted with a line over the last arrivals. A positive result means delay is
 * building up. Until the window is full, update returns the value it already held.
 */
#include "rtc/congestion/trendline_filter.hpp"

#include <algorithm>
#include <optional>

namespace rtc::congestion {
namespace {

constexpr std::size_t kDeltaCountCap = 60;

std::optional<double> slope_of(const std::deque<std::pair<double, double>>& points) {
  double sum_x = 0, sum_y = 0;
  for (const auto& [x, y] : points) {
    sum_x += x;
    sum_y += y;
  }
  const double mean_x = sum_x / static_cast<double>(points.size());
  const double mean_y = sum_y / static_cast<double>(points.size());
  double num = 0, den = 0;
  for (const auto& [x, y] : points) {
    num += (x - mean_x) * (y - mean_y);
    den += (x - mean_x) * (x - mean_x);
  }
  // All arrival times are equal, so no line can be fitted; the caller then keeps its previous
  // trend.
  if (den == 0) return std::nullopt;
  return num / den;
}

}  // namespace

double TrendlineFilter::update(double send_delta_ms, double arrival_delta_ms, double arrival_time_ms) {
  const double delay_variation = arrival_delta_ms - send_delta_ms;
  num_deltas_ = std::min(num_deltas_ + 1, kDeltaCountCap);
  if (first_arrival_ms_ < 0) first_arrival_ms_ = arrival_time_ms;
  accumulated_delay_ += delay_variation;
  smoothed_delay_ = config_.smoothing * smoothed_delay_ + (1 - config_.smoothing) * accumulated_delay_;
  samples_.emplace_back(arrival_time_ms - first_arrival_ms_, smoothed_delay_);
  if (samples_.size() > config_.window) samples_.pop_front();
  if (samples_.size() == config_.window) {
    if (auto slope = slope_of(samples_)) {
      // Few deltas weigh the slope down, up to the cap: slope 0.1 with gain 4 gives 8 after 20
      // deltas and 24 from 60 on.
      modified_trend_ = static_cast<double>(num_deltas_) * *slope * config_.threshold_gain;
    }
  }
  return modified_trend_;
}

}  // namespace rtc::congestion
