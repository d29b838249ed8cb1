// The loss-based bound (draft-ietf-rmcat-gcc-02 section 6): over each interval of feedback, loss
// above 10 % lowers the bound by half the loss, loss below 2 % raises it by 8 %, and loss in
// between holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"

namespace rtc::congestion {

struct LossConfig {
  double low_loss = 0.02;
  double high_loss = 0.10;
  double increase = 1.08;
  base::Duration interval = std::chrono::seconds(1);
  std::uint64_t min_packets = 20;  // fewer packets in an interval give no verdict
};

class LossBasedControl {
 public:
  LossBasedControl(double initial_bps, LossConfig config = {}) : config_(config), bound_bps_(initial_bps) {}

  // add() counts feedback results; update() closes an interval when it is due and moves the bound
  // from the lower of itself and the current target.
  void add(std::uint64_t packets, std::uint64_t lost);
  // found() takes back losses that turned out to be late arrivals (as far as the open interval
  // still counts them).
  void found(std::uint64_t packets);
  // raise_to() lifts the bound to at least `bps` (when a decrease it followed is taken back).
  void raise_to(double bps) { bound_bps_ = std::max(bound_bps_, bps); }
  void update(base::Instant now, double current_target_bps);

  double bound_bps() const { return bound_bps_; }
  // loss_fraction() is the loss of the last closed interval.
  double loss_fraction() const { return loss_fraction_; }

 private:
  LossConfig config_;
  double bound_bps_;
  double loss_fraction_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t lost_ = 0;
  std::optional<base::Instant> interval_start_;
};

}  // namespace rtc::congestion
