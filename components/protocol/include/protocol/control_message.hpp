// ControlMessage: the one message type that peers exchange over their data channels, with the records
// it carries (quality presets, disconnect reasons, chat lines).
//
// Each alternative travels as its wire index followed by its payload (see wire_codec.hpp). Plain
// values: copyable, comparable and printable for diagnostics; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/capabilities.hpp"
#include "protocol/cursor_message.hpp"
#include "protocol/input_event.hpp"

namespace protocol {

// Quality presets: auto (starts balanced, then follows the link), low 1280x720@30 2 Mbit/s,
// balanced 1920x1080@60 6 Mbit/s, high 2560x1440@60 12 Mbit/s.
enum class QualityPreset : std::uint8_t { Auto = 0, Low = 1, Balanced = 2, High = 3 };

// Why a session ended, as Goodbye and the signaling disconnect body carry it.
enum class ControlDisconnectReason : std::uint8_t { User = 0, Timeout = 1, TransportError = 2 };

// Who wrote a chat line; spelled "user" / "agent" in chat histories.
enum class ChatSender : std::uint8_t { User = 0, Agent = 1 };

// to_string() gives "auto", "low", "balanced", "high"; "user", "timeout", "transport_error";
// "user", "agent". Out-of-range values print as "unknown(<n>)".
std::string to_string(QualityPreset preset);
std::string to_string(ControlDisconnectReason reason);
std::string to_string(ChatSender sender);

// Parses the exact lower-case names above; nullopt for anything else.
std::optional<QualityPreset> quality_preset_from_string(std::string_view text);
std::optional<ControlDisconnectReason> control_disconnect_reason_from_string(std::string_view text);
std::optional<ChatSender> chat_sender_from_string(std::string_view text);

struct ChatMessage {
  std::uint64_t id = 0;     // chosen by the sender (its session clock in milliseconds)
  std::uint64_t ts_ms = 0;  // sender's session clock in milliseconds, not wall-clock time
  ChatSender sender = ChatSender::User;
  std::string body;

  bool operator==(const ChatMessage&) const = default;
};

// The kinds of ControlMessage; the value is the wire index.
enum class ControlMessageKind : std::uint8_t {
  Hello = 0,
  CapabilitiesUpdate = 1,
  Reserved2 = 2,
  Reserved3 = 3,
  KeyframeRequest = 4,
  SetQuality = 5,
  SelectMonitor = 6,
  Goodbye = 7,
  Input = 8,
  Cursor = 9,
  Chat = 10,
  PairingOffer = 11,
  PairingAck = 12,
  PairingChallenge = 13,
  PairingProof = 14,
};
inline constexpr std::uint32_t kControlMessageKindCount = 15;

// to_string() gives the kind's name ("Hello", "KeyframeRequest", ...).
std::string to_string(ControlMessageKind kind);

struct ControlMessage {
  struct Hello {
    Capabilities capabilities;
    bool operator==(const Hello&) const = default;
  };
  struct CapabilitiesUpdate {  // replaces the capabilities sent before, while Connected
    Capabilities capabilities;
    bool operator==(const CapabilitiesUpdate&) const = default;
  };
  struct Reserved2 {  // sent by nobody; a receiver ignores it
    std::uint64_t value = 0;
    bool operator==(const Reserved2&) const = default;
  };
  struct Reserved3 {  // sent by nobody; a receiver ignores it
    std::uint64_t value = 0;
    bool operator==(const Reserved3&) const = default;
  };
  struct KeyframeRequest {
    bool operator==(const KeyframeRequest&) const = default;
  };
  struct SetQuality {
    QualityPreset preset = QualityPreset::Auto;
    bool operator==(const SetQuality&) const = default;
  };
  struct SelectMonitor {
    std::string monitor_id;  // a MonitorInfo::monitor_id of the host
    bool operator==(const SelectMonitor&) const = default;
  };
  struct Goodbye {
    ControlDisconnectReason reason = ControlDisconnectReason::User;
    bool operator==(const Goodbye&) const = default;
  };
  struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
  };
  struct Cursor {
    CursorMessage cursor;
    bool operator==(const Cursor&) const = default;
  };
  struct Chat {
    ChatMessage message;
    bool operator==(const Chat&) const = default;
  };
  struct PairingOffer {
    std::string secret;  // 64 lower-case hexadecimal digits; never printed
    bool operator==(const PairingOffer&) const = default;
  };
  struct PairingAck {
    bool operator==(const PairingAck&) const = default;
  };
  // The host asks a controller that announced FeatureFlags::kPairingProof to prove the pairing that
  // let it in without the host's user; a fresh nonce per session.
  struct PairingChallenge {
    std::vector<std::uint8_t> nonce;
    bool operator==(const PairingChallenge&) const = default;
  };
  // The controller's answer: HMAC-SHA256 under the pairing secret over this session (see the chat
  // service), empty when it holds no confirmed pairing with the host.
  struct PairingProof {
    std::vector<std::uint8_t> proof;
    bool operator==(const PairingProof&) const = default;
  };

  // Alternatives in wire index order; value.index() equals the ControlMessageKind.
  using Value = std::variant<Hello, CapabilitiesUpdate, Reserved2, Reserved3, KeyframeRequest, SetQuality,
                             SelectMonitor, Goodbye, Input, Cursor, Chat, PairingOffer, PairingAck,
                             PairingChallenge, PairingProof>;
  Value value;

  ControlMessage() : value(KeyframeRequest{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  ControlMessage(T&& message) : value(std::forward<T>(message)) {}  // NOLINT: implicit from any kind

  ControlMessageKind kind() const { return static_cast<ControlMessageKind>(value.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const ControlMessage&) const = default;
};

// Diagnostic print. Never shows a pairing secret, typed text or a chat body (only their lengths).
std::string fmt_debug(const ControlMessage& message);

}  // namespace protocol
