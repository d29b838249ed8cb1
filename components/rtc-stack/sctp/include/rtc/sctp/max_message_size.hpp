// The negotiated SCTP message size limit (RFC 8841 "max-message-size").
#pragma once

#include <cstdint>
#include <optional>

namespace rtc::sctp {

// The largest limit this stack offers or accepts.
inline constexpr std::uint32_t kMaxMessageSizeCeiling = 262144;
// The limit assumed when the peer's description names none (RFC 8841 section 6.1).
inline constexpr std::uint32_t kDefaultRemoteMaxMessageSize = 65536;

// local_max_message_size() turns the local setting into a limit: no setting ("unbounded") or 0 gives
// the ceiling; any other value is capped by it.
std::uint32_t local_max_message_size(std::optional<std::uint32_t> setting);

// negotiate_max_message_size() is the limit both directions use: the remote value capped by the local
// limit, where a remote value of 0 means "no limit" and gives the local limit.
std::uint32_t negotiate_max_message_size(std::optional<std::uint32_t> local_setting, std::uint32_t remote);

}  // namespace rtc::sctp
