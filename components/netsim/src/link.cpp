/*
 * Settles a packet's whole fate when it is sent: send() applies the drop rules in a fixed order,
 * works out the arrival time and files the packet in a list sorted by that time. poll() and
 * next_arrival() then need only the front of the list. Every packet counted as sent ends in
 * exactly one drop counter, in the delivered count, or is still in flight.
 */
#include "netsim/link.hpp"

#include <algorithm>

namespace netsim {

Link::Link(LinkConfig config) : config_(config), rng_(config.seed) {}

void Link::set_config(const LinkConfig& config) {
  // Compared before the assignment overwrites the old seed. With an unchanged seed the generator
  // runs on, so a new delay or loss does not replay the same random sequence.
  const bool reseed = config.seed != config_.seed;
  config_ = config;
  if (reseed) rng_.seed(config.seed);
}

void Link::send(base::Instant now, base::Bytes data, std::uint64_t tag) {
  ++stats_.sent;
  if (config_.drop && config_.drop(data)) {
    ++stats_.chosen_dropped;
    return;
  }
  for (const Outage& o : config_.outages) {
    if (now >= o.from && now < o.until) {
      ++stats_.outage_dropped;
      return;
    }
  }
  for (const SizeLimit& l : config_.size_limits) {
    if (now >= l.from && now < l.until && data.size() > l.max_bytes) {
      ++stats_.size_dropped;
      return;
    }
  }
  if (config_.loss > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < config_.loss) {
    ++stats_.lost;
    return;
  }
  base::Instant leaves = now;
  if (config_.rate_bps > 0) {
    base::Instant start = std::max(now, bottleneck_free_);
    // Bytes still ahead of this packet in the bottleneck queue.
    auto backlog = std::chrono::duration<double>(start - now).count() * static_cast<double>(config_.rate_bps) / 8.0;
    // The backlog is the bottleneck's remaining busy time turned into bytes: 100 ms at 8000 bit/s
    // is 100 bytes. A packet that fills the queue exactly is accepted.
    if (backlog + static_cast<double>(data.size()) > static_cast<double>(config_.queue_bytes)) {
      ++stats_.queue_dropped;
      return;
    }
    auto serialise = std::chrono::duration<double>(static_cast<double>(data.size()) * 8.0 /
                                                   static_cast<double>(config_.rate_bps));
    bottleneck_free_ = start + std::chrono::duration_cast<base::Duration>(serialise);
    leaves = bottleneck_free_;
  }
  auto extra = std::chrono::microseconds(0);
  if (config_.jitter.count() > 0) {
    extra = std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, config_.jitter.count())(rng_));
  }
  Delivery d{std::move(data), tag, now, leaves + config_.delay + extra};
  if (config_.keep_order) d.arrives_at = std::max(d.arrives_at, last_arrival_);
  last_arrival_ = d.arrives_at;
  // upper_bound puts a packet behind those with the same arrival time. keep_order relies on this,
  // since it raises an early arrival to equal the previous one.
  auto pos = std::upper_bound(flight_.begin(), flight_.end(), d.arrives_at,
                              [](base::Instant t, const Delivery& x) { return t < x.arrives_at; });
  flight_.insert(pos, std::move(d));
}

std::optional<Delivery> Link::poll(base::Instant now) {
  if (flight_.empty() || flight_.front().arrives_at > now) return std::nullopt;
  Delivery d = std::move(flight_.front());
  flight_.erase(flight_.begin());
  ++stats_.delivered;
  return d;
}

std::optional<base::Instant> Link::next_arrival() const {
  if (flight_.empty()) return std::nullopt;
  return flight_.front().arrives_at;
}

}  // namespace netsim
