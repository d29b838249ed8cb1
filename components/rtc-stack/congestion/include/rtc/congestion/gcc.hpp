// The delay-based congestion estimator (Google Congestion Control, draft-ietf-rmcat-gcc-02) fed by
// transport-wide feedback: grouping, trendline filter, adaptive-threshold overuse detector and
// AIMD rate control, capped by a loss-based bound and clamped to [min, max]. A standing queue that
// an overshoot left behind (one-way delay well above the path's minimum) is drained within about
// half a second by holding the target below the acknowledged rate while it lasts: on a remote-control
// link, latency matters more than a moment of lower quality.
//
// Sans-IO: the owner passes `now` with every call. One thread at a time (the chain's).
#pragma once

#include <deque>
#include <span>
#include <utility>

#include "rtc/congestion/acknowledged_bitrate.hpp"
#include "rtc/congestion/aimd_rate_control.hpp"
#include "rtc/congestion/feedback_adapter.hpp"
#include "rtc/congestion/inter_arrival.hpp"
#include "rtc/congestion/loss_based_control.hpp"
#include "rtc/congestion/overuse_detector.hpp"
#include "rtc/congestion/trendline_filter.hpp"

namespace rtc::congestion {

struct GccConfig {
  double initial_bps = 4'000'000;
  double min_bps = 300'000;
  double max_bps = 12'000'000;
};

// What the estimator exposes besides its target, for statistics. The host's `GccStats` takes the
// two optional bitrates (delay_based_bps, loss_based_bps), the two further figures (loss_fraction,
// delay_trend) and the duration (rtt) from here.
struct GccFigures {
  std::optional<double> delay_based_bps;   // the AIMD controller's estimate, once feedback came
  std::optional<double> loss_based_bps;    // the loss bound, once feedback came
  double loss_fraction = 0;                // loss of the last closed loss interval
  double delay_trend = 0;                  // the filter's modified trend (ms-scaled slope)
  std::optional<base::Duration> rtt;       // send-to-feedback time of the newest acknowledged packet
  std::optional<double> acknowledged_bps;  // rate confirmed by the receiver
  BandwidthUsage usage = BandwidthUsage::Normal;
};

class Gcc {
 public:
  explicit Gcc(GccConfig config);

  // on_feedback() takes the results of one feedback batch (sequence order) received at `now`.
  void on_feedback(base::Instant now, std::span<const PacketResult> results);
  // on_timeout() advances the estimator's clock without feedback.
  void on_timeout(base::Instant now);
  // on_rtt() replaces the round-trip time estimate (for example from RTCP receiver reports).
  void on_rtt(base::Duration rtt) { rtt_ = rtt; }

  double target_bps() const { return target_bps_; }
  const GccFigures& figures() const { return figures_; }
  const GccConfig& config() const { return config_; }

 private:
  void recompute_target();

  GccConfig config_;
  InterArrival inter_arrival_;
  TrendlineFilter trendline_;
  OveruseDetector detector_;
  AimdRateControl aimd_;
  AcknowledgedBitrate acknowledged_;
  LossBasedControl loss_;
  base::Duration rtt_ = std::chrono::milliseconds(100);
  // One-way delay (receiver clock minus sender clock, so only differences mean anything): the
  // smallest of the last kMinWindowUs of arrivals is the path without queues, the newest one's
  // excess is the standing queue. The window lets the minimum follow clock drift and route changes.
  static constexpr std::int64_t kMinWindowUs = 10'000'000;
  std::deque<std::pair<std::int64_t, std::int64_t>> one_way_min_;  // (arrival, one-way), ascending one-way
  std::int64_t queue_delay_us_ = 0;
  bool have_feedback_ = false;
  double target_bps_;
  GccFigures figures_;
};

}  // namespace rtc::congestion
