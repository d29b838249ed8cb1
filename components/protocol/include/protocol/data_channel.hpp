// The five data channels of a session and which ControlMessage kinds travel and are accepted on each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/control_message.hpp"

namespace protocol {

// The data channels; to_string() gives the channel label ("control", "input-fast", "input-reliable",
// "cursor", "chat").
enum class DataChannel : std::uint8_t { Control = 0, InputFast = 1, InputReliable = 2, Cursor = 3, Chat = 4 };
inline constexpr std::uint32_t kDataChannelCount = 5;

std::string to_string(DataChannel channel);

// Parses an exact channel label; nullopt for any other text.
std::optional<DataChannel> data_channel_from_label(std::string_view label);

// The channel a message is sent on: Input with MouseMove on "input-fast", every other Input on
// "input-reliable", Cursor on "cursor", Chat on "chat", everything else on "control".
DataChannel channel_for(const ControlMessage& message);

// Whether a receiver acts on `message` arriving on `channel`: Input only from "input-fast" or
// "input-reliable", Cursor only from "cursor", Chat only from "chat", the other kinds only from
// "control". Goodbye ends the session on whichever channel it arrives. The reserved kinds are never
// acted on. A message that is not accepted is ignored, not treated as an error.
bool is_accepted_on(const ControlMessage& message, DataChannel channel);

// Which role sends a kind: the host (Cursor, PairingChallenge), the controller (KeyframeRequest, SetQuality,
// SelectMonitor, Input, PairingProof), either peer (the rest), or nobody (the reserved kinds). A receiver
// acts on a message only when its peer has the sending role.
enum class ControlSenderRole : std::uint8_t { Nobody = 0, Host = 1, Controller = 2, Either = 3 };

std::string to_string(ControlSenderRole role);
ControlSenderRole sender_role(ControlMessageKind kind);

// True when a peer in `peer_role` (Host or Controller) may send a message of `kind`.
bool may_be_sent_by(ControlMessageKind kind, ControlSenderRole peer_role);

}  // namespace protocol
