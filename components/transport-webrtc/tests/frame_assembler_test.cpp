/*
 * Replays hand-written packet sequences into FrameAssembler and checks which frames come out,
 * when, and with what loss counts. Time is simulated: each push and timeout is given an instant
 * counted from kT0, so no test sleeps or reads a clock. The table tests describe packets in
 * shorthand, which make() turns into RTP packets and run() plays in arrival order, firing the
 * assembler's deadlines in between. The remaining tests push packets directly to check frame ids,
 * timestamps, the size cap and the detection of frame starts.
 */
#include "frame_assembler.hpp"

#include <gtest/gtest.h>

#include "video_framing.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kExtId = 3;
const base::Instant kT0 = base::Instant{} + std::chrono::seconds(100);
// Also the largest arrival value, so lost packets sort to the end of the list, where run() skips
// them.
constexpr std::uint32_t kLost = 0xFFFFFFFF;  // "the packet never arrives"

// A packet: `kind` 'k' is the first slice of a key frame (IDR), 'd' the first slice of a delta frame,
// 'c' a later slice of the same picture, 'x' a payload the depacketizer refuses. Each frame's packets
// carry its id; `at` is the arrival in milliseconds after kT0, kLost for a packet the link lost.
struct P {
  std::uint16_t seq;
  char kind;
  bool marker;
  std::uint64_t frame;
  std::uint32_t at;
};

// Builds the RTP packet for one shorthand entry. The first payload byte gives the slice type, and
// the top bit of the second decides whether a picture starts: first_mb_in_slice is Exp-Golomb
// coded, where a leading 1 bit means 0. So 0x88 and 0x9A start a picture, and 0x12 continues one.
rtc::rtp::Packet make(const P& p) {
  rtc::rtp::Packet packet;
  packet.header.sequence_number = p.seq;
  packet.header.marker = p.marker;
  packet.header.timestamp = static_cast<std::uint32_t>(p.frame * 3000);
  switch (p.kind) {
    case 'k': packet.payload = {0x65, 0x88, 1, 2}; break;  // first_mb_in_slice 0
    case 'd': packet.payload = {0x41, 0x9A, 4, 5}; break;  // first_mb_in_slice 0
    case 'c': packet.payload = {0x41, 0x12, 7, 8}; break;  // first_mb_in_slice > 0
    default: packet.payload = {0x79, 0, 0}; break;
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(packet.header.set_extension(kExtId, frame_id_bytes(p.frame)).ok());
  return packet;
}

// What came out: each frame's id (0 for a loss notice), its lost_packets and when it came out.
struct Out {
  std::uint64_t frame;
  std::uint32_t lost;
  std::uint32_t at;
  bool operator==(const Out&) const = default;
};
// Lets gtest print readable values when two lists of frames differ.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{frame " << o.frame << ", lost " << o.lost << ", at " << o.at << "}";
}

struct Played {
  std::vector<Out> out;
  std::uint32_t dropped = 0;
  std::uint32_t ignored = 0;
  std::uint32_t repaired = 0;
};

// run() plays the packets in order of arrival as a driver would, handling the assembler's timeouts
// between arrivals and up to `end_ms`.
Played run(FrameAssembler& a, std::vector<P> packets, std::uint32_t end_ms = 2000) {
  // The sort is stable, so packets with the same arrival time keep the order in which the case
  // lists them.
  std::stable_sort(packets.begin(), packets.end(), [](const P& x, const P& y) { return x.at < y.at; });
  Played r;
  auto take = [&](AssemblyStep step, base::Instant at) {
    r.dropped += step.frames_dropped;
    r.ignored += step.ignored;
    r.repaired += step.repaired;
    for (const auto& f : step.frames) {
      // A frame without data is a loss notice and is written as id 0. A frame with data but no id
      // would read as 0 too, so the cases number their frames from 1.
      r.out.push_back({f.data.empty() ? 0 : f.frame_id.value_or(0), f.lost_packets,
                       static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - kT0).count())});
    }
  };
  // Each timeout is handled at its own deadline, not at the time of the next packet, so `at` shows
  // when the assembler gave up. The loop ends only once handle_timeout() clears the deadline or
  // moves it past `t`.
  auto timeouts_until = [&](base::Instant t) {
    for (auto due = a.poll_timeout(); due && *due <= t; due = a.poll_timeout()) take(a.handle_timeout(*due), *due);
  };
  for (const P& p : packets) {
    if (p.at == kLost) continue;
    const base::Instant at = kT0 + std::chrono::milliseconds(p.at);
    // Deadlines come first: one that falls exactly on a packet's arrival fires before that packet
    // is pushed.
    timeouts_until(at);
    take(a.push(make(p), kExtId, at), at);
  }
  // Lets the waits still open after the last packet run out, so frames held behind a hole also
  // reach the result.
  timeouts_until(kT0 + std::chrono::milliseconds(end_ms));
  return r;
}

