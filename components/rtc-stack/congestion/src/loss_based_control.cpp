#include "rtc/congestion/loss_based_control.hpp"

#include <algorithm>

namespace rtc::congestion {

void LossBasedControl::add(std::uint64_t packets, std::uint64_t lost) {
  packets_ += packets;
  lost_ += lost;
}

void LossBasedControl::found(std::uint64_t packets) { lost_ -= std::min(lost_, packets); }

void LossBasedControl::update(base::Instant now, double current_target_bps) {
  if (!interval_start_) interval_start_ = now;
  if (now - *interval_start_ < config_.interval || packets_ < config_.min_packets) return;
  loss_fraction_ = static_cast<double>(lost_) / static_cast<double>(packets_);
  const double from = std::min(bound_bps_, current_target_bps);
  if (loss_fraction_ > config_.high_loss) {
    bound_bps_ = from * (1 - 0.5 * loss_fraction_);
  } else if (loss_fraction_ < config_.low_loss) {
    // +1 kbit/s so that a bound near zero can still climb.
    bound_bps_ = std::max(bound_bps_, from * config_.increase + 1000);
  }
  packets_ = 0;
  lost_ = 0;
  interval_start_ = now;
}

}  // namespace rtc::congestion
