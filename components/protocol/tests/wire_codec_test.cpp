/*
 * Pins down, byte for byte, how control messages travel on the wire and which error comes back for
 * input that breaks the format. Tables of cases feed loops that call encode_wire and decode_wire
 * and compare against hand-written hex, so a codec change that alters the format shows up here
 * even when encoder and decoder still agree with each other. Accepted messages are checked in both
 * directions, refused ones by error kind, code or message text. The last test builds bodies around
 * the 1048576 byte limit. The helpers hold no shared state, so the tests can run in any order.
 */
#include "protocol/wire_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "wire_test_support.hpp"

namespace protocol {
namespace {

using testing::concat;
using testing::hex_bytes;
using M = ControlMessage;

// With no encoders and no monitors, both lists shrink to a zero count, giving 00 00, then FB 50 C3
// for 50000 and 07 for the flags. Two rows of encode_cases share this value and differ in just the
// variant index, 00 for Hello and 01 for CapabilitiesUpdate.
Capabilities controller_caps() { return Capabilities{{}, {}, 50000, FeatureFlags{7}}; }

struct EncodeCase {
  const char* name;
  ControlMessage message;
  // The complete input for decode_wire, with the version byte 01 in front of the body.
  base::Bytes payload;
};

// Rows read as version byte, message index, then the fields in order with no names or padding. The
// mouse move row splits into 01, 08 for Input, 00 for MouseMove, FB 2C 01 for 300, 00 for x and FB
// FF FF for 65535. Strings and lists carry their length first, so "hi" becomes 02 68 69. The
// indexes are positions in the variants and enums: reordering those types changes the bytes and
// makes rows here fail.
std::vector<EncodeCase> encode_cases() {
  return {
      {"keyframe request", M::KeyframeRequest{}, hex_bytes("01 04")},
      {"pairing ack", M::PairingAck{}, hex_bytes("01 0C")},
      {"goodbye user", M::Goodbye{ControlDisconnectReason::User}, hex_bytes("01 07 00")},
      {"goodbye transport error", M::Goodbye{ControlDisconnectReason::TransportError}, hex_bytes("01 07 02")},
      {"set quality high", M::SetQuality{QualityPreset::High}, hex_bytes("01 05 03")},
      {"select monitor", M::SelectMonitor{"\\\\.\\DISPLAY1"}, concat(hex_bytes("01 06 0C"), "\\\\.\\DISPLAY1")},
      {"mouse move", M::Input{InputEvent::MouseMove{300, 0, 65535}}, hex_bytes("01 08 00 FB 2C 01 00 FB FF FF")},
      {"mouse button", M::Input{InputEvent::MouseButton{9, MouseButton::Right, ButtonState::Down}},
       hex_bytes("01 08 01 09 01 00")},
      {"wheel", M::Input{InputEvent::Wheel{7, -120, 0}}, hex_bytes("01 08 02 07 EF 00")},
      {"key", M::Input{InputEvent::Key{5, 0x1E, false, ButtonState::Down}}, hex_bytes("01 08 03 05 1E 00 00")},
      {"text", M::Input{InputEvent::Text{12, "ok"}}, hex_bytes("01 08 04 0C 02 6F 6B")},
      {"all keys up", M::Input{InputEvent::AllKeysUp{AllKeysUpReason::SessionEnding}}, hex_bytes("01 08 05 02")},
      {"cursor position", M::Cursor{CursorMessage::Position{1, 32768, 16384}},
       hex_bytes("01 09 00 01 FB 00 80 FB 00 40")},
      {"cursor hidden", M::Cursor{CursorMessage::Hidden{}}, hex_bytes("01 09 02")},
      {"cursor shape",
       M::Cursor{CursorMessage::Shape{3, 2, 1, 0, 0, CursorShapeFormat::Colour, hex_bytes("0102030405060708")}},
       hex_bytes("01 09 01 03 02 01 00 00 00 08 01 02 03 04 05 06 07 08")},
      {"chat", M::Chat{ChatMessage{90061, 90061, ChatSender::User, "hi"}},
       hex_bytes("01 0A FC CD 5F 01 00 FC CD 5F 01 00 00 02 68 69")},
      {"hello with controller capabilities", M::Hello{controller_caps()}, hex_bytes("01 00 00 00 FB 50 C3 07")},
      {"capabilities update", M::CapabilitiesUpdate{controller_caps()}, hex_bytes("01 01 00 00 FB 50 C3 07")},
      {"hello with a host's capabilities",
       M::Hello{Capabilities{{EncoderCapabilities{EncoderKind::Hardware, VideoCodec::H264, 2560, 1440, 60}},
                             {MonitorInfo{"D1", 1920, 1080, true}},
                             50000,
                             FeatureFlags{7}}},
       hex_bytes("01 00 01 00 00 FB 00 0A FB A0 05 3C 01 02 44 31 FB 80 07 FB 38 04 01 FB 50 C3 07")},
      {"reserved2", M::Reserved2{0}, hex_bytes("01 02 00")},
      {"reserved3 max", M::Reserved3{UINT64_MAX}, hex_bytes("01 03 FD FF FF FF FF FF FF FF FF")},
      {"pairing offer", M::PairingOffer{"ab"}, hex_bytes("01 0B 02 61 62")},
      {"pairing challenge", M::PairingChallenge{{0xAA, 0xBB, 0xCC}}, hex_bytes("01 0D 03 AA BB CC")},
      {"pairing proof", M::PairingProof{{0x01, 0x02}}, hex_bytes("01 0E 02 01 02")},
      {"empty pairing proof", M::PairingProof{}, hex_bytes("01 0E 00")},
      {"shape without pixels", M::Cursor{CursorMessage::Shape{1, 0, 0, 0, 0, CursorShapeFormat::Monochrome, {}}},
       hex_bytes("01 09 01 01 00 00 00 00 01 00")},
      {"chat with empty body", M::Chat{ChatMessage{1, 2, ChatSender::Agent, ""}}, hex_bytes("01 0A 01 02 01 00")},
      {"all keys up reason 1", M::Input{InputEvent::AllKeysUp{AllKeysUpReason::Other}}, hex_bytes("01 08 05 01")},
  };
}

// Adding a row to encode_cases is enough to cover a new message in both directions.
TEST(WireCodec, EncodesAndDecodesEveryKindByteForByte) {
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_wire(c.message);
    // ASSERT leaves the whole test at the first refusal, because dereferencing a failed result
    // below would be meaningless; the rows after it are then not run. The EXPECT lines let the
    // loop go on to the next row.
    ASSERT_TRUE(encoded.ok()) << encoded.error().message;
    // Comparing hex text instead of byte vectors makes a mismatch readable in the test output.
    EXPECT_EQ(base::to_hex(*encoded), base::to_hex(c.payload));
    // The size function counts the body without the version byte, hence the extra one. For the
    // keyframe request it must give 1 against a payload of 2 bytes.
    EXPECT_EQ(encode_wire_size(c.message) + 1, c.payload.size());
    // Decodes the hand-written payload, not the encoder's output, so a fault shared by both sides
    // cannot cancel itself out.
    auto decoded = decode_wire(c.payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), c.message);
  }
}

