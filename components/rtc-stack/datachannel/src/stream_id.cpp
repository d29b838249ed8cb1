/*
 * Picks the lowest free stream id of one side's parity, so that client and server can both
 * allocate without colliding.
 */
#include "rtc/datachannel/stream_id.hpp"

namespace rtc::datachannel {

std::uint16_t first_stream_id(sctp::Role role) { return role == sctp::Role::Client ? 0 : 1; }

// The bound is exclusive: a limit of 3 gives 2, leaving id 0 to the client and 1 to the server.
std::uint32_t stream_id_bound(std::optional<std::uint16_t> stream_limit) {
  if (!stream_limit) return 65534;
  return *stream_limit == 0 ? 0 : static_cast<std::uint32_t>(*stream_limit) - 1;
}

base::Result<std::uint16_t> allocate_stream_id(sctp::Role role, std::optional<std::uint16_t> stream_limit,
                                               const std::function<bool(std::uint16_t)>& in_use) {
  const std::uint32_t bound = stream_id_bound(stream_limit);
  for (std::uint32_t id = first_stream_id(role); id < bound; id += 2) {
    if (!in_use(static_cast<std::uint16_t>(id))) return static_cast<std::uint16_t>(id);
  }
  return base::state_error("Max Data Channel ID");
}

}  // namespace rtc::datachannel
