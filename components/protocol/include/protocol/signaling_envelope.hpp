// SignalingEnvelope: one message through the signaling service, a routing header plus one body.
//
// In JSON an envelope is one flat object: the six header members, "type" and the body's members side by
// side, keys in ascending byte order, absent optionals written as null. The JSON value API lives in
// signaling_envelope_json.hpp (serialize() and deserialize() below forward to it); this header also
// offers the text forms. Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "protocol/capabilities.hpp"
#include "protocol/control_message.hpp"

namespace protocol {

// The envelope format this build writes; inbound envelopes with another version are dropped by the
// signaling client (the reader itself accepts any u16).
inline constexpr std::uint16_t SIGNALING_PROTOCOL_VERSION = 1;

// The to_device_id of envelopes addressed to the service itself (register, heartbeat).
inline constexpr std::string_view kSignalingServiceId = "signaling";

// The largest answer to an HTTP poll that the signaling service sends: it holds at most a device's
// store (16 MiB of envelopes with their records) and the few members around them. Clients read no
// more of one.
inline constexpr std::size_t kMaxPollAnswerBytes = (16u << 20) + (64u << 10);

// Reject reasons, written "busy", "declined", "timeout", "unavailable".
enum class SignalingRejectReason : std::uint8_t { Busy = 0, Declined = 1, Timeout = 2, Unavailable = 3 };

// Cancel reasons, written "user", "collision".
enum class SignalingCancelReason : std::uint8_t { User = 0, Collision = 1 };

// to_string() gives the lower-case JSON name; display_name() the same with a capital initial ("Busy").
std::string to_string(SignalingRejectReason reason);
std::string to_string(SignalingCancelReason reason);
std::string display_name(SignalingRejectReason reason);
std::string display_name(SignalingCancelReason reason);
std::optional<SignalingRejectReason> signaling_reject_reason_from_string(std::string_view text);
std::optional<SignalingCancelReason> signaling_cancel_reason_from_string(std::string_view text);

// The kinds of body; the value is the variant index, which the reader also accepts as "type".
enum class SignalingBodyKind : std::uint8_t {
  Register = 0,
  Heartbeat = 1,
  ConnectRequest = 2,
  Accept = 3,
  Reject = 4,
  Offer = 5,
  Answer = 6,
  IceCandidate = 7,
  IceComplete = 8,
  Cancel = 9,
  Disconnect = 10,
  Error = 11,
};
inline constexpr std::uint32_t kSignalingBodyKindCount = 12;

// to_string() gives the "type" name ("register", "connect_request", "ice_candidate", ...).
std::string to_string(SignalingBodyKind kind);

struct SignalingBody {
  struct Register {
    Capabilities capabilities;
    bool operator==(const Register&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  struct ConnectRequest {
    Capabilities capabilities;
    bool operator==(const ConnectRequest&) const = default;
  };
  struct Accept {
    std::string session_secret;  // 64 hex digits made by the host; never printed
    bool operator==(const Accept&) const = default;
  };
  struct Reject {
    SignalingRejectReason reason = SignalingRejectReason::Declined;
    bool operator==(const Reject&) const = default;
  };
  struct Offer {
    std::string sdp;  // a complete SDP text
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct IceCandidate {
    std::string candidate;  // the candidate line in its "candidate:" form
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    bool operator==(const IceCandidate&) const = default;
  };
  struct IceComplete {
    bool operator==(const IceComplete&) const = default;
  };
  struct Cancel {
    SignalingCancelReason reason = SignalingCancelReason::User;
    bool operator==(const Cancel&) const = default;
  };
  struct Disconnect {
    ControlDisconnectReason reason = ControlDisconnectReason::User;
    bool operator==(const Disconnect&) const = default;
  };
  struct Error {
    std::uint16_t code = 0;
    std::string detail;
    bool operator==(const Error&) const = default;
  };

  // Alternatives in index order; value.index() equals the SignalingBodyKind.
  using Value = std::variant<Register, Heartbeat, ConnectRequest, Accept, Reject, Offer, Answer, IceCandidate,
                             IceComplete, Cancel, Disconnect, Error>;
  Value value;

  SignalingBody() : value(Heartbeat{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  SignalingBody(T&& body) : value(std::forward<T>(body)) {}  // NOLINT: implicit from any kind

  SignalingBodyKind kind() const { return static_cast<SignalingBodyKind>(value.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const SignalingBody&) const = default;
};

struct SignalingEnvelope {
  std::uint16_t protocol_version = SIGNALING_PROTOCOL_VERSION;
  std::string message_id;                 // "<device>-<host|ctrl>-<counter>"
  std::optional<std::string> session_id;  // absent for register, and for heartbeats outside a session
  std::string from_device_id;
  std::string to_device_id;  // kSignalingServiceId for the service itself
  std::uint64_t timestamp_ms = 0;  // the sender's monotonic session clock
  SignalingBody body;

  bool operator==(const SignalingEnvelope&) const = default;

  // The JSON object of the envelope, the same value as protocol::serialize(envelope). Cannot fail.
  nlohmann::json serialize() const;

  // Reads an envelope from a parsed JSON value, as protocol::deserialize_signaling_envelope() does.
  static base::Result<SignalingEnvelope> deserialize(const nlohmann::json& value);

  // The compact JSON text of the envelope (no white space, keys in ascending byte order). Cannot fail.
  std::string to_json_text() const;

  // Parses JSON text and reads the envelope from it. Invalid JSON and every reading rule (wrong kinds,
  // missing members, unknown "type") fail with an invalid-input error that says what was wrong.
  static base::Result<SignalingEnvelope> from_json_text(std::string_view text);

  // A diagnostic print that never shows the session secret or SDP credentials (ice-ufrag, ice-pwd,
  // fingerprint values are replaced by "<redacted>").
  std::string fmt_debug() const;
};

// redact_sdp_credentials() replaces the values of a=ice-ufrag, a=ice-pwd and a=fingerprint lines (and
// of "ufrag"/"pwd" in candidate extensions) with "<redacted>", keeping the rest of the text.
std::string redact_sdp_credentials(std::string_view sdp);

}  // namespace protocol
