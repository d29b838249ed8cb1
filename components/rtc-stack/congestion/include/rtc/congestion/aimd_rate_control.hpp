// The delay-based rate controller (draft-ietf-rmcat-gcc-02 section 5.5): multiplicative increase
// far from the known link capacity, additive increase near it, and a decrease to beta times the
// acknowledged rate on overuse, deep enough to drain the queue that was built.
//
// After a fault that ends (a cap lifted, a link that carried little for a while), the rate climbs
// back fast to what the path carried before: while no capacity is known (the path has shown it
// carries clearly more than the one learnt during the fault) and the estimate lies below the highest
// rate the receiver confirmed within the last kRecoveryMemory, the increase is kRecoveryPerSecond
// instead of 8 % a second, up to that rate. An overuse on the way shows the path carries less now:
// the rate it came at becomes the highest one.
#pragma once

#include <optional>

#include "base/clock.hpp"
#include "rtc/congestion/bandwidth_usage.hpp"

namespace rtc::congestion {

struct AimdConfig {
  double beta = 0.9;
  double multiplicative_per_second = 0.08;
  double packet_bits = 1200 * 8;  // one packet per response time near capacity
};

class AimdRateControl {
 public:
  AimdRateControl(double initial_bps, double min_bps, double max_bps, AimdConfig config = {});

  // update() applies the detector's verdict at `now`, given the acknowledged rate (if measured),
  // the round-trip time and the standing queue this sender built up; returns the new delay-based
  // estimate. A decrease goes to beta times the acknowledged rate; when a standing queue beyond a
  // small allowance is left (the start-up overshoot and a capacity drop leave one), the estimate is
  // held lower, to no less than half the acknowledged rate, until the queue has drained (each
  // update sets the share that would empty it in about half a second).
  double update(BandwidthUsage usage, std::optional<double> acknowledged_bps, base::Instant now, base::Duration rtt,
                base::Duration standing_queue = {});
  double estimate_bps() const { return effective_bps_; }
  // rate_without_drain_bps() is the estimate without the dip of a drain under way.
  double rate_without_drain_bps() const { return current_bps_; }
  // last_decrease() is when the estimate last went down on overuse.
  std::optional<base::Instant> last_decrease() const { return last_decrease_; }
  // draining() says whether a standing queue is being drained.
  bool draining() const { return draining_; }
  // undo_decrease() takes back decreases that were no answer to a queue of this sender's (the delay
  // did not come down with the rate): the estimate returns to at least `bps`, and the link capacity
  // learnt from them is forgotten; until `no_climb_back_until` (while the delay alone lowers it no
  // more) no fast climb back begins.
  void undo_decrease(double bps, base::Instant no_climb_back_until);

  static constexpr double kRecoveryPerSecond = 4.0;
  static constexpr base::Duration kRecoveryMemory = std::chrono::seconds(60);
  // recovering_to() is the rate a fast climb back at `now` goes up to, if the estimate lies below it.
  std::optional<double> recovering_to(base::Instant now) const;

 private:
  enum class State { Hold, Increase, Decrease };
  void note_carried(double sample_bps, base::Instant now);
  void update_capacity(double sample_bps);
  double deviation_bps() const;
  bool near_capacity() const;

  AimdConfig config_;
  double min_bps_;
  double max_bps_;
  double current_bps_;
  double effective_bps_;  // current_bps_, or lower while a drain lasts
  bool draining_ = false;  // a decrease left a standing queue that is being drained
  double drain_bps_ = 0;
  State state_ = State::Increase;
  std::optional<base::Instant> last_update_;
  std::optional<base::Instant> last_decrease_;
  // Link capacity: a running mean of the acknowledged rate at each overuse and its normalised
  // variance; cleared when the acknowledged rate leaves it far behind.
  std::optional<double> capacity_bps_;
  double capacity_variance_ = 0.4;
  // The highest rate both estimated and confirmed lately, and when it was last reached.
  std::optional<double> carried_bps_;
  base::Instant carried_at_{};
  bool climbing_back_ = false;  // the last increase was the fast climb back
  base::Instant no_climb_back_until_{};
};

}  // namespace rtc::congestion
