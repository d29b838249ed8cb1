// Link emulation on the host's video path: seeded random loss, a token-bucket rate limit with a fixed
// cost per packet, an extra delay, and the pending set that releases delayed packets in due order.
//
// Sans-IO: times are passed in. LinkEmulator is used under the "netem" lock by send_video;
// DeliveryQueue belongs to the emulation task alone; EmulationCounters are atomics read by stats.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "base/clock.hpp"
#include "session_runtime/transport_records.hpp"
#include "rtc/rtp/packet.hpp"
#include "transport_webrtc/transport_config.hpp"

namespace transport {

inline constexpr std::size_t kEmulationChannelCapacity = 300;
inline constexpr std::size_t kEmulationPendingLimit = 4096;
inline constexpr std::uint64_t kEmulatedPacketBits = 9600;  // every packet costs 1200 bytes
inline constexpr std::uint64_t kBucketMs = 300;             // the bucket holds 300 ms of the rate

class LinkEmulator {
 public:
  LinkEmulator(LinkEmulationSettings settings, std::uint64_t seed);

  // admit() decides one packet at `now_ms` (a monotonic millisecond clock): nothing when it is
  // dropped, else the extra delay in milliseconds.
  std::optional<std::uint64_t> admit(std::uint64_t now_ms);

  // draw() is one xorshift64* step reduced to 0..99.
  std::uint32_t draw();

  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t passed() const { return passed_; }

 private:
  LinkEmulationSettings settings_;
  std::uint64_t state_;
  std::optional<std::uint64_t> last_packet_ms_;
  std::uint64_t level_bits_;  // unused without a rate
  std::uint64_t dropped_ = 0;
  std::uint64_t passed_ = 0;
};

// The delivery figures shared by send_video, the emulation task and stats.
struct EmulationCounters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint32_t> max_backlog{0};
  std::atomic<std::uint32_t> max_pending{0};

  node::LinkEmulationFigures figures() const;
};

// One emulated packet on its way: the RTP packet without the frame-id extension, which the writer adds.
struct EmulatedPacket {
  rtc::rtp::Packet packet;
  std::uint64_t frame_id = 0;
  base::Instant due{};
};

class DeliveryQueue {
 public:
  explicit DeliveryQueue(EmulationCounters& counters) : counters_(counters) {}

  // accept() takes one packet from the hand-off channel; false when 4096 are already pending (the
  // packet is dropped and counted).
  bool accept(EmulatedPacket packet);
  std::optional<base::Instant> next_due() const;
  // pop_due() takes the earliest packet due at `now` (equal due times in arrival order).
  std::optional<EmulatedPacket> pop_due(base::Instant now);
  // pop_any() takes the earliest packet whatever its due time (when the channel closed).
  std::optional<EmulatedPacket> pop_any();
  std::size_t pending() const { return heap_.size(); }

 private:
  struct Entry {
    base::Instant due;
    std::uint64_t arrival = 0;
    EmulatedPacket packet;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.arrival > b.arrival;
    }
  };
  EmulationCounters& counters_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::uint64_t next_arrival_ = 0;
};

}  // namespace transport
