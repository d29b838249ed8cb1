// Names of the protocol's enumerations, and parsing of the lower-case names that travel as text.
#include <array>
#include <string>
#include <string_view>

#include "protocol/account_messages.hpp"
#include "protocol/capabilities.hpp"
#include "protocol/control_message.hpp"
#include "protocol/cursor_message.hpp"
#include "protocol/data_channel.hpp"
#include "protocol/input_event.hpp"
#include "protocol/signaling_envelope.hpp"
#include "protocol/wire_codec.hpp"
#include "enum_names.hpp"

namespace protocol {
namespace {

using namespace names;  // NOLINT: the tables of this file's subject

// One table lookup for every enumeration: the name at the value's index, else "unknown(<n>)".
template <std::size_t N, class E>
std::string name_of(const std::array<std::string_view, N>& table, E value) {
  // Relies on the enumerators counting up from 0 in the table's order. With kQualityPreset, value
  // 2 gives "balanced".
  auto index = static_cast<std::size_t>(value);
  // A value outside the table, for instance one cast from a number, still gives printable text: 7
  // as a quality preset reads "unknown(7)".
  if (index < N) return std::string(table[index]);
  return "unknown(" + std::to_string(index) + ")";
}

// The enumeration comes first in the parameter list because it appears only in the return type:
// callers must name it, while the table size is deduced.
template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact, including case, and the index becomes the value: "low" in kQualityPreset
    // gives 1, while "Low" gives nullopt. Text such as "unknown(7)" does not parse back.
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// Each overload pairs one enumeration with its table. The pairing is by hand and the compiler does
// not check it, since name_of accepts any table with any enumeration.
std::string to_string(EncoderKind kind) { return name_of(kEncoderKind, kind); }
std::string to_string(VideoCodec codec) { return name_of(kVideoCodec, codec); }
std::string to_string(MouseButton button) { return name_of(kMouseButton, button); }
std::string to_string(ButtonState state) { return name_of(kButtonState, state); }
std::string to_string(AllKeysUpReason reason) { return name_of(kAllKeysUpReason, reason); }
std::string to_string(CursorShapeFormat format) { return name_of(kCursorShapeFormat, format); }
std::string to_string(QualityPreset preset) { return name_of(kQualityPreset, preset); }
std::string to_string(ControlDisconnectReason reason) { return name_of(kDisconnectReason, reason); }
std::string to_string(ChatSender sender) { return name_of(kChatSender, sender); }
std::string to_string(ControlMessageKind kind) { return name_of(kControlKind, kind); }
std::string to_string(DataChannel channel) { return name_of(kDataChannel, channel); }
std::string to_string(ControlSenderRole role) { return name_of(kSenderRole, role); }
std::string to_string(WireErrorKind kind) { return name_of(kWireErrorKind, kind); }
std::string to_string(SignalingRejectReason reason) { return name_of(kRejectReason, reason); }
std::string to_string(SignalingCancelReason reason) { return name_of(kCancelReason, reason); }
// The display names are capitalised and print-only. signaling_reject_reason_from_string() reads
// the to_string() spelling, so "Busy" does not parse but "busy" does.
std::string display_name(SignalingRejectReason reason) { return name_of(kRejectDisplay, reason); }
std::string display_name(SignalingCancelReason reason) { return name_of(kCancelDisplay, reason); }
std::string to_string(SignalingBodyKind kind) { return name_of(kBodyKind, kind); }
std::string to_string(AccountAction action) { return name_of(kAccountAction, action); }

// Parsing uses the same table as to_string(), so each name in it survives a round trip and a
// changed spelling affects both directions.
std::optional<QualityPreset> quality_preset_from_string(std::string_view text) {
  return parse_name<QualityPreset>(kQualityPreset, text);
}
std::optional<ControlDisconnectReason> control_disconnect_reason_from_string(std::string_view text) {
  return parse_name<ControlDisconnectReason>(kDisconnectReason, text);
}
std::optional<ChatSender> chat_sender_from_string(std::string_view text) {
  return parse_name<ChatSender>(kChatSender, text);
}
// Labels are the to_string() names of the channels, hyphens included: "input-fast" gives the value
// 1, "input_fast" gives nullopt.
std::optional<DataChannel> data_channel_from_label(std::string_view label) {
  return parse_name<DataChannel>(kDataChannel, label);
}
std::optional<SignalingRejectReason> signaling_reject_reason_from_string(std::string_view text) {
  return parse_name<SignalingRejectReason>(kRejectReason, text);
}
// Accepts only "user" and "collision"; an unknown reason is left to the caller as nullopt.
std::optional<SignalingCancelReason> signaling_cancel_reason_from_string(std::string_view text) {
  return parse_name<SignalingCancelReason>(kCancelReason, text);
}

}  // namespace protocol
