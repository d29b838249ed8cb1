#include "rtc/congestion/aimd_rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace rtc::congestion {
namespace {

constexpr double kCapacityAlpha = 0.05;
constexpr auto kMinReductionInterval = std::chrono::milliseconds(10);
constexpr auto kMaxReductionInterval = std::chrono::milliseconds(200);
constexpr auto kMaxStep = std::chrono::seconds(1);
// An estimate never runs more than this far ahead of what the receiver confirms arriving.
constexpr double kAckedHeadroom = 1.5;
constexpr double kAckedSlackBps = 10'000;
// Draining a standing queue on a decrease: what stays queued, how fast the rest goes, how deep.
constexpr auto kDrainSlack = std::chrono::milliseconds(30);
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr double kMinDrainShare = 0.5;

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

AimdRateControl::AimdRateControl(double initial_bps, double min_bps, double max_bps, AimdConfig config)
    : config_(config),
      min_bps_(min_bps),
      max_bps_(max_bps),
      current_bps_(std::clamp(initial_bps, min_bps, max_bps)),
      effective_bps_(current_bps_) {}

void AimdRateControl::update_capacity(double sample_bps) {
  if (!capacity_bps_) {
    capacity_bps_ = sample_bps;
  } else {
    capacity_bps_ = (1 - kCapacityAlpha) * *capacity_bps_ + kCapacityAlpha * sample_bps;
  }
  // The variance is kept in kbit/s units, normalised by the mean, as the GCC draft's filter does.
  const double norm_kbps = std::max(*capacity_bps_ / 1000, 1.0);
  const double error_kbps = (*capacity_bps_ - sample_bps) / 1000;
  capacity_variance_ =
      (1 - kCapacityAlpha) * capacity_variance_ + kCapacityAlpha * error_kbps * error_kbps / norm_kbps;
  // Bounds keep the band around the capacity from collapsing or growing without limit.
  capacity_variance_ = std::clamp(capacity_variance_, 0.4, 2.5);
}

double AimdRateControl::deviation_bps() const {
  return 3000 * std::sqrt(capacity_variance_ * *capacity_bps_ / 1000);  // three standard deviations
}

// With a known link capacity the rate grows additively towards it, else multiplicatively. The
// capacity is forgotten when the path carries clearly more (it grew), clearly less at an overuse (it
// shrank), or when a decrease is taken back.
bool AimdRateControl::near_capacity() const { return capacity_bps_.has_value(); }

void AimdRateControl::note_carried(double sample_bps, base::Instant now) {
  if (!carried_bps_ || sample_bps >= *carried_bps_ || now - carried_at_ >= kRecoveryMemory) {
    carried_bps_ = sample_bps;
    carried_at_ = now;
  }
}

std::optional<double> AimdRateControl::recovering_to(base::Instant now) const {
  if (now < no_climb_back_until_) return std::nullopt;
  if (near_capacity() || !carried_bps_ || current_bps_ >= *carried_bps_) return std::nullopt;
  return carried_bps_;
}

void AimdRateControl::undo_decrease(double bps, base::Instant no_climb_back_until) {
  current_bps_ = std::clamp(std::max(current_bps_, bps), min_bps_, max_bps_);
  effective_bps_ = current_bps_;
  draining_ = false;
  capacity_bps_.reset();
  climbing_back_ = false;
  no_climb_back_until_ = no_climb_back_until;
}

double AimdRateControl::update(BandwidthUsage usage, std::optional<double> acknowledged_bps, base::Instant now,
                               base::Duration rtt, base::Duration standing_queue) {
  const base::Duration step = last_update_ ? std::min<base::Duration>(now - *last_update_, kMaxStep) : base::Duration{};
  last_update_ = now;

  if (capacity_bps_ && acknowledged_bps && *acknowledged_bps > *capacity_bps_ + deviation_bps()) {
    capacity_bps_.reset();  // the link grew
  }
  // What the path carried: confirmed by the receiver, and no more than the estimate let through (a
  // burst the pacer sent faster is no rate of the path's).
  if (acknowledged_bps) note_carried(std::min(*acknowledged_bps, current_bps_), now);

  switch (usage) {
    case BandwidthUsage::Overusing: state_ = State::Decrease; break;
    case BandwidthUsage::Underusing: state_ = State::Hold; break;
    case BandwidthUsage::Normal:
      if (state_ != State::Increase) state_ = State::Increase;
      break;
  }

  switch (state_) {
    case State::Hold: break;
    case State::Increase: {
      double next = current_bps_;
      const std::optional<double> back_to = recovering_to(now);
      climbing_back_ = back_to.has_value();
      if (near_capacity()) {
        const double response_s = seconds(rtt) + 0.1;
        next += std::max(1000.0, config_.packet_bits / response_s) * seconds(step);
      } else if (back_to) {
        next = std::min(*back_to, next * std::pow(kRecoveryPerSecond, seconds(step)));
      } else {
        next *= std::pow(1 + config_.multiplicative_per_second, seconds(step));
      }
      if (acknowledged_bps) next = std::min(next, kAckedHeadroom * *acknowledged_bps + kAckedSlackBps);
      current_bps_ = std::max(current_bps_, next);  // the acknowledged cap never lowers the rate here
      break;
    }
    case State::Decrease: {
      const base::Duration interval = std::clamp<base::Duration>(rtt, kMinReductionInterval, kMaxReductionInterval);
      if (acknowledged_bps && (!last_decrease_ || now - *last_decrease_ >= interval)) {
        if (capacity_bps_ && *acknowledged_bps < *capacity_bps_ - deviation_bps()) capacity_bps_.reset();  // it shrank
        if (climbing_back_) {
          // The climb back met a queue: the path carries no more than this now.
          carried_bps_ = *acknowledged_bps;
          carried_at_ = now;
          climbing_back_ = false;
        }
        update_capacity(*acknowledged_bps);
        current_bps_ = std::min(current_bps_, config_.beta * *acknowledged_bps);
        draining_ = standing_queue > kDrainSlack;
        last_decrease_ = now;
      }
      state_ = State::Hold;
      break;
    }
  }
  current_bps_ = std::clamp(current_bps_, min_bps_, max_bps_);
  // A drain that a decrease began lasts while the queue does: this share of the acknowledged rate
  // empties what is queued in about kDrainTime.
  if (draining_ && standing_queue <= kDrainSlack) draining_ = false;
  if (draining_ && acknowledged_bps) {
    const double queued_s = seconds(standing_queue - kDrainSlack);
    drain_bps_ = std::max(kMinDrainShare, 1 - queued_s / seconds(kDrainTime)) * *acknowledged_bps;
  }
  effective_bps_ = draining_ ? std::clamp(std::min(current_bps_, drain_bps_), min_bps_, max_bps_) : current_bps_;
  return effective_bps_;
}

}  // namespace rtc::congestion
