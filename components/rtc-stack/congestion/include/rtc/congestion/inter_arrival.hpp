// Groups packets into send bursts and yields, for each completed group, the send-time and
// arrival-time differences to the previous group (draft-ietf-rmcat-gcc-02 section 5.2).
#pragma once

#include <cstdint>
#include <optional>

#include "rtc/congestion/feedback_adapter.hpp"

namespace rtc::congestion {

struct GroupDelta {
  double send_delta_ms = 0;
  double arrival_delta_ms = 0;
  double arrival_time_ms = 0;  // the completed group's last arrival, receiver clock
  std::size_t size = 0;        // bytes of the completed group
};

class InterArrival {
 public:
  // Packets sent within this span of a group's first packet belong to that group.
  static constexpr std::int64_t kGroupSpanUs = 5000;

  // add() takes received packets in send order; returns a delta when this packet closed a group.
  std::optional<GroupDelta> add(const PacketResult& packet);

 private:
  struct Group {
    std::int64_t first_send_us = 0;
    std::int64_t last_send_us = 0;
    std::int64_t first_arrival_us = 0;
    std::int64_t last_arrival_us = 0;
    std::size_t size = 0;
  };
  bool belongs_to_current(std::int64_t send_us, std::int64_t arrival_us) const;

  std::optional<Group> current_;
  std::optional<Group> previous_;
};

}  // namespace rtc::congestion
