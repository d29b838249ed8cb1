// The peer wire codec: one ControlMessage <-> one data-channel payload.
//
// A payload is the version byte WIRE_VERSION followed by exactly one ControlMessage in the compact
// binary form (variable-length integers, zigzag i32, variant indices, length-prefixed strings and
// lists), with no framing, checksum or trailer. The body is at most MAX_WIRE_MESSAGE_BYTES bytes.
// Both functions are pure and may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "protocol/control_message.hpp"

namespace protocol {

inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::size_t MAX_WIRE_MESSAGE_BYTES = 1048576;  // body limit; the version byte is extra

// Why a payload did not decode.
enum class WireErrorKind : std::uint8_t { Empty, UnsupportedVersion, Truncated, TooLarge, Corrupt };

std::string to_string(WireErrorKind kind);

struct WireError {
  WireErrorKind kind = WireErrorKind::Corrupt;
  std::uint8_t got = 0;               // UnsupportedVersion: the first byte that arrived
  std::uint8_t speaks = WIRE_VERSION;  // UnsupportedVersion: always WIRE_VERSION
  std::string text;                   // Corrupt: which rule was broken

  static WireError empty() { return {WireErrorKind::Empty, 0, WIRE_VERSION, {}}; }
  static WireError unsupported_version(std::uint8_t got) {
    return {WireErrorKind::UnsupportedVersion, got, WIRE_VERSION, {}};
  }
  static WireError truncated() { return {WireErrorKind::Truncated, 0, WIRE_VERSION, {}}; }
  static WireError too_large() { return {WireErrorKind::TooLarge, 0, WIRE_VERSION, {}}; }
  static WireError corrupt(std::string text) { return {WireErrorKind::Corrupt, 0, WIRE_VERSION, std::move(text)}; }

  // The display text: "empty input: no version byte", "unsupported wire version 2 (this build speaks
  // 1)", "input truncated mid-message", "message exceeds 1048576 byte limit", "corrupt message: <text>".
  std::string message() const;

  // The same text as a base::Error (invalid input), for callers that pass errors up as Results.
  base::Error to_error() const;

  bool operator==(const WireError&) const = default;
};

// The outcome of decode_wire: a message or a WireError.
class [[nodiscard]] WireDecodeResult {
 public:
  WireDecodeResult(ControlMessage message) : state_(std::in_place_index<0>, std::move(message)) {}  // NOLINT
  WireDecodeResult(WireError error) : state_(std::in_place_index<1>, std::move(error)) {}           // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // value() requires ok(); error() requires !ok().
  const ControlMessage& value() const& { return std::get<0>(state_); }
  ControlMessage&& value() && { return std::get<0>(std::move(state_)); }
  const WireError& error() const& { return std::get<1>(state_); }

  // As a base::Result whose error message is the WireError's display text.
  base::Result<ControlMessage> to_result() &&;

 private:
  std::variant<ControlMessage, WireError> state_;
};

// encode_wire() returns the whole payload, version byte first. A message whose body would exceed
// MAX_WIRE_MESSAGE_BYTES (in practice only a huge Chat or Text) is refused with an invalid-input error
// whose message is "message exceeds 1048576 byte limit"; a message holding a string that is not valid
// UTF-8 (which the peer would refuse as corrupt) is refused with "message not encodable: string is not
// valid utf8: ..."; an enum value outside its range (reachable only through a cast) with "message not
// encodable: enum value <n> out of range". Nothing is written for a refused message.
base::Result<base::Bytes> encode_wire(const ControlMessage& message);

// encode_wire_size() is the body size (without the version byte) that encode_wire would write.
std::size_t encode_wire_size(const ControlMessage& message);

// decode_wire() reads one payload. The payload is only read; nothing is kept between calls. A forged
// count or length never makes it reserve more memory than the payload itself could fill.
WireDecodeResult decode_wire(base::ByteView payload);

}  // namespace protocol
