// A sans-IO emulated network link for tests and benchmarks: one direction, with propagation delay,
// jitter (reordering or not), seeded random loss, an optional bottleneck rate with a bounded queue,
// outages, and times in which only small packets pass. Nothing sleeps or reads a clock: the caller
// passes `now` and polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace netsim {

// A time in which the link carries nothing: every packet sent in [from, until) is lost.
struct Outage {
  base::Instant from{};
  base::Instant until{};
};

// A time in which the path drops every packet larger than `max_bytes` and carries the smaller ones
// as usual: a path MTU black hole, as a broken tunnel or VPN makes (its "too big" notices never
// reach the sender).
struct SizeLimit {
  base::Instant from{};
  base::Instant until{};
  std::size_t max_bytes = 0;
};

struct LinkConfig {
  std::chrono::microseconds delay{0};     // fixed one-way propagation delay
  std::chrono::microseconds jitter{0};    // extra uniform delay in [0, jitter]; may reorder packets
  bool keep_order = false;                // jitter never lets a packet overtake one sent before it
  double loss = 0.0;                      // probability in [0, 1] that a packet is dropped
  std::uint64_t rate_bps = 0;             // bottleneck rate; 0 means unlimited
  std::size_t queue_bytes = 256 * 1024;   // bottleneck queue; packets beyond it are dropped (tail drop)
  std::vector<Outage> outages;
  std::vector<SizeLimit> size_limits;
  std::uint64_t seed = 42;
  // A packet for which `drop` returns true is lost, before any other rule applies: a test's way to
  // lose chosen packets (a frame's tenth, say) rather than whatever an instant carries. It sees
  // every packet offered, in order, on the sending thread.
  std::function<bool(base::ByteView)> drop;

  // queue_for() is the queue that holds `time` of traffic at `rate_bps` (a bottleneck whose queue
  // adds at most that much delay).
  static std::size_t queue_for(std::uint64_t rate_bps, std::chrono::microseconds time) {
    return static_cast<std::size_t>(rate_bps * static_cast<std::uint64_t>(time.count()) / 8'000'000);
  }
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
  std::uint64_t outage_dropped = 0;
  std::uint64_t size_dropped = 0;  // larger than a size limit in force
  std::uint64_t queue_dropped = 0; // bottleneck queue overflow
  std::uint64_t chosen_dropped = 0;  // lost to LinkConfig::drop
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
  base::Instant last_arrival_{};     // of the packet sent last (for keep_order)
  std::vector<Delivery> flight_;     // kept sorted by arrives_at (stable for equal times)
  LinkStats stats_;
};

}  // namespace netsim