TEST(WireCodec, VarintUsesTheShortestWidthAndZigzagMapsSigns) {
  struct Case {
    std::uint64_t seq;
    const char* bytes;
  };
  // Values sit on both sides of each width change. Up to 250 the byte is the value itself; FB, FC
  // and FD announce 2, 4 or 8 little-endian bytes. That is why 251 needs three bytes, FB FB 00:
  // the first FB is the marker, the second the low byte of the value.
  const Case cases[] = {{0, "00"},
                        {250, "FA"},
                        {251, "FB FB 00"},
                        {300, "FB 2C 01"},
                        {65535, "FB FF FF"},
                        {65536, "FC 00 00 01 00"},
                        {1048576, "FC 00 00 10 00"},
                        {4294967295ull, "FC FF FF FF FF"},
                        {4294967296ull, "FD 00 00 00 00 01 00 00 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    // A Reserved2 body is the index byte 02 followed by the bare varint.
    auto encoded = encode_wire(M::Reserved2{c.seq});
    ASSERT_TRUE(encoded.ok());
    // Joining two hex strings works because to_hex puts nothing between bytes; a separator there
    // would break this comparison and the one for the wheel below.
    EXPECT_EQ(base::to_hex(*encoded), base::to_hex(concat(hex_bytes("01 02"), "")) + base::to_hex(hex_bytes(c.bytes)));
  }
  struct ZigCase {
    std::int32_t value;
    const char* bytes;
  };
  // Zigzag turns n into 2n when n is zero or positive and into -2n - 1 when negative, so small
  // values of either sign stay short. -120 becomes 239, which is EF, and 120 becomes 240, which is
  // F0. INT32_MIN lands on 4294967295 and INT32_MAX on 4294967294, filling the unsigned 32-bit
  // range exactly.
  const ZigCase zig[] = {{0, "00"},       {-1, "01"},       {1, "02"},
                         {-2, "03"},      {-120, "EF"},     {120, "F0"},
                         {INT32_MIN, "FC FF FF FF FF"}, {INT32_MAX, "FC FE FF FF FF"}};
  for (const auto& c : zig) {
    SCOPED_TRACE(c.value);
    auto encoded = encode_wire(M::Input{InputEvent::Wheel{1, c.value, 0}});
    ASSERT_TRUE(encoded.ok());
    // The prefix is version, Input, Wheel and seq 1; the closing "00" is the second wheel amount,
    // which stays zero.
    EXPECT_EQ(base::to_hex(*encoded), base::to_hex(hex_bytes("01 08 02 01")) + base::to_hex(hex_bytes(c.bytes)) + "00");
    auto back = decode_wire(*encoded);
    ASSERT_TRUE(back.ok());
    // The expected value is wrapped in ControlMessage so that both sides of the comparison have
    // the same type.
    EXPECT_EQ(back.value(), ControlMessage(M::Input{InputEvent::Wheel{1, c.value, 0}}));
  }
}

// The reader takes an integer in a wider form than the writer would choose: index 4 as FB 04 00,
// or seq 5 spread over FD and eight bytes. Only decoding is tested, since encoding such a message
// again gives the shorter bytes.
TEST(WireCodec, AcceptsNonShortestIntegerForms) {
  struct Case {
    const char* name;
    const char* payload;
    ControlMessage expected;
  };
  const Case cases[] = {
      {"variant index in three bytes", "01 FB 04 00", M::KeyframeRequest{}},
      {"wheel minimum", "01 08 02 01 FC FF FF FF FF 00", M::Input{InputEvent::Wheel{1, INT32_MIN, 0}}},
      {"seq in nine bytes", "01 08 00 FD 05 00 00 00 00 00 00 00 01 02",
       M::Input{InputEvent::MouseMove{5, 1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_wire(hex_bytes(c.payload));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), c.expected);
  }
}

struct FailCase {
  const char* name;
  base::Bytes payload;
  WireErrorKind kind;
  // Compared in full, so rewording an error in the codec means updating the row here.
  std::string message;
};

// Most rows corrupt one field and keep what comes before it valid, so the reader gets as far as
// the rule under test. Enum rows use the first index past the end. For the wheel, zigzag is undone
// before the range check: 4294967296 on the wire is reported as 2147483648, one above INT32_MAX. A
// string's announced length is charged at once, so 2 MiB is too large, while list elements are
// read singly, so 4 GiB of pixels with one byte present is merely truncated.
std::vector<FailCase> fail_cases() {
  // Shared ending of the integer range errors. The row for marker 254 spells out its own text
  // because its ending is worded differently.
  const std::string disagreement = ": you may have a version disagreement?";
  return {
      {"empty", {}, WireErrorKind::Empty, "empty input: no version byte"},
      {"version 2", hex_bytes("02 04"), WireErrorKind::UnsupportedVersion,
       "unsupported wire version 2 (this build speaks 1)"},
      {"version 0", hex_bytes("00"), WireErrorKind::UnsupportedVersion,
       "unsupported wire version 0 (this build speaks 1)"},
      {"version only", hex_bytes("01"), WireErrorKind::Truncated, "input truncated mid-message"},
      {"trailing byte", hex_bytes("01 04 00"), WireErrorKind::Corrupt, "corrupt message: trailing bytes after message"},
      {"message index 15", hex_bytes("01 0F"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"index beyond u32", hex_bytes("01 FD 00 00 00 00 01 00 00 00"), WireErrorKind::Corrupt,
       "corrupt message: Invalid u32 4294967296" + disagreement},
      {"marker 254", hex_bytes("01 FE"), WireErrorKind::Corrupt,
       "corrupt message: Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"marker 255", hex_bytes("01 FF"), WireErrorKind::Corrupt,
       "corrupt message: byte 255 is a reserved extension point and encodes no integer"},
      {"input event index 6", hex_bytes("01 08 06"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"mouse button 5", hex_bytes("01 08 01 01 05 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"button state 2", hex_bytes("01 08 01 01 00 02"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"extended byte 2", hex_bytes("01 08 03 01 1E 02 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"x beyond u16", hex_bytes("01 08 00 01 FC 00 00 01 00 00"), WireErrorKind::Corrupt,
       "corrupt message: Invalid u16 65536" + disagreement},
      {"wheel beyond i32", hex_bytes("01 08 02 01 FD 00 00 00 00 01 00 00 00 00"), WireErrorKind::Corrupt,
       "corrupt message: Invalid i32 2147483648" + disagreement},
      {"all keys up reason 3", hex_bytes("01 08 05 03"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"cursor index 3", hex_bytes("01 09 03"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"shape format 3", hex_bytes("01 09 01 01 00 00 00 00 03 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"quality 4", hex_bytes("01 05 04"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"goodbye 3", hex_bytes("01 07 03"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"chat sender 2", hex_bytes("01 0A 01 01 02 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"encoder codec 1", hex_bytes("01 00 01 00 01 00 00 00 00 00 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {"encoder kind 2", hex_bytes("01 00 01 02 00 00 00 00 00 00 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"monitor primary byte 2", hex_bytes("01 00 00 01 00 00 00 02 00 00"), WireErrorKind::Corrupt,
       "corrupt message: invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bitrate beyond u32", hex_bytes("01 00 00 00 FD 00 00 00 00 01 00 00 00 00"), WireErrorKind::Corrupt,
       "corrupt message: Invalid u32 4294967296" + disagreement},
      {"string not utf-8", hex_bytes("01 06 02 C3 28"), WireErrorKind::Corrupt,
       "corrupt message: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string with a surrogate", hex_bytes("01 06 03 ED A0 80"), WireErrorKind::Corrupt,
       "corrupt message: string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"string cut inside a character", hex_bytes("01 06 02 61 E2"), WireErrorKind::Corrupt,
       "corrupt message: string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      // Allowance before input before rules: a forged length beyond 1 MiB is too large even when short.
      {"string announced at 2 MiB", hex_bytes("01 06 FC 00 00 20 00 61"), WireErrorKind::TooLarge,
       "message exceeds 1048576 byte limit"},
      {"string of 100 with 10 present", concat(hex_bytes("01 06 64"), "0123456789"), WireErrorKind::Truncated,
       "input truncated mid-message"},
      {"varint marker without its bytes", hex_bytes("01 08 00 FB 2C"), WireErrorKind::Truncated,
       "input truncated mid-message"},
      {"shape pixels announced at 4 GiB", hex_bytes("01 09 01 01 00 00 00 00 00 FC FF FF FF FF 00"),
       WireErrorKind::Truncated, "input truncated mid-message"},
      {"encoder count forged", hex_bytes("01 00 FC FF FF FF FF 00"), WireErrorKind::Truncated,
       "input truncated mid-message"},
      {"truncated before a bad bool", hex_bytes("01 08 03 01 1E"), WireErrorKind::Truncated,
       "input truncated mid-message"},
      {"truncated before bad utf-8", hex_bytes("01 06 0A C3 28"), WireErrorKind::Truncated,
       "input truncated mid-message"},
      {"too large before bad utf-8", hex_bytes("01 06 FC 00 00 20 00 FF FF"), WireErrorKind::TooLarge,
       "message exceeds 1048576 byte limit"},
  };
}

TEST(WireCodec, RefusesBrokenPayloadsWithTheRuleBroken) {
  for (const auto& c : fail_cases()) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_wire(c.payload);
    // A payload that decodes has no error to inspect, so the test must stop here before reading
    // kind and message.
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(WireCodec, RefusesToEncodeTextThatThePeerWouldFindCorrupt) {
  // Four ways to break UTF-8: a byte that can occur nowhere, a lead byte with nothing after it, an
  // encoded surrogate and a lone continuation byte. The last sits in a monitor name inside Hello,
  // which shows that the check also reaches nested strings.
  const ControlMessage messages[] = {
      M::Input{InputEvent::Text{1, "ok\xff"}},
      M::Chat{ChatMessage{1, 1, ChatSender::User, "\xc3"}},
      M::SelectMonitor{"\xed\xa0\x80"},
      M::Hello{Capabilities{{}, {MonitorInfo{"\x80", 1, 1, true}}, 1, FeatureFlags{0}}},
  };
  for (const auto& message : messages) {
    // These rows carry no name, so the printed message identifies the one that failed.
    SCOPED_TRACE(fmt_debug(message));
    auto encoded = encode_wire(message);
    ASSERT_FALSE(encoded.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the text depends on the string and is left open.
    EXPECT_EQ(encoded.error().message.rfind("message not encodable: string is not valid utf8: ", 0), 0u)
        << encoded.error().message;
  }
}

// An enum value outside its range (only reachable through a cast) is refused when encoding, not
// sent for the peer to refuse as corrupt; the last value of each enum still encodes.
TEST(WireCodec, RefusesToEncodeAnEnumValueOutsideItsRange) {
  struct Case {
    ControlMessage message;
    // True for rows that must be accepted, false for those that must be refused.
    bool encodes;
  };
  // Casts give the first value past the end: High is 3 on the wire, so 4 is the first bad quality.
  // In each refused row the other fields are valid, leaving the enum as the sole reason to refuse.
  const Case cases[] = {
      {M::SetQuality{QualityPreset::High}, true},
      {M::SetQuality{static_cast<QualityPreset>(4)}, false},
      {M::Goodbye{static_cast<ControlDisconnectReason>(3)}, false},
      {M::Chat{ChatMessage{1, 1, static_cast<ChatSender>(2), "hi"}}, false},
      {M::Input{InputEvent::MouseButton{1, MouseButton::X2, ButtonState::Up}}, true},
      {M::Input{InputEvent::MouseButton{1, static_cast<MouseButton>(5), ButtonState::Up}}, false},
      {M::Input{InputEvent::Key{1, 30, false, static_cast<ButtonState>(2)}}, false},
      {M::Input{InputEvent::AllKeysUp{static_cast<AllKeysUpReason>(3)}}, false},
      {M::Cursor{CursorMessage{CursorMessage::Shape{1, 1, 1, 0, 0, static_cast<CursorShapeFormat>(3), {0, 0, 0, 0}}}},
       false},
      {M::Hello{Capabilities{{EncoderCapabilities{static_cast<EncoderKind>(2), VideoCodec::H264, 1, 1, 1}}, {}, 1,
                             FeatureFlags{0}}},
       false},
      {M::Hello{Capabilities{{EncoderCapabilities{EncoderKind::Software, static_cast<VideoCodec>(1), 1, 1, 1}}, {}, 1,
                             FeatureFlags{0}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt_debug(c.message));
    auto encoded = encode_wire(c.message);
    if (c.encodes) {
      ASSERT_TRUE(encoded.ok()) << encoded.error().message;
      // Decoding the result shows that the reader's range also includes this value, so both sides
      // agree on where the enum ends.
      EXPECT_TRUE(decode_wire(*encoded).ok());
      continue;
    }
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.error().code, base::ErrorCode::InvalidInput);
    EXPECT_EQ(encoded.error().message.rfind("message not encodable: enum value ", 0), 0u) << encoded.error().message;
  }
}

TEST(WireCodec, UnsupportedVersionKeepsTheByteThatArrived) {
  auto decoded = decode_wire(hex_bytes("02 04"));
  ASSERT_FALSE(decoded.ok());
  // The error keeps both numbers as fields, so a caller can compare versions without parsing the
  // message.
  EXPECT_EQ(decoded.error().got, 2);
  EXPECT_EQ(decoded.error().speaks, 1);
  // The conversion consumes the decode result, so it comes after the checks on its error. In the
  // converted error the message is a plain field, while the decode error builds it through a
  // function.
  EXPECT_EQ(std::move(decoded).to_result().error().message, "unsupported wire version 2 (this build speaks 1)");
}

// A chat body sized so that the whole body lands exactly on the limit, and one byte past it.
TEST(WireCodec, BodyLimitIsExactAndOversizeIsRefusedWithoutAborting) {
  // Body: 0A, id 01, ts 01, sender 00, length FC xx xx xx xx, then the text: 9 bytes of overhead.
  const std::size_t text_len = MAX_WIRE_MESSAGE_BYTES - 9;
  // The length takes the five-byte FC form because 1048567 is above 65535. With index, id,
  // timestamp and sender at one byte each, that makes the 9 bytes of overhead; larger ids would
  // push the body over the limit.
  ControlMessage fits = M::Chat{ChatMessage{1, 1, ChatSender::User, std::string(text_len, 'a')}};
  EXPECT_EQ(encode_wire_size(fits), MAX_WIRE_MESSAGE_BYTES);
  auto encoded = encode_wire(fits);
  ASSERT_TRUE(encoded.ok());
  // The limit covers the body alone, so the largest legal payload is one byte longer than
  // MAX_WIRE_MESSAGE_BYTES.
  EXPECT_EQ(encoded->size(), MAX_WIRE_MESSAGE_BYTES + 1);
  auto decoded = decode_wire(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), fits);

  // One more character gives a body of 1048577 bytes, which must come back as an error value.
  ControlMessage over = M::Chat{ChatMessage{1, 1, ChatSender::User, std::string(text_len + 1, 'a')}};
  auto refused = encode_wire(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "message exceeds 1048576 byte limit");

  // The same oversize body crafted by hand: the reader's allowance runs out first.
  base::Bytes crafted = hex_bytes("01 0A 01 01 00 FC 00 00 10 00");  // announces 1 MiB of text
  // All the announced text is really present, so truncation cannot be the cause. The 9 bytes
  // already read leave an allowance of 1048567, less than the 1048576 announced.
  crafted.resize(crafted.size() + MAX_WIRE_MESSAGE_BYTES, 'a');
  auto too_large = decode_wire(crafted);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().kind, WireErrorKind::TooLarge);

  // Pixels are charged one by one: a body that runs past the limit inside a byte list is too large.
  base::Bytes shape = hex_bytes("01 09 01 01 00 00 00 00 00 FC 00 00 10 00");
  // Here 13 body bytes precede the pixels, so the allowance runs out after 1048563 of them, with
  // input still left. In the 4 GiB row of fail_cases the input ends first, which is why that one
  // reports Truncated.
  shape.resize(shape.size() + MAX_WIRE_MESSAGE_BYTES, 0);
  auto shape_result = decode_wire(shape);
  ASSERT_FALSE(shape_result.ok());
  EXPECT_EQ(shape_result.error().kind, WireErrorKind::TooLarge);
}

}  // namespace
}  // namespace protocol
