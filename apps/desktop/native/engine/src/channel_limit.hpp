// What one data channel message may hold. The channel's limit is agreed when the link is set up:
// 65536 bytes when the peer names none, at most 262144, both below what the wire format allows
// (1 MiB). A larger message is an error on the link, and the session ends. So the engine sends
// nothing larger than the smallest limit any peer has, and makes a pointer shape fit it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "protocol/control_message.hpp"

namespace engine {

inline constexpr std::size_t kChannelMessageLimit = 65536;

// check_channel_size() refuses a message whose encoded form is larger than `limit` bytes.
base::Status check_channel_size(const protocol::ControlMessage& message, std::size_t limit = kChannelMessageLimit);

// fit_cursor() returns the cursor message as it may be sent within `limit` bytes. A colour shape
// (four bytes a pixel) that is too large is halved in each direction, 2x2 pixels averaged and the
// hotspot scaled, until it fits; a shape that cannot be made to fit is dropped (none). `note` gets
// one line about what was done to a shape that did not fit as it was.
std::optional<protocol::CursorMessage> fit_cursor(protocol::CursorMessage message, std::string& note,
                                                  std::size_t limit = kChannelMessageLimit);

}  // namespace engine
