/*
 * Decides for each packet whether an emulated link loses it or how long it delays it, and holds
 * delayed packets until they are due. LinkEmulator keeps the random state and the token level
 * between calls, so its results depend on the order of packets. DeliveryQueue keeps a heap ordered
 * by due time and records its progress in the shared EmulationCounters, from which figures()
 * builds a snapshot.
 */
#include "link_emulation.hpp"

#include <algorithm>
#include <limits>

namespace transport {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// Tests against the remaining room before adding, because the sum itself would wrap around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }

void raise_to(std::atomic<std::uint32_t>& high, std::uint64_t value) {
  const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
  auto seen = high.load();
  // A failed exchange reloads `seen`, so the loop ends as soon as the stored maximum is at least
  // `v`, whichever thread put it there.
  while (seen < v && !high.compare_exchange_weak(seen, v)) {
  }
}

}  // namespace

// A zero seed becomes 1 because xorshift would stay at zero forever. The bucket starts full: at
// 1000 kbps it holds 300000 bits, enough for 31 packets in a burst.
LinkEmulator::LinkEmulator(LinkEmulationSettings settings, std::uint64_t seed)
    : settings_(settings),
      state_(seed == 0 ? 1 : seed),
      level_bits_(settings.rate_kbps == 0 ? kUnlimited : std::uint64_t{settings.rate_kbps} * 1000 * kBucketMs / 1000) {}

std::uint32_t LinkEmulator::draw() {
  std::uint64_t x = state_;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state_ = x;
  return static_cast<std::uint32_t>(((x * 0x2545F4914F6CDD1Dull) >> 32) % 100);
}

std::optional<std::uint64_t> LinkEmulator::admit(std::uint64_t now_ms) {
  // The generator advances only for a loss strictly between 0 and 100 without drop_all. At 25
  // percent, draws 0 to 24 drop the packet.
  const bool drop = settings_.drop_all || settings_.loss_percent >= 100 ||
                    (settings_.loss_percent > 0 && draw() < settings_.loss_percent);
  if (drop) {
    ++dropped_;
    return std::nullopt;
  }
  ++passed_;
  std::uint64_t delay = settings_.delay_ms;
  if (settings_.rate_kbps > 0) {
    const std::uint64_t rate = std::uint64_t{settings_.rate_kbps} * 1000;  // bits per second
    // The first packet, or a clock that has not moved forward, earns no tokens. A dropped packet
    // returned earlier, so it neither costs tokens nor moves this reference time.
    const std::uint64_t elapsed = last_packet_ms_ && now_ms > *last_packet_ms_ ? now_ms - *last_packet_ms_ : 0;
    const std::uint64_t capacity = rate * kBucketMs / 1000;
    const std::uint64_t tokens = std::min(saturating_add(level_bits_, elapsed * rate / 1000), capacity);
    if (tokens < kEmulatedPacketBits) {
      const std::uint64_t deficit = kEmulatedPacketBits - tokens;
      // The wait is rounded up to whole milliseconds. With no tokens at 1000 kbps, 9600 missing
      // bits need 9.6 ms and give 10.
      delay = saturating_add(delay, (deficit * 1000 + rate - 1) / rate);
      level_bits_ = 0;
    } else {
      level_bits_ = tokens - kEmulatedPacketBits;
    }
  }
  last_packet_ms_ = now_ms;
  return delay;
}

node::LinkEmulationFigures EmulationCounters::figures() const {
  node::LinkEmulationFigures f;
  f.accepted = accepted.load();
  f.delivered = delivered.load();
  // The counters are loaded one by one while others may change them, so `delivered` can be ahead
  // of `accepted`; that counts as no backlog instead of wrapping.
  const std::uint64_t backlog = f.accepted > f.delivered ? f.accepted - f.delivered : 0;
  f.backlog = static_cast<std::uint32_t>(std::min<std::uint64_t>(backlog, std::numeric_limits<std::uint32_t>::max()));
  f.dropped = dropped.load();
  f.channel_capacity = kEmulationChannelCapacity;
  f.max_backlog = max_backlog.load();
  f.pending_limit = kEmulationPendingLimit;
  f.max_pending = max_pending.load();
  return f;
}

bool DeliveryQueue::accept(EmulatedPacket packet) {
  // Counted before the limit check, so a refused packet appears in both `accepted` and `dropped`.
  const std::uint64_t accepted = ++counters_.accepted;
  const std::uint64_t delivered = counters_.delivered.load();
  raise_to(counters_.max_backlog, accepted > delivered ? accepted - delivered : 0);
  if (heap_.size() >= kEmulationPendingLimit) {
    ++counters_.dropped;
    return false;
  }
  const base::Instant due = packet.due;
  heap_.push(Entry{due, next_arrival_++, std::move(packet)});
  raise_to(counters_.max_pending, heap_.size());
  return true;
}

std::optional<base::Instant> DeliveryQueue::next_due() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().due;
}

std::optional<EmulatedPacket> DeliveryQueue::pop_due(base::Instant now) {
  if (heap_.empty() || heap_.top().due > now) return std::nullopt;
  return pop_any();
}

std::optional<EmulatedPacket> DeliveryQueue::pop_any() {
  if (heap_.empty()) return std::nullopt;
  // priority_queue::top() is const; the entry is moved out just before it is popped.
  EmulatedPacket packet = std::move(const_cast<Entry&>(heap_.top()).packet);
  // The heap compares the entry's own `due` and `arrival`, which moving the packet out left
  // intact.
  heap_.pop();
  return packet;
}

}  // namespace transport
