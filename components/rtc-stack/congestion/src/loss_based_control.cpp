#include "rtc/congestion/loss_based_control.hpp"

#include <algorithm>

namespace rtc::congestion {

void LossBasedControl::add(std::uint64_t packets, std::uint64_t lost) {
  packets_ += packets;
  lost_ += lost;
}

void LossBasedControl::found(std::uint64_t packets) { lost_ -= std::min(lost_, packets); }

void LossBasedControl::update(base::Instant now, double current_target_bps, std::optional<double> delivered_bps) {
  if (!interval_start_) interval_start_ = now;
  if (now - *interval_start_ < config_.interval || packets_ < config_.min_packets) return;
  loss_fraction_ = static_cast<double>(lost_) / static_cast<double>(packets_);
  if (recover_to_ && now - episode_start_ >= kRecoveryMemory) recover_to_.reset();
  const double from = std::min(bound_bps_, current_target_bps);
  if (loss_fraction_ > config_.high_loss) {
    if (rose_) {
      // The climb back met loss again: the path carries no more than this now (what got through,
      // if a burst above the bound did).
      recover_to_ = std::min(*recover_to_, std::max(from, delivered_bps.value_or(0)));
    } else if (!recover_to_) {
      recover_to_ = bound_bps_;
      episode_start_ = now;
    }
    rose_ = false;
    bound_bps_ = std::max(min_bps_, from * (1 - 0.5 * loss_fraction_));
  } else if (loss_fraction_ < config_.low_loss) {
    // +1 kbit/s so that a bound near zero can still climb.
    double next = from * config_.increase + 1000;
    rose_ = recover_to_ && from < *recover_to_;
    if (rose_) next = std::max(next, std::min(*recover_to_, from * kRecoveryRise));
    if (recover_to_ && next >= *recover_to_) {
      recover_to_.reset();
      rose_ = false;
    }
    bound_bps_ = std::max(bound_bps_, next);
  } else {
    rose_ = false;
  }
  packets_ = 0;
  lost_ = 0;
  interval_start_ = now;
}

}  // namespace rtc::congestion
