// SCTP stream identifiers for data channels, chosen by DTLS role (RFC 8832 section 6).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "rtc/sctp/association_event.hpp"

namespace rtc::datachannel {

// first_stream_id(): the DTLS client uses even identifiers, the server odd ones.
std::uint16_t first_stream_id(sctp::Role role);

// stream_id_bound() is the exclusive upper bound for new identifiers: one below the association's
// stream limit n (0 when n is 0), or 65534 without a known limit (65535 is reserved).
std::uint32_t stream_id_bound(std::optional<std::uint16_t> stream_limit);

// allocate_stream_id() gives the smallest identifier of the role's parity below the bound for which
// `in_use` is false, or "Max Data Channel ID" when none is free. Allocating for several channels in
// creation order, each marked in use before the next, gives them ascending identifiers.
base::Result<std::uint16_t> allocate_stream_id(sctp::Role role, std::optional<std::uint16_t> stream_limit,
                                               const std::function<bool(std::uint16_t)>& in_use);

}  // namespace rtc::datachannel
