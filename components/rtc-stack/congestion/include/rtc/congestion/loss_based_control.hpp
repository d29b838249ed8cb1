// The loss-based bound (draft-ietf-rmcat-gcc-02 section 6): over each interval of feedback, loss
// above 10 % lowers the bound by half the loss, loss below 2 % raises it by 8 %, and loss in
// between holds it. The bound never falls below the estimator's floor.
//
// A loss episode (a link that drops nearly everything for a while: a path MTU black hole, a cap that
// overflows its queue) halves the bound interval after interval, and 8 % a second would take half a
// minute to climb back. So the bound remembers where it stood before the episode began, and once
// the loss is over climbs back to that rate fast (kRecoveryRise a clean interval). A rise that meets
// loss again shows the path no longer carries that rate: the memory comes down to the rate the loss
// came back at (the bound, or what the receiver confirmed in that interval if more got through: a
// key frame and its resends sent above the bound). The memory lapses kRecoveryMemory after the
// episode began.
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
  static constexpr double kRecoveryRise = 4.0;
  static constexpr base::Duration kRecoveryMemory = std::chrono::seconds(60);

  LossBasedControl(double initial_bps, double min_bps = 0, LossConfig config = {})
      : config_(config), min_bps_(min_bps), bound_bps_(std::max(initial_bps, min_bps)) {}

  // add() counts feedback results; update() closes an interval when it is due and moves the bound
  // from the lower of itself and the current target; `delivered_bps` is the rate the receiver
  // confirmed lately, if known.
  void add(std::uint64_t packets, std::uint64_t lost);
  // found() takes back losses that turned out to be late arrivals (as far as the open interval
  // still counts them).
  void found(std::uint64_t packets);
  // raise_to() lifts the bound to at least `bps` (when a decrease it followed is taken back).
  void raise_to(double bps) { bound_bps_ = std::max(bound_bps_, bps); }
  void update(base::Instant now, double current_target_bps, std::optional<double> delivered_bps = std::nullopt);

  double bound_bps() const { return bound_bps_; }
  // loss_fraction() is the loss of the last closed interval.
  double loss_fraction() const { return loss_fraction_; }
  // recovering_to() is the rate the bound climbs back to after a loss episode, if any.
  std::optional<double> recovering_to() const { return recover_to_; }

 private:
  LossConfig config_;
  double min_bps_;
  double bound_bps_;
  double loss_fraction_ = 0;
  std::uint64_t packets_ = 0;
  std::uint64_t lost_ = 0;
  std::optional<base::Instant> interval_start_;
  // The bound before the loss episode, and when that episode began.
  std::optional<double> recover_to_;
  base::Instant episode_start_{};
  bool rose_ = false;  // the last closed interval climbed back towards recover_to_
};

}  // namespace rtc::congestion
