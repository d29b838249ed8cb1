#include "rtc/congestion/inter_arrival.hpp"

#include <chrono>

namespace rtc::congestion {
namespace {

std::int64_t us_of(base::Instant t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A packet that arrives within this span of the group's last one, and ahead of the time its send
// spacing predicts, came in a burst (e.g. after a radio or queue stall) and joins the group.
constexpr std::int64_t kBurstSpanUs = 5000;

}  // namespace

bool InterArrival::belongs_to_current(std::int64_t send_us, std::int64_t arrival_us) const {
  if (send_us - current_->first_send_us <= kGroupSpanUs) return true;
  const std::int64_t arrival_delta = arrival_us - current_->last_arrival_us;
  const std::int64_t send_delta = send_us - current_->last_send_us;
  return arrival_delta < kBurstSpanUs && arrival_delta - send_delta < 0;
}

std::optional<GroupDelta> InterArrival::add(const PacketResult& packet) {
  if (!packet.arrival_us) return std::nullopt;
  const std::int64_t send_us = us_of(packet.send_time);
  const std::int64_t arrival_us = *packet.arrival_us;
  if (!current_) {
    current_ = Group{send_us, send_us, arrival_us, arrival_us, packet.size};
    return std::nullopt;
  }
  if (send_us < current_->first_send_us) return std::nullopt;  // reordered from an older group
  if (belongs_to_current(send_us, arrival_us)) {
    current_->last_send_us = std::max(current_->last_send_us, send_us);
    current_->last_arrival_us = std::max(current_->last_arrival_us, arrival_us);
    current_->size += packet.size;
    return std::nullopt;
  }
  std::optional<GroupDelta> delta;
  if (previous_) {
    delta = GroupDelta{static_cast<double>(current_->last_send_us - previous_->last_send_us) / 1000.0,
                       static_cast<double>(current_->last_arrival_us - previous_->last_arrival_us) / 1000.0,
                       static_cast<double>(current_->last_arrival_us) / 1000.0, current_->size};
  }
  previous_ = current_;
  current_ = Group{send_us, send_us, arrival_us, arrival_us, packet.size};
  return delta;
}

}  // namespace rtc::congestion
