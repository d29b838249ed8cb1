// A sans-IO emulated network link for tests and benchmarks: one direction, with propagation delay,
// jitter, seeded random loss, an optional bottleneck rate with a bounded queue, and reordering
// through jitter. Nothing sleeps or reads a clock: the caller passes `now` and polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace netsim {

struct LinkConfig {
  std::chrono::microseconds delay{0};     // fixed one-way propagation delay
  std::chrono::microseconds jitter{0};    // extra uniform delay in [0, jitter]; may reorder packets
  double loss = 0.0;                      // probability in [0, 1] that a packet is dropped
  std::uint64_t rate_bps = 0;             // bottleneck rate; 0 means unlimited
  std::size_t queue_bytes = 256 * 1024;   // bottleneck queue; packets beyond it are dropped (tail drop)
  std::uint64_t seed = 42;
};

struct Delivery {
  base::Bytes data;
  std::uint64_t tag = 0;     // the caller's label, passed through unchanged (for example a port pair)
  base::Instant sent_at{};
  base::Instant arrives_at{};
};

struct LinkStats {
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;          // random loss
  std::uint64_t queue_dropped = 0; // bottleneck queue overflow
};

class Link {
 public:
  explicit Link(LinkConfig config = {});

  // send() offers a packet to the link at `now`.
  void send(base::Instant now, base::Bytes data, std::uint64_t tag = 0);

  // poll() returns the next packet whose arrival time is <= now, in arrival order.
  std::optional<Delivery> poll(base::Instant now);

  // next_arrival() is the earliest pending arrival, if any.
  std::optional<base::Instant> next_arrival() const;

  // set_config() changes the link from now on (packets already in flight keep their timing).
  void set_config(const LinkConfig& config);
  const LinkConfig& config() const { return config_; }
  const LinkStats& stats() const { return stats_; }
  std::size_t in_flight() const { return flight_.size(); }

 private:
  LinkConfig config_;
  std::mt19937_64 rng_;
  base::Instant bottleneck_free_{};  // when the bottleneck finishes serialising what it holds
  std::vector<Delivery> flight_;     // kept sorted by arrives_at (stable for equal times)
  LinkStats stats_;
};

}  // namespace netsim
