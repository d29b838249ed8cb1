// The delay-based rate controller (draft-ietf-rmcat-gcc-02 section 5.5): multiplicative increase
// far from the known link capacity, additive increase near it, and a decrease to beta times the
// acknowledged rate on overuse.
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

  // update() applies the detector's verdict at `now`, given the acknowledged rate (if measured)
  // and the round-trip time; returns the new delay-based estimate.
  double update(BandwidthUsage usage, std::optional<double> acknowledged_bps, base::Instant now, base::Duration rtt);
  double estimate_bps() const { return current_bps_; }

 private:
  enum class State { Hold, Increase, Decrease };
  void update_capacity(double sample_bps);
  bool near_capacity() const;

  AimdConfig config_;
  double min_bps_;
  double max_bps_;
  double current_bps_;
  State state_ = State::Increase;
  std::optional<base::Instant> last_update_;
  std::optional<base::Instant> last_decrease_;
  // Link capacity: a running mean of the acknowledged rate at each overuse and its normalised
  // variance; cleared when the acknowledged rate leaves it far behind.
  std::optional<double> capacity_bps_;
  double capacity_variance_ = 0.4;
};

}  // namespace rtc::congestion
