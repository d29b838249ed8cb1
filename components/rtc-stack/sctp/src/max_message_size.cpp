/*
 * Yields a message size limit no greater than the ceiling, where 0 on either side means no limit
 * of its own.
 */
#include "rtc/sctp/max_message_size.hpp"

#include <algorithm>

namespace rtc::sctp {

std::uint32_t local_max_message_size(std::optional<std::uint32_t> setting) {
  if (!setting || *setting == 0) return kMaxMessageSizeCeiling;
  return std::min(*setting, kMaxMessageSizeCeiling);
}

std::uint32_t negotiate_max_message_size(std::optional<std::uint32_t> local_setting, std::uint32_t remote) {
  const std::uint32_t local = local_max_message_size(local_setting);
  // Without the zero test, min would return 0.
  return remote == 0 ? local : std::min(local, remote);
}

}  // namespace rtc::sctp
