#include "rtc/rtcp/packet.hpp"

#include <gtest/gtest.h>

#include "hex_bytes.hpp"

namespace rtc::rtcp {
namespace {

struct Vector {
  const char* name;
  const char* hex;
  Packet expected;
  std::vector<std::uint32_t> destinations;
};

std::vector<Vector> vectors() {
  return {
      {"sender report", "81c8000c 00000001 00000010 00008000 00000100 00000005 00000064"
                        " 00000002 80ffffff 00010010 00000020 00001234 00000005",
       SenderReport{1, 0x0000001000008000ull, 0x100, 5, 100, {{2, 0x80, -1, 0x10010, 0x20, 0x1234, 5}}, {}}, {2, 1}},
      {"receiver report", "81c90007 00000001 00000002 10000003 0000ffff 00000009 00000000 00000000",
       ReceiverReport{1, {{2, 0x10, 3, 0xFFFF, 9, 0, 0}}, {}}, {2}},
      {"sdes", "81ca0003 00000001 01036162 63000000", SourceDescription{{{1, {{1, "abc"}}}}}, {1}},
      {"bye", "81cb0002 00000001 03627965", Goodbye{{1}, "bye"}, {1}},
      {"nack", "81cd0003 00000001 00000002 00640005", TransportLayerNack{1, 2, {{100, 5}}}, {2}},
      {"pli", "81ce0002 00000001 00000002", PictureLossIndication{1, 2}, {2}},
      {"fir", "84ce0004 00000001 00000000 00000002 07000000", FullIntraRequest{1, 0, {{2, 7}}}, {2}},
      {"twcc", "8fcd0006 00000001 00000002 00640003 00000100 d20004ff fc000000",
       TransportLayerCc{1, 2, 100, 1, 0, {{true, 4}, {false, 0}, {true, -4}}}, {2}},
      {"rfc 8888 feedback", "8bcd0005 00000001 00000002 00100001 80000000 12345678",
       CongestionControlFeedback{1, {{2, 0x10, {0x8000}}}, 0x12345678}, {2}},
      {"app (raw)", "80cc0002 00000001 6e616d65", RawPacket{204, 0, hex_bytes("000000016e616d65")}, {}},
  };
}

TEST(RtcpPacket, EachTypeParsesFromAndWritesToItsVector) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    const base::Bytes wire = hex_bytes(v.hex);
    auto parsed = unmarshal(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0], v.expected);
    EXPECT_EQ(marshal(v.expected), wire);
    EXPECT_EQ(destination_ssrcs((*parsed)[0]), v.destinations);
  }
}

TEST(RtcpPacket, CompoundOfEveryTypeRoundTrips) {
  base::Bytes wire;
  std::vector<Packet> expected;
  for (const auto& v : vectors()) {
    const base::Bytes one = hex_bytes(v.hex);
    wire.insert(wire.end(), one.begin(), one.end());
    expected.push_back(v.expected);
  }
  auto parsed = unmarshal(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(marshal(*parsed), wire);
}

TEST(RtcpPacket, PaddedPacketLosesItsPadding) {
  // A PLI with the P bit and 4 padding bytes.
  auto parsed = unmarshal(hex_bytes("a1ce0003 00000001 00000002 00000004"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)[0], Packet(PictureLossIndication{1, 2}));
}

TEST(RtcpPacket, MalformedInputIsRejected) {
  const char* cases[] = {
      "",
      "81c8",                                      // truncated header
      "41ce0002 00000001 00000002",                // version 1
      "81ce0004 00000001 00000002",                // length overruns the datagram
      "a1ce0002 00000001 00000000",                // padding count 0
      "a1ce0002 00000001 00000009",                // padding count beyond the body
      "80c80001 00000001",                         // sender report without its sender info
      "81c90001 00000001",                         // receiver report announcing a missing block
      "81ca0002 00000001 01056162",                // sdes item overruns
      "81ca0001 00000001",                         // sdes chunk without an end item
      "82cb0001 00000001",                         // bye announcing two sources, one present
      "81cd0002 00000001 00000002",                // nack without items
      "81ce0001 00000001",                         // pli without media ssrc
      "84ce0003 00000001 00000000 00000002",       // fir with half an entry
      "8fcd0004 00000001 00000002 00640003 00000100",           // twcc without chunks
      "8fcd0005 00000001 00000002 00640003 00000100 20030000",  // twcc lacking its deltas
      "8fcd0005 00000001 00000002 00640002 00000100 60020000",  // twcc reserved symbol
      "8bcd0004 00000001 00000002 00100000 12345678",           // ccfb num_reports 0
      "8bcd0004 00000001 00000002 00100004 12345678",           // ccfb metrics overrun
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(unmarshal(hex_bytes(hex)).ok());
  }
}

TEST(RtcpPacket, TwccRoundTripsRunsVectorsAndLargeDeltas) {
  TransportLayerCc fb{9, 10, 65530, -3, 7, {}};
  for (int i = 0; i < 20; ++i) fb.packets.push_back({true, 3});       // a run of small deltas
  for (int i = 0; i < 9000; ++i) fb.packets.push_back({false, 0});    // a run longer than one chunk holds
  for (int i = 0; i < 5; ++i) fb.packets.push_back({i % 2 == 0, i % 2 == 0 ? 1 : 0});  // a one-bit vector
  fb.packets.push_back({true, 300});                                  // large
  fb.packets.push_back({true, -40});                                  // negative
  fb.packets.push_back({false, 0});
  auto parsed = unmarshal(marshal(fb));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ((*parsed)[0], Packet(fb));
}

TEST(RtcpPacket, NackPairsCoverWrapAroundAndGaps) {
  const std::uint16_t seqs[] = {65534, 65535, 0, 14, 15, 40};
  auto pairs = TransportLayerNack::pairs_from(seqs);
  ASSERT_EQ(pairs.size(), 3u);  // 65534 covers up to 14; 15 and 40 start new items
  TransportLayerNack nack{1, 2, pairs};
  EXPECT_EQ(nack.sequence_numbers(), std::vector<std::uint16_t>(std::begin(seqs), std::end(seqs)));
  EXPECT_EQ(compact_ntp(0x1122334455667788ull), 0x33445566u);
}

}  // namespace
}  // namespace rtc::rtcp
