/*
 * Checks the RTP packet coder against hand-written bytes and through its own editing calls. Fixed
 * vectors are parsed, compared field by field and written back, malformed ones have to fail, and
 * headers built with set_extension are marshalled and compared. Several tests also hold
 * marshal_size against the real output length, which catches the two drifting apart.
 */
#include "rtc/rtp/packet.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace rtc::rtp {
namespace {

// The vectors use the canonical layout, with padding just at the end of a block, because marshal
// reproduces no other. In the first, 10 aa is id 1 with one byte, 21 bb cc is id 2 with two, and
// three zeros fill the second word.
TEST(RtpPacket, HandMadeVectorsParseAndWriteBack) {
  struct Case {
    const char* name;
    const char* hex;
    std::optional<std::uint16_t> profile;
    std::vector<Extension> extensions;
    std::vector<std::uint32_t> csrcs;
    std::uint8_t padding;
    const char* payload;
  };
  const Case cases[] = {
      {"one-byte extensions", "90e01234 00000010 deadbeef bede0002 10aa21bb cc000000 010203", kOneByteProfile,
       {{1, {0xAA}}, {2, {0xBB, 0xCC}}}, {}, 0, "010203"},
      {"two-byte extensions", "90601234 00000010 deadbeef 10000002 01001003 11223300 ff", kTwoByteProfile,
       {{1, {}}, {16, {0x11, 0x22, 0x33}}}, {}, 0, "ff"},
      {"padding", "a0601234 00000010 deadbeef abcd0000 03", std::nullopt, {}, {}, 3, "abcd"},
      {"csrcs", "82601234 00000010 deadbeef 00000001 00000002 77", std::nullopt, {}, {1, 2}, 0, "77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes wire = hex_bytes(c.hex);
    auto p = Packet::unmarshal(wire);
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->header.sequence_number, 0x1234);
    EXPECT_EQ(p->header.timestamp, 0x10u);
    EXPECT_EQ(p->header.ssrc, 0xDEADBEEFu);
    EXPECT_EQ(p->header.extension_profile, c.profile);
    EXPECT_EQ(p->header.extensions, c.extensions);
    EXPECT_EQ(p->header.csrcs, c.csrcs);
    EXPECT_EQ(p->padding_size, c.padding);
    EXPECT_EQ(p->payload, hex_bytes(c.payload));
    EXPECT_EQ(p->marshal(), wire);
    // Here the size covers the whole packet, with payload and padding.
    EXPECT_EQ(p->marshal_size(), wire.size());
  }
  auto first = Packet::unmarshal(hex_bytes(cases[0].hex));
  // The second byte is 0xE0: the marker bit plus payload type 96.
  EXPECT_TRUE(first->header.marker);
  EXPECT_EQ(first->header.payload_type, 96);
}

TEST(RtpPacket, OneByteReservedIdEndsTheBlockAndPaddingBytesAreSkipped) {
  // id 1 (1 byte), a padding byte, id 2 (1 byte), then id 15 which stops the parse.
  auto p = Packet::unmarshal(hex_bytes("90601234 00000010 deadbeef bede0002 10aa0020 bbf0cc00"));
  ASSERT_TRUE(p.ok());
  // The bytes after 0xF0 are dropped without an error, so this packet would not marshal back to
  // the same bytes.
  ASSERT_EQ(p->header.extensions.size(), 2u);
  EXPECT_EQ(p->header.get_extension(2)->size(), 1u);
  EXPECT_FALSE(p->header.get_extension(15).has_value());
}

// Each string breaks one rule of the parser. In 13aa0000 the element claims four bytes where three
// remain, and in 0105aabb it claims five where two remain.
TEST(RtpPacket, MalformedInputIsRejected) {
  const char* cases[] = {
      "",
      "80601234 00000010 deadbe",             // short header
      "40601234 00000010 deadbeef",           // version 1
      "82601234 00000010 deadbeef 00000001",  // two CSRCs announced, one present
      "90601234 00000010 deadbeef bede",      // truncated extension header
      "90601234 00000010 deadbeef bede0002 10aa0000",  // block overruns the packet
      "90601234 00000010 deadbeef bede0001 13aa0000",  // one-byte element overruns its block
      "90601234 00000010 deadbeef 10000001 0105aabb",  // two-byte element overruns its block
      "a0601234 00000010 deadbeef aabb0000",  // padding count 0
      "a0601234 00000010 deadbeef aabb0009",  // padding count beyond the payload
      "a0601234 00000010 deadbeef",           // padding flag without bytes
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(Packet::unmarshal(hex_bytes(hex)).ok());
  }
}

TEST(RtpPacket, SetExtensionPicksAndUpgradesTheForm) {
  Packet p;
  p.header.ssrc = 7;
  p.payload = {1, 2, 3};
  const base::Bytes two{0xAB, 0xCD};
  ASSERT_TRUE(p.header.set_extension(5, two).ok());
  EXPECT_EQ(p.header.extension_profile, kOneByteProfile);
  // One element byte and two payload bytes make 3, padded to 4, after the 4-byte block header.
  EXPECT_EQ(p.header.marshal_size(), 12u + 4 + 4);

  ASSERT_TRUE(p.header.set_extension(5, base::Bytes{0x01}).ok());  // replaces, not adds
  EXPECT_EQ(p.header.extensions.size(), 1u);

  const base::Bytes seventeen(17, 0x42);
  ASSERT_TRUE(p.header.set_extension(3, seventeen).ok());
  EXPECT_EQ(p.header.extension_profile, kTwoByteProfile);  // 17 bytes do not fit the one-byte form

  // An id of 200 is also beyond the one-byte range, but the block is already in two-byte form by
  // now.
  ASSERT_TRUE(p.header.set_extension(200, two).ok());
  auto back = Packet::unmarshal(p.marshal());
  ASSERT_TRUE(back.ok());
  // Covers the profile as well, so the parsed block must have kept the two-byte form.
  EXPECT_EQ(*back, p);
  EXPECT_EQ(p.marshal().size(), p.marshal_size());
  EXPECT_EQ(base::Bytes(back->header.get_extension(200)->begin(), back->header.get_extension(200)->end()), two);

  EXPECT_FALSE(p.header.set_extension(0, two).ok());
  // 256 is the first size that the one-byte length field of a two-byte element cannot express.
  EXPECT_FALSE(p.header.set_extension(9, base::Bytes(256, 0)).ok());

  EXPECT_TRUE(p.header.remove_extension(5));
  EXPECT_TRUE(p.header.remove_extension(3));
  EXPECT_TRUE(p.header.remove_extension(200));
  EXPECT_FALSE(p.header.remove_extension(200));
  // The profile goes away with the last extension, which leaves 12 header bytes and 3 of payload.
  EXPECT_FALSE(p.header.extension_profile.has_value());
  EXPECT_EQ(p.marshal().size(), 15u);

  p.header.csrcs.assign(16, 9);  // only 15 fit the header
  // Both sides have to cut the list to 15 entries, giving 12 + 60 + 3 = 75 bytes.
  EXPECT_EQ(p.marshal().size(), p.marshal_size());
}

// Pins the exact bytes: id 1 with eight bytes starts with 0x17, and id 2 with two bytes starts
// with 0x21. Together they take 9 + 3 = 12 bytes, so the word count is 3 and no padding is added.
TEST(RtpPacket, FrameIdAndTransportSequenceShareOneOneByteBlock) {
  Packet p;
  p.header.ssrc = 0xDEADBEEF;
  const base::Bytes frame_id{0, 0, 0, 0, 0, 0, 0, 1};
  const base::Bytes transport_seq{0x01, 0x02};
  ASSERT_TRUE(p.header.set_extension(1, frame_id).ok());
  ASSERT_TRUE(p.header.set_extension(2, transport_seq).ok());
  EXPECT_EQ(p.marshal(), hex_bytes("90000000 00000000 deadbeef bede0003 17000000 00000000 01210102"));
}

// Profile 0xABCD is neither RFC 8285 form, so the block is stored whole and returned unchanged.
// Adding an element to it is refused, since its inner layout is unknown.
TEST(RtpPacket, OpaqueExtensionBlockPassesThrough) {
  const base::Bytes wire = hex_bytes("90601234 00000010 deadbeef abcd0001 01020304 ee");
  auto p = Packet::unmarshal(wire);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->header.extension_profile, 0xABCD);
  EXPECT_EQ(p->marshal(), wire);
  EXPECT_FALSE(p->header.set_extension(1, base::Bytes{1}).ok());
}

// The second bytes are 200, 205 and 96, of which the first two lie within 192 to 223. A single
// byte is too short to decide and counts as not RTCP.
TEST(RtpPacket, RtcpIsToldApartByPayloadType) {
  EXPECT_TRUE(is_rtcp(hex_bytes("80c8")));   // SR
  EXPECT_TRUE(is_rtcp(hex_bytes("81cd")));   // RTPFB
  EXPECT_FALSE(is_rtcp(hex_bytes("8060")));  // PT 96
  EXPECT_FALSE(is_rtcp(hex_bytes("80")));
}

}  // namespace
}  // namespace rtc::rtp