// The repair wait of a fresh assembler: 4 x 100 ms + 30 ms.
constexpr std::uint32_t kWait = 430;

TEST(FrameAssembler, HoldsFramesForTheirRepairAndGivesUpWhenItDoesNotCome) {
  // Rows that leave out `dropped` and `ignored` expect zero for both.
  struct Case {
    const char* name;
    std::vector<P> packets;
    std::vector<Out> out;
    std::uint32_t dropped = 0;
    std::uint32_t ignored = 0;
  };
  // Packets read {seq, kind, marker, frame, at} and results {frame, lost, at}. When a hole is not
  // filled, packet 12 reveals at 1 ms that 11 is missing, so frame 2 comes out at 1 + 430 = 431 ms
  // with one packet lost. In the long jump, 11 to 2999 are missing, which makes 2989; after the
  // outage, 12 to 62 are missing, which makes 51. Both of those are reported on arrival, without
  // the wait.
  const Case cases[] = {
      {"whole frames pass at once",
       {{10, 'k', false, 1, 0}, {11, 'c', true, 1, 1}, {12, 'd', true, 2, 16}},
       {{1, 0, 1}, {2, 0, 16}}},
      {"reordered packets complete their frame",
       {{10, 'd', false, 1, 0}, {12, 'c', true, 1, 1}, {11, 'c', false, 1, 3}, {13, 'd', true, 2, 16}},
       {{1, 0, 3}, {2, 0, 16}}},
      {"a resend within the wait completes its frame, and the frames behind it come out with it, in order",
       {{10, 'd', false, 1, 0}, {11, 'c', false, 1, kLost}, {12, 'c', true, 1, 1}, {13, 'd', true, 2, 16},
        {14, 'd', true, 3, 33}, {11, 'c', false, 1, 40}},
       {{1, 0, 40}, {2, 0, 40}, {3, 0, 40}}},
      {"a hole that is not filled in time costs its frame; the next frame says how many packets were lost",
       {{10, 'd', false, 1, 0}, {11, 'c', false, 1, kLost}, {12, 'c', true, 1, 1}, {13, 'd', false, 2, 16},
        {14, 'c', true, 2, 17}},
       {{2, 1, 1 + kWait}},
       1},
      {"a resend after the frame was given up is ignored",
       {{10, 'd', true, 1, 0}, {11, 'd', true, 2, kLost}, {12, 'd', true, 3, 16}, {11, 'd', true, 2, 500}},
       {{1, 0, 0}, {3, 1, 16 + kWait}},
       1,
       1},
      {"a frame whose start was lost is skipped up to the next picture, not to its own later slices",
       {{9, 'd', true, 1, 0}, {10, 'd', false, 2, kLost}, {11, 'c', false, 2, 1}, {12, 'c', true, 2, 2},
        {13, 'd', true, 3, 16}},
       {{1, 0, 0}, {3, 1, 1 + kWait}},
       1},
      {"a lost last packet with nothing after it ends in a loss notice; the next frame is whole",
       {{10, 'd', false, 1, 0}, {11, 'c', true, 1, kLost}, {12, 'd', false, 2, 900}, {13, 'c', true, 2, 901}},
       {{0, 1, kWait}, {2, 0, 901}},
       1},
      {"a repeated packet is ignored",
       {{10, 'd', false, 1, 0}, {10, 'd', false, 1, 1}, {11, 'c', true, 1, 2}},
       {{1, 0, 2}},
       0,
       1},
      {"sequence numbers wrap",
       {{65534, 'd', false, 1, 0}, {65535, 'c', false, 1, 1}, {0, 'c', true, 1, 2}, {1, 'd', true, 2, 16}},
       {{1, 0, 2}, {2, 0, 16}}},
      {"a refused payload costs its frame at once",
       {{10, 'd', false, 1, 0}, {11, 'x', false, 1, 1}, {12, 'c', true, 1, 2}, {13, 'd', true, 2, 16}},
       {{0, 3, 2}, {2, 0, 16}},
       1},
      {"a jump further than the sender keeps packets is reported at once and starts over at the next picture",
       {{10, 'd', true, 1, 0}, {3000, 'c', false, 2, 16}, {3001, 'c', true, 2, 17}, {3002, 'd', true, 3, 33}},
       {{1, 0, 0}, {0, 2989, 16}, {3, 0, 33}},
       1},
      {"the hole an outage left is given up as soon as the link is back: the next frame says what was lost",
       {{10, 'd', true, 1, 0}, {11, 'd', true, 2, 16}, {63, 'd', true, 54, 1516}, {64, 'd', true, 55, 1533}},
       {{1, 0, 0}, {2, 0, 16}, {54, 51, 1516}, {55, 0, 1533}},
       1},
      {"a packet or two lost as the stream resumes after a pause are still repaired",
       {{10, 'd', true, 1, 0}, {11, 'd', false, 2, kLost}, {12, 'c', true, 2, 1000}, {11, 'd', false, 2, 1020}},
       {{1, 0, 0}, {2, 0, 1020}}},
      {"a stream that begins inside a picture asks for the next one at once",
       {{10, 'c', false, 1, 0}, {11, 'c', true, 1, 1}, {12, 'd', true, 2, 16}},
       {{0, 1, 0}, {2, 0, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assembler for each row, so that sequence state and the learned repair wait do not
    // carry over.
    FrameAssembler assembler;
    const Played r = run(assembler, c.packets);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.ignored, c.ignored);
    // By the end of the run every packet must have left the assembler, in a frame or as a loss.
    EXPECT_EQ(assembler.held_packets(), 0u);
  }
}

// The wait follows what holes took to fill, never below the path's round trip, within its bounds.
TEST(FrameAssembler, TheRepairWaitFollowsTheRepairTime) {
  FrameAssembler a;
  EXPECT_EQ(a.repair_wait(), 430ms);
  std::vector<P> packets;
  std::uint16_t seq = 10;
  for (std::uint32_t frame = 1; frame <= 20; ++frame) {
    // Frames are 33 ms apart and the resend comes after 20 ms, so each hole closes before the next
    // opens. The first and third packets arrive together; the third reveals the hole.
    const std::uint32_t at = frame * 33;
    packets.push_back({seq, 'd', false, frame, at});
    packets.push_back({static_cast<std::uint16_t>(seq + 1), 'c', false, frame, at + 20});  // resent after 20 ms
    packets.push_back({static_cast<std::uint16_t>(seq + 2), 'c', true, frame, at});
    seq += 3;
  }
  const Played r = run(a, packets);
  EXPECT_EQ(r.repaired, 20u);
  EXPECT_EQ(r.out.size(), 20u);
  const double wait_ms = std::chrono::duration<double, std::milli>(a.repair_wait()).count();
  // 4 x 20.25 + 30 = 111: the estimate has come down from 100 ms to just above the 20 ms the
  // repairs took. The tolerance covers what remains of the starting value.
  EXPECT_NEAR(wait_ms, 111.0, 1.0);
  a.set_path_rtt(50ms);
  // The round trip now exceeds the measured repair time and takes its place: 4 x 50 + 30 = 230.
  EXPECT_EQ(a.repair_wait(), 230ms);
  a.set_path_rtt(1s);
  // 4 x 1000 + 30 would be 4030 ms, so this is the upper bound at work.
  EXPECT_EQ(a.repair_wait(), 500ms);
}

TEST(FrameAssembler, FrameFactsComeFromTheRightPackets) {
  FrameAssembler assembler;
  auto packet = [](std::uint16_t seq, char kind, bool marker, std::optional<std::uint64_t> id, std::uint32_t ts) {
    rtc::rtp::Packet p = make({seq, kind, marker, 0, 0});
    // make() always attaches a frame id; clearing the extensions makes an empty `id` really mean a
    // packet without one.
    p.header.extensions.clear();
    if (id) EXPECT_TRUE(p.header.set_extension(kExtId, frame_id_bytes(*id)).ok());
    p.header.timestamp = ts;
    return p;
  };
  // The id rides on the second packet: its timestamp is the frame's; the arrival is the first packet's.
  assembler.push(packet(10, 'k', false, std::nullopt, 500), kExtId, kT0);
  // The last packet overtakes the second and carries an id of its own. The frame must still report
  // 42, the first id in sequence order, not the first to arrive.
  assembler.push(packet(12, 'c', true, 43, 700), kExtId, kT0 + 1ms);
  auto step = assembler.push(packet(11, 'c', false, 42, 600), kExtId, kT0 + 2ms);
  ASSERT_EQ(step.frames.size(), 1u);
  const auto& frame = step.frames[0];
  EXPECT_EQ(frame.frame_id, 42u);
  EXPECT_EQ(frame.rtp_timestamp, 600u);
  EXPECT_EQ(frame.received_at, kT0);
  EXPECT_TRUE(frame.keyframe);
  // Each slice is preceded by a four-byte start code, giving 3 x 8 = 24 bytes. Both later slices
  // have the same bytes, so this proves the key slice comes first but not the order of the other
  // two.
  EXPECT_EQ(frame.data, (base::Bytes{0, 0, 0, 1, 0x65, 0x88, 1, 2, 0, 0, 0, 1, 0x41, 0x12, 7, 8, 0, 0, 0, 1, 0x41, 0x12, 7, 8}));

  // Without an id the last packet's timestamp stands; a delta frame is no key frame.
  assembler.push(packet(13, 'd', false, std::nullopt, 800), kExtId, kT0 + 3ms);
  step = assembler.push(packet(14, 'c', true, std::nullopt, 900), kExtId, kT0 + 4ms);
  ASSERT_EQ(step.frames.size(), 1u);
  EXPECT_EQ(step.frames[0].frame_id, std::nullopt);
  EXPECT_EQ(step.frames[0].rtp_timestamp, 900u);
  EXPECT_FALSE(step.frames[0].keyframe);
}

TEST(FrameAssembler, FrameIdNeedsTheNegotiatedIdAndEightBytes) {
  FrameAssembler unknown;
  // The packet carries its id under extension 3, but the assembler is told to look under 0, and
  // below under 9. The frame must come out in both cases, just without an id.
  EXPECT_EQ(unknown.push(make({1, 'd', true, 7, 0}), 0, kT0).frames.at(0).frame_id, std::nullopt);
  FrameAssembler other_id;
  EXPECT_EQ(other_id.push(make({1, 'd', true, 7, 0}), 9, kT0).frames.at(0).frame_id, std::nullopt);

  FrameAssembler short_value;
  rtc::rtp::Packet packet = make({1, 'd', true, 7, 0});
  // One byte short of a frame id: the value is passed over and the frame is still delivered.
  ASSERT_TRUE(packet.header.set_extension(kExtId, base::Bytes(7, 1)).ok());
  auto step = short_value.push(packet, kExtId, kT0);
  ASSERT_EQ(step.frames.size(), 1u);
  EXPECT_EQ(step.frames[0].frame_id, std::nullopt);
}

TEST(FrameAssembler, OversizedAccessUnitWaitsForTheNextKeyFrame) {
  // With its start code each payload takes 8 bytes, so one stays under the cap of 10 and two, at
  // 16, exceed it.
  FrameAssembler assembler(10);  // one packet of a frame fits, a second does not
  const Played r = run(assembler, {
                                   {1, 'd', false, 1, 0}, {2, 'c', true, 1, 1},  // too big: reported lost
                                   {3, 'd', true, 2, 16},                        // not decodable
                                   {4, 'k', true, 3, 33},                        // recovers
                                   {5, 'd', true, 4, 50},
                               });
  // Frames 1 and 2 are both dropped, but only the oversized one produces a loss notice, with its
  // two packets at 1 ms. Frame 2 is a delta frame and vanishes without an entry of its own, and
  // the key frame then reports no further loss.
  EXPECT_EQ(r.dropped, 2u);
  EXPECT_EQ(r.out, (std::vector<Out>{{0, 2, 1}, {3, 0, 33}, {4, 0, 50}}));
}

TEST(FrameAssembler, WhatAPeerHoldsBackIsBounded) {
  FrameAssembler assembler(4096);
  // A peer that starts a fragmented unit and never ends it: what is held stays within the cap.
  rtc::rtp::Packet start = make({1, 'd', false, 1, 0});
  // These bytes make an FU-A fragment with the start bit set, opening a slice at macroblock 0. The
  // marker stays false, so the frame is never completed.
  start.payload = base::Bytes(1000, 0x11);
  start.payload[0] = 0x7C;
  start.payload[1] = 0x81;
  start.payload[2] = 0x80;
  std::uint32_t dropped = assembler.push(start, 0, kT0).frames_dropped;
  for (std::uint16_t seq = 2; seq < 100; ++seq) {
    rtc::rtp::Packet more = start;
    more.header.sequence_number = seq;
    // Clears the start bit and leaves the end bit unset, so every later packet only continues the
    // unit.
    more.payload[1] = 0x01;
    dropped += assembler.push(more, 0, kT0).frames_dropped;
    // Four payloads of 1000 bytes fit in 4096 and a fifth does not, hence the limit. Every push
    // happens at kT0 and no timeout is handled, so the size cap alone must hold this back.
    EXPECT_LE(assembler.held_packets(), 5u);
  }
  EXPECT_GT(dropped, 0u);
  // No packet after the first can start a picture, so once the unit is dropped the assembler must
  // still be waiting.
  EXPECT_TRUE(assembler.resyncing());
}

TEST(FrameAssembler, FrameStartsAreToldFromTheirFirstPayload) {
  // Where the slice header sits depends on the packet type: after one byte in a plain unit, after
  // the two-byte FU-A header, and after the STAP-A length and inner unit header. Thus {0x7C, 0x85,
  // 0x88} is judged by 0x88, whose top bit is set. Parameter sets and delimiters come ahead of a
  // picture's slices, so they count as starts. Payloads too short to tell must give false.
  struct Case {
    const char* name;
    base::Bytes payload;
    bool starts;
  } cases[] = {
      {"IDR slice at macroblock 0", {0x65, 0x88}, true},
      {"delta slice at macroblock 0", {0x41, 0x9A}, true},
      {"a later slice", {0x41, 0x12}, false},
      {"sequence parameter set", {0x67, 0x42}, true},
      {"access unit delimiter", {0x09, 0xF0}, true},
      {"STAP-A with SPS first", {0x78, 0x00, 0x02, 0x67, 0x42}, true},
      {"STAP-A with a later slice first", {0x78, 0x00, 0x02, 0x41, 0x12}, false},
      {"FU-A start of an IDR slice at macroblock 0", {0x7C, 0x85, 0x88}, true},
      {"FU-A start of a later slice", {0x7C, 0x81, 0x12}, false},
      {"FU-A continuation", {0x7C, 0x05, 0x88}, false},
      {"empty", {}, false},
      {"truncated STAP-A", {0x78, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(starts_h264_frame(c.payload), c.starts);
  }
}

}  // namespace
}  // namespace transport
