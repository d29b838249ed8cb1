// Seeded random messages: encoding then decoding gives back the message, for the wire codec and the
// signaling envelope.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/signaling_envelope.hpp"
#include "protocol/wire_codec.hpp"

namespace protocol {
namespace {

using M = ControlMessage;

// Builds random messages, bodies and envelopes from one engine. Each value depends on the seed and
// on all draws before it, so adding or reordering a draw changes everything generated later. The
// nested values are built in braced lists, which evaluate left to right and so keep the draw order
// fixed.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Integers favour the varint boundaries.
  std::uint64_t u64() {
    static constexpr std::uint64_t kEdges[] = {0, 1, 250, 251, 65535, 65536, 4294967295ull, 4294967296ull, UINT64_MAX};
    // About one draw in three takes an edge value. The narrowing helpers below cut these down, so
    // 65536 becomes 0 as a u16 and UINT64_MAX becomes 65535.
    if (pick(3) == 0) return kEdges[pick(std::size(kEdges))];
    // A shift of 0 to 63 bits spreads the values over all magnitudes, since unshifted 64-bit draws
    // would nearly all be huge. The shift must stay below 64, because shifting by the full width
    // is undefined.
    return rng_() >> pick(64);
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u64()); }
  // Going through uint32_t keeps the low 32 bits, so negative numbers turn up too: UINT64_MAX
  // becomes -1.
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(u64())); }
  bool flag() { return pick(2) == 1; }
  // The distribution includes both ends, hence n - 1. The caller must pass at least 1, because 0
  // would wrap around to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Valid UTF-8 with one-, two-, three- and four-byte characters.
  std::vector<std::uint8_t> bytes() {
    std::vector<std::uint8_t> out(pick(40));
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }

  // Joins whole characters, so the result is valid UTF-8 however the pieces fall. The envelope
  // test needs this, because the JSON writer replaces invalid bytes and the text would not compare
  // equal. The quote, backslash, line ends and \x01 exercise JSON escaping.
  std::string text() {
    static constexpr const char* kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\r", "\x01", "\xc3\xa9",
                                              "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf"};
    std::string out;
    // A quarter of the strings draw from up to 299 pieces and the rest from up to 11, and both
    // ranges include the empty string.
    std::size_t n = pick(4) == 0 ? pick(300) : pick(12);
    for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  Capabilities capabilities() {
    Capabilities c;
    // The count is drawn once, in the loop's initialiser, giving 0 to 2 encoders, so empty lists
    // are covered as well.
    for (std::size_t i = pick(3); i > 0; --i) {
      c.encoders.push_back({static_cast<EncoderKind>(pick(2)), VideoCodec::H264, u32(), u32(), u32()});
    }
    for (std::size_t i = pick(4); i > 0; --i) c.monitors.push_back({text(), u32(), u32(), flag()});
    c.max_bitrate_kbps = u32();
    c.features.bits = u32();
    return c;
  }

  InputEvent input() {
    switch (pick(6)) {
      case 0: return InputEvent::MouseMove{u64(), u16(), u16()};
      case 1: return InputEvent::MouseButton{u64(), static_cast<MouseButton>(pick(5)), static_cast<ButtonState>(pick(2))};
      case 2: return InputEvent::Wheel{u64(), i32(), i32()};
      case 3: return InputEvent::Key{u64(), u16(), flag(), static_cast<ButtonState>(pick(2))};
      case 4: return InputEvent::Text{u64(), text()};
      default: return InputEvent::AllKeysUp{static_cast<AllKeysUpReason>(pick(3))};
    }
  }

  CursorMessage cursor() {
    switch (pick(3)) {
      case 0: return CursorMessage::Position{u64(), u16(), u16()};
      case 1: {
        CursorMessage::Shape s{u32(), u16(), u16(), u16(), u16(), static_cast<CursorShapeFormat>(pick(3)), {}};
        // The buffer size is drawn apart from the width and height, so the codec has to carry the
        // pixels by their own length and not work it out from the dimensions.
        s.pixels.resize(pick(2) == 0 ? pick(5000) : pick(8));
        for (auto& b : s.pixels) b = static_cast<std::uint8_t>(rng_());
        return s;
      }
      default: return CursorMessage::Hidden{};
    }
  }

  ControlMessage message() {
    // The cast relies on the kinds being numbered from 0 without gaps up to
    // kControlMessageKindCount.
    switch (static_cast<ControlMessageKind>(pick(kControlMessageKindCount))) {
      case ControlMessageKind::Hello: return M::Hello{capabilities()};
      case ControlMessageKind::CapabilitiesUpdate: return M::CapabilitiesUpdate{capabilities()};
      case ControlMessageKind::Reserved2: return M::Reserved2{u64()};
      case ControlMessageKind::Reserved3: return M::Reserved3{u64()};
      case ControlMessageKind::KeyframeRequest: return M::KeyframeRequest{};
      case ControlMessageKind::SetQuality: return M::SetQuality{static_cast<QualityPreset>(pick(4))};
      case ControlMessageKind::SelectMonitor: return M::SelectMonitor{text()};
      case ControlMessageKind::Goodbye: return M::Goodbye{static_cast<ControlDisconnectReason>(pick(3))};
      case ControlMessageKind::Input: return M::Input{input()};
      case ControlMessageKind::Cursor: return M::Cursor{cursor()};
      case ControlMessageKind::Chat: return M::Chat{{u64(), u64(), static_cast<ChatSender>(pick(2)), text()}};
      case ControlMessageKind::PairingOffer: return M::PairingOffer{text()};
      case ControlMessageKind::PairingAck: return M::PairingAck{};
      case ControlMessageKind::PairingChallenge: return M::PairingChallenge{bytes()};
      case ControlMessageKind::PairingProof: return M::PairingProof{bytes()};
    }
    return M::PairingAck{};
  }

  // An engaged but empty string is possible here and must come back as such, not as an absent
  // value.
  std::optional<std::string> maybe_text() { return flag() ? std::optional<std::string>(text()) : std::nullopt; }

  SignalingBody body() {
    using B = SignalingBody;
    // The default takes the last index, 11, and would also take any higher one, so a new body kind
    // would come out as Error until it has a case of its own.
    switch (pick(kSignalingBodyKindCount)) {
      case 0: return B::Register{capabilities()};
      case 1: return B::Heartbeat{};
      case 2: return B::ConnectRequest{capabilities()};
      case 3: return B::Accept{text()};
      case 4: return B::Reject{static_cast<SignalingRejectReason>(pick(4))};
      case 5: return B::Offer{text()};
      case 6: return B::Answer{text()};
      case 7: return B::IceCandidate{text(), maybe_text(), flag() ? std::optional<std::uint16_t>(u16()) : std::nullopt};
      case 8: return B::IceComplete{};
      case 9: return B::Cancel{static_cast<SignalingCancelReason>(pick(2))};
      case 10: return B::Disconnect{static_cast<ControlDisconnectReason>(pick(3))};
      default: return B::Error{u16(), text()};
    }
  }

  SignalingEnvelope envelope() { return {u16(), text(), maybe_text(), text(), text(), u64(), body()}; }

 private:
  std::mt19937_64 rng_;
};

