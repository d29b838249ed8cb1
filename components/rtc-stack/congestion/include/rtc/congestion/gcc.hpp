// The delay-based congestion estimator (Google Congestion Control, draft-ietf-rmcat-gcc-02) fed by
// transport-wide feedback: grouping, trendline filter, adaptive-threshold overuse detector and
// AIMD rate control, capped by a loss-based bound and clamped to [min, max]. When overuse is
// detected (and at start-up as soon as a standing queue shows), the estimate itself goes low enough
// to drain the standing queue this sender built (one-way delay above the path's minimum) in about
// half a second, as the start-up overshoot or a capacity drop leave one: on a remote-control link,
// latency matters more than a moment of lower quality. The target is thus always the lower of the
// delay-based estimate and the loss bound that the figures report.
//
// Whether a queue is this sender's shows after the decrease: its own queue shrinks with the rate.
// A delay that rose in one step and then stays (a route change), or a queue another flow keeps full,
// does not; the decrease is then taken back, that delay counts as the path's, and for a few seconds
// the delay alone no longer lowers the target (loss still does), so that a loss-based download
// beside the session does not push it to the floor.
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
  // The path has shown no limit near the target: no overuse, drain or decrease for a while, little
  // loss, and this sender's acknowledged rate well below the target (which then stands where the
  // start or the acknowledged rate's cap left it, not where the path pushed it). A pacer may send a
  // burst (a key frame) faster than the target then. A silence of feedback as long as an outage
  // takes it away (on_timeout()); feedback after it is judged afresh.
  bool headroom = false;
  // The path sets the target: the delay-based estimate holds it (no higher than the loss bound) and
  // has come down on a queue of this sender's before, or the loss bound holds it and the last loss
  // interval lost over a fifth (a cap's queue overflowing, a hole that drops large packets; the
  // random loss of a lossy link stays below). A pacer should not outrun such a target for long.
  bool path_limited = false;
};

class Gcc {
 public:
  explicit Gcc(GccConfig config);

  // on_feedback() takes the results of one feedback batch (sequence order) received at `now`.
  void on_feedback(base::Instant now, std::span<const PacketResult> results);
  // on_timeout() advances the estimator's clock without feedback. Once no feedback has come for the
  // outage bound, headroom is off until a later feedback batch grants it again.
  void on_timeout(base::Instant now);
  // poll_timeout() is when on_timeout() would take headroom away if no feedback comes first, or none
  // while there is no headroom.
  std::optional<base::Instant> poll_timeout() const;
  // on_rtt() replaces the round-trip time estimate (for example from RTCP receiver reports).
  void on_rtt(base::Duration rtt) { rtt_ = rtt; }

  double target_bps() const { return target_bps_; }
  const GccFigures& figures() const { return figures_; }
  const GccConfig& config() const { return config_; }

 private:
  // What one feedback batch showed, gathered over its packets.
  struct FeedbackTally {
    std::uint64_t lost = 0;
    std::uint64_t counted = 0;  // packets the loss-based control judges
    std::uint64_t found = 0;    // counted lost before, arrived after all
    std::optional<base::Instant> newest_acked_send;
    std::int64_t newest_arrival = 0;
  };
  // on_feedback()'s steps, in its order: the outage a silence ends, each packet's result, the usage
  // the delay shows, a check started or restarted on a decrease.
  void note_outage(base::Instant now, std::span<const PacketResult> results);
  void take_result(const PacketResult& r, FeedbackTally& tally);
  void track_one_way(std::int64_t arrival_us, std::int64_t one_way);
  void note_for_check(base::Instant send_time, std::int64_t one_way);
  BandwidthUsage delay_usage(base::Instant now, bool decreased_before) const;
  void on_decrease(base::Instant now, double before);
  void recompute_target();
  bool has_headroom(base::Instant now) const;

  GccConfig config_;
  InterArrival inter_arrival_;
  TrendlineFilter trendline_;
  OveruseDetector detector_;
  AimdRateControl aimd_;
  AcknowledgedBitrate acknowledged_;
  // The same over a longer window, for the headroom verdict: one key frame does not lift it to the
  // target the way it lifts the short one for a quarter of a second.
  AcknowledgedBitrate acknowledged_long_{kHeadroomWindowUs};
  static constexpr std::int64_t kHeadroomWindowUs = 1'000'000;
  LossBasedControl loss_;
  base::Duration rtt_ = std::chrono::milliseconds(100);
  // One-way delay (receiver clock minus sender clock, so only differences mean anything): the
  // smallest of the last kMinWindowUs of arrivals stands for the path without queues, the newest
  // one's excess for the standing queue. The window lets the minimum follow clock drift; a delay
  // that rose and stays is recognised sooner by check_.
  static constexpr std::int64_t kMinWindowUs = 10'000'000;
  std::deque<std::pair<std::int64_t, std::int64_t>> one_way_min_;  // (arrival, one-way), ascending one-way
  std::int64_t queue_delay_us_ = 0;
  // After a decrease against a standing queue, and for as long as its drain lasts: whether the
  // delay comes down with the rate. If the floor of the one-way delay a while later has hardly
  // fallen, the queue was none of this sender's (a longer route, a queue another flow keeps full):
  // the decreases are taken back and that floor becomes the path's.
  struct DelayCheck {
    base::Instant started{};
    double restore_bps = 0;
    std::int64_t queue_us = 0;             // the standing queue's peak after the decrease
    std::optional<std::int64_t> floor_us;  // the one-way delay's floor once it took effect
    bool due = false;
  };
  std::optional<DelayCheck> check_;
  std::optional<base::Instant> foreign_queue_until_;  // after an undo: the delay is not this sender's
  // A silence of feedback longer than kOutageSilence is the link down, not a congested path: the
  // packets lost with it (those sent before the first one that got through after it) are no loss for
  // the loss-based bound, which would otherwise halve the target on every outage.
  std::optional<base::Instant> last_feedback_;
  std::optional<base::Instant> outage_until_;  // send time of the first packet through after an outage
  void check_delay(base::Instant now, std::int64_t newest_arrival_us);
  bool have_feedback_ = false;
  double target_bps_;
  GccFigures figures_;
};

}  // namespace rtc::congestion
