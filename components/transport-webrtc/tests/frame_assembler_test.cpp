#include "frame_assembler.hpp"

#include <gtest/gtest.h>

#include "video_framing.hpp"

namespace transport {
namespace {

constexpr std::uint8_t kExtId = 3;
const base::Instant kT0 = base::Instant{} + std::chrono::seconds(100);

// A packet of a frame: `kind` 'k' starts a key frame (IDR slice), 'd' a delta frame, 'c' continues,
// 'x' is a payload the depacketizer refuses.
struct P {
  std::uint16_t seq;
  char kind;
  bool marker;
  std::optional<std::uint64_t> frame_id = std::nullopt;
  std::uint32_t ts = 1000;
};

rtc::rtp::Packet make(const P& p) {
  rtc::rtp::Packet packet;
  packet.header.sequence_number = p.seq;
  packet.header.marker = p.marker;
  packet.header.timestamp = p.ts;
  switch (p.kind) {
    case 'k': packet.payload = {0x65, 1, 2, 3}; break;
    case 'd': packet.payload = {0x41, 4, 5, 6}; break;
    case 'c': packet.payload = {0x01, 7, 8}; break;
    default: packet.payload = {0x79, 0, 0}; break;
  }
  if (p.frame_id) {
    EXPECT_TRUE(packet.header.set_extension(kExtId, frame_id_bytes(*p.frame_id)).ok());
  }
  return packet;
}

struct Outcome {
  std::vector<node::ReceivedVideoFrame> frames;
  std::uint32_t dropped = 0;
  std::uint32_t ignored = 0;
};

Outcome feed(FrameAssembler& assembler, const std::vector<P>& packets, std::uint8_t ext_id = kExtId) {
  Outcome out;
  int i = 0;
  for (const auto& p : packets) {
    auto step = assembler.push(make(p), ext_id, kT0 + std::chrono::milliseconds(i++));
    out.dropped += step.frames_dropped;
    out.ignored += step.ignored ? 1 : 0;
    if (step.frame) out.frames.push_back(std::move(*step.frame));
  }
  return out;
}

TEST(FrameAssembler, SequenceCases) {
  struct Case {
    const char* name;
    std::vector<P> packets;
    std::vector<std::uint16_t> frame_first_seq;  // the first sequence number of each frame delivered
    std::uint32_t dropped;
    std::uint32_t ignored;
    std::vector<std::uint32_t> lost;  // lost_packets of each delivered frame
  };
  const Case cases[] = {
      {"complete frames", {{10, 'k', false}, {11, 'c', true}, {12, 'd', true}}, {10, 12}, 0, 0, {0, 0}},
      {"a gap inside a frame drops it and skips to the next marker",
       {{10, 'd', false}, {11, 'c', false}, {13, 'c', false}, {14, 'c', true}, {15, 'd', false}, {16, 'c', true}},
       {15}, 1, 0, {0}},
      {"a gap between frames costs nothing", {{10, 'd', true}, {12, 'd', true}}, {10, 12}, 0, 0, {0, 0}},
      {"gaps while resynchronising are counted for the next frame",
       {{10, 'd', false}, {12, 'c', false}, {15, 'c', true}, {16, 'd', true}}, {16}, 1, 0, {2}},
      {"a repeated packet is ignored", {{10, 'd', false}, {11, 'c', false}, {11, 'c', false}, {12, 'c', true}}, {10}, 0, 1, {0}},
      {"a late packet (a retransmission) is ignored and does not move the newest number",
       {{10, 'd', false}, {12, 'c', false}, {11, 'c', false}, {13, 'c', true}, {14, 'd', true}}, {14}, 1, 1, {0}},
      {"a late packet after a frame does not cost the next frame",
       {{10, 'd', true}, {11, 'd', true}, {9, 'd', true}, {12, 'd', true}}, {10, 11, 12}, 0, 1, {0, 0, 0}},
      {"sequence numbers wrap", {{65534, 'd', false}, {65535, 'c', false}, {0, 'c', true}, {1, 'd', true}}, {65534, 1}, 0, 0, {0, 0}},
      {"half the number space behind counts as late", {{40000, 'd', true}, {7232, 'd', true}, {40001, 'd', true}}, {40000, 40001}, 0, 1,
       {0, 0}},
      {"a refused payload drops the frame and resynchronises",
       {{10, 'd', false}, {11, 'x', false}, {12, 'c', true}, {13, 'd', true}}, {13}, 1, 0, {0}},
      {"a refused payload with the marker ends the frame there", {{10, 'd', false}, {11, 'x', true}, {12, 'd', true}}, {12}, 1, 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameAssembler assembler;
    const Outcome out = feed(assembler, c.packets);
    EXPECT_EQ(out.dropped, c.dropped);
    EXPECT_EQ(out.ignored, c.ignored);
    ASSERT_EQ(out.frames.size(), c.frame_first_seq.size());
    for (std::size_t i = 0; i < out.frames.size(); ++i) {
      EXPECT_EQ(out.frames[i].lost_packets, c.lost[i]) << "frame " << i;
    }
  }
}

TEST(FrameAssembler, FrameFactsComeFromTheRightPackets) {
  FrameAssembler assembler;
  // The id rides on the second packet: its timestamp is the frame's; the arrival is the first packet's.
  const Outcome out = feed(assembler, {{10, 'k', false, std::nullopt, 500}, {11, 'c', false, 42, 600}, {12, 'c', true, 43, 700}});
  ASSERT_EQ(out.frames.size(), 1u);
  const auto& frame = out.frames[0];
  EXPECT_EQ(frame.frame_id, 42u);
  EXPECT_EQ(frame.rtp_timestamp, 600u);
  EXPECT_EQ(frame.received_at, kT0);
  EXPECT_TRUE(frame.keyframe);
  EXPECT_EQ(frame.data, (base::Bytes{0, 0, 0, 1, 0x65, 1, 2, 3, 0, 0, 0, 1, 0x01, 7, 8, 0, 0, 0, 1, 0x01, 7, 8}));

  // Without an id the last packet's timestamp stands; a delta frame is no key frame.
  const Outcome plain = feed(assembler, {{13, 'd', false, std::nullopt, 800}, {14, 'c', true, std::nullopt, 900}});
  ASSERT_EQ(plain.frames.size(), 1u);
  EXPECT_EQ(plain.frames[0].frame_id, std::nullopt);
  EXPECT_EQ(plain.frames[0].rtp_timestamp, 900u);
  EXPECT_FALSE(plain.frames[0].keyframe);
}

TEST(FrameAssembler, FrameIdNeedsTheNegotiatedIdAndEightBytes) {
  FrameAssembler unknown;
  EXPECT_EQ(feed(unknown, {{1, 'd', true, 7}}, 0).frames.at(0).frame_id, std::nullopt);
  FrameAssembler other_id;
  EXPECT_EQ(feed(other_id, {{1, 'd', true, 7}}, 9).frames.at(0).frame_id, std::nullopt);

  FrameAssembler short_value;
  rtc::rtp::Packet packet = make({1, 'd', true});
  ASSERT_TRUE(packet.header.set_extension(kExtId, base::Bytes(7, 1)).ok());
  auto step = short_value.push(packet, kExtId, kT0);
  ASSERT_TRUE(step.frame);
  EXPECT_EQ(step.frame->frame_id, std::nullopt);
}

TEST(FrameAssembler, OversizedAccessUnitWaitsForTheNextKeyFrame) {
  FrameAssembler assembler(10);  // one packet of a frame fits, a second does not
  const Outcome out = feed(assembler, {
                                          {1, 'd', false}, {2, 'c', false}, {3, 'c', false}, {4, 'c', true},  // too big
                                          {5, 'd', true},                                                     // not decodable
                                          {6, 'k', true},                                                     // recovers
                                          {7, 'd', true},
                                      });
  EXPECT_EQ(out.dropped, 2u);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_TRUE(out.frames[0].keyframe);
  EXPECT_FALSE(out.frames[1].keyframe);
}

TEST(FrameAssembler, EndlessFragmentIsBounded) {
  FrameAssembler assembler(4096);
  // A peer that starts a fragmented unit and never ends it.
  rtc::rtp::Packet start = make({1, 'd', false});
  start.payload = base::Bytes(1000, 0x11);
  start.payload[0] = 0x7C;
  start.payload[1] = 0x81;
  std::uint32_t dropped = assembler.push(start, 0, kT0).frames_dropped;
  for (std::uint16_t seq = 2; seq < 100; ++seq) {
    rtc::rtp::Packet more = start;
    more.header.sequence_number = seq;
    more.payload[1] = 0x01;
    dropped += assembler.push(more, 0, kT0).frames_dropped;
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(assembler.resyncing());
}

}  // namespace
}  // namespace transport