TEST(RoundTrip, RandomControlMessagesSurviveEncodeAndDecode) {
  Generator gen(0x5eed'0001);
  for (int i = 0; i < 3000; ++i) {
    ControlMessage message = gen.message();
    auto encoded = encode_wire(message);
    ASSERT_TRUE(encoded.ok()) << fmt_debug(message);
    ASSERT_EQ((*encoded)[0], WIRE_VERSION);
    // encode_wire_size leaves out the leading version byte, hence the 1 added here.
    ASSERT_EQ(encoded->size(), encode_wire_size(message) + 1);
    auto decoded = decode_wire(*encoded);
    ASSERT_TRUE(decoded.ok()) << fmt_debug(message) << ": " << decoded.error().message();
    ASSERT_EQ(decoded.value(), message) << fmt_debug(message);
    // Every strict prefix is refused, never misread.
    if (encoded->size() > 1) {
      // pick gives 0 to size - 2, so the cut keeps 1 to size - 1 bytes: for 5 encoded bytes, 1 to
      // 4. The full message is thus never passed as a prefix.
      base::ByteView cut(encoded->data(), gen.pick(encoded->size() - 1) + 1);
      ASSERT_FALSE(decode_wire(cut).ok()) << fmt_debug(message);
    }
  }
}

TEST(RoundTrip, RandomEnvelopesSurviveWriteAndRead) {
  Generator gen(0x5eed'0002);
  for (int i = 0; i < 1500; ++i) {
    SignalingEnvelope envelope = gen.envelope();
    auto back = SignalingEnvelope::from_json_text(envelope.to_json_text());
    ASSERT_TRUE(back.ok()) << envelope.fmt_debug() << ": " << back.error().message;
    ASSERT_EQ(*back, envelope) << envelope.fmt_debug();
  }
}

}  // namespace
}  // namespace protocol
