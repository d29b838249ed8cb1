#include "picture_age.hpp"

#include <algorithm>

namespace engine {

std::uint64_t PictureAge::on_presented(std::uint32_t rtp_timestamp, std::uint64_t recv_ns, std::uint64_t present_ns) {
  // The signed distance from the last timestamp carries the wraps, forwards and backwards.
  extended_ = last_rtp_ ? extended_ + static_cast<std::int32_t>(rtp_timestamp - *last_rtp_)
                        : static_cast<std::int64_t>(rtp_timestamp);
  last_rtp_ = rtp_timestamp;
  const std::int64_t capture_ns = extended_ * 100'000 / 9;  // 90 kHz ticks to nanoseconds
  const std::int64_t transit_ns = static_cast<std::int64_t>(recv_ns) - capture_ns;
  fastest_ns_ = fastest_ns_ ? std::min(*fastest_ns_, transit_ns) : transit_ns;
  const std::int64_t age_ns = static_cast<std::int64_t>(present_ns) - capture_ns - *fastest_ns_;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(age_ns, 0) / 1'000'000);
}

}  // namespace engine
