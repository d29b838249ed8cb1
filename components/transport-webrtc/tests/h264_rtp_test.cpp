/*
 * Tests turning an H.264 access unit in start-code form into RTP payloads and back, then the
 * keyframe check and the small timestamp and frame-id helpers. The packetizer tests compare
 * payload bytes and sizes with values worked out by hand. The round trip feeds the packetizer's
 * payloads, in order, to one depacketizer and compares the joined output with a small model of the
 * expected unit order. The malformed cases are written out byte by byte and check both the error
 * text and that the output stays untouched.
 */
#include "h264_rtp.hpp"

#include <gtest/gtest.h>

#include <random>

#include "video_framing.hpp"

namespace transport {
namespace {

// size counts the header byte and must be at least 1, because the header overwrites the first
// byte: nal(0x68, 4) is one header and three fill bytes.
base::Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t fill = 0xAB) {
  base::Bytes out(size, fill);
  out[0] = header;
  return out;
}

// Unit bytes go in unescaped, so a unit holding 00 00 01 would read as two units; the callers here
// use bodies without zeros.
base::Bytes annex_b(const std::vector<base::Bytes>& units, bool four_byte = true) {
  base::Bytes out;
  for (const auto& u : units) {
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(H264Packetizer, LargeNalUnitBecomesFuAFragmentsWithinTheLimit) {
  const base::Bytes slice = nal(0x41, 3000);
  auto payloads = h264_packetize(annex_b({slice}));
  ASSERT_TRUE(payloads.ok());
  // The NAL header byte is not repeated as data, which leaves 2999 bytes. Two bytes of each
  // 1200-byte payload are FU-A headers, so the split is 1198 + 1198 + 603.
  ASSERT_EQ(payloads->size(), 3u);
  // The original header is spread over two bytes: the top three bits sit in the first, the type in
  // the low five of the second. 0x5C and 0x81 give 0x40 | 0x01 = 0x41.
  base::Bytes rebuilt{static_cast<std::uint8_t>(((*payloads)[0][0] & 0xE0) | ((*payloads)[0][1] & 0x1F))};
  for (std::size_t i = 0; i < payloads->size(); ++i) {
    const auto& p = (*payloads)[i];
    SCOPED_TRACE(i);
    EXPECT_LE(p.size(), kMaxRtpPayload);
    EXPECT_EQ(p[0], 0x40 | kNalFuA);  // NRI of the slice kept, type 28
    // The start bit (0x80) belongs to the first fragment alone and the end bit (0x40) to the last;
    // a receiver finds the unit's bounds by them.
    EXPECT_EQ((p[1] & 0x80) != 0, i == 0);
    EXPECT_EQ((p[1] & 0x40) != 0, i + 1 == payloads->size());
    EXPECT_EQ(p[1] & 0x1F, 1);
    rebuilt.insert(rebuilt.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(rebuilt, slice);
}

TEST(H264Packetizer, AccessUnitShapes) {
  const base::Bytes sps = nal(0x67, 12);
  const base::Bytes pps = nal(0x68, 4);
  const base::Bytes idr = nal(0x65, 500);
  const base::Bytes aud = nal(0x09, 2);
  const base::Bytes filler = nal(0x0C, 30, 0xFF);
  const base::Bytes big_sps = nal(0x67, 700);
  const base::Bytes big_pps = nal(0x68, 700);
  struct Case {
    const char* name;
    base::Bytes access_unit;
    std::vector<std::uint8_t> first_bytes;  // the first byte of each payload
    std::vector<std::size_t> sizes;
  };
  // A STAP-A costs one byte plus a two-byte size per unit, so a 12-byte SPS and a 4-byte PPS make
  // 1 + 2 + 12 + 2 + 4 = 21. The two 700-byte sets would need 1405, over the 1200 limit. For 1201
  // bytes, 1200 remain after the header: 1198 + 2 and 2 + 2 give sizes 1200 and 4.
  const Case cases[] = {
      {"sps pps idr: stap-a then the slice", annex_b({sps, pps, idr}), {0x78, 0x65}, {1 + 2 + 12 + 2 + 4, 500}},
      {"delimiter and filler are dropped", annex_b({aud, idr, filler}, false), {0x65}, {500}},
      {"empty access unit", {}, {}, {}},
      {"nal unit at the limit travels whole", annex_b({nal(0x41, 1200)}), {0x41}, {1200}},
      {"one byte over the limit is fragmented", annex_b({nal(0x41, 1201)}), {0x5C, 0x5C}, {1200, 4}},
      {"parameter sets too big for one stap-a go on their own", annex_b({big_sps, big_pps, idr}), {0x67, 0x68, 0x65}, {700, 700, 500}},
      {"a lone sps is not lost", annex_b({sps, idr}), {0x67, 0x65}, {12, 500}},
      {"parameter sets at the end still leave", annex_b({idr, sps, pps}), {0x65, 0x78}, {500, 21}},
      {"the newest parameter set wins", annex_b({nal(0x67, 5, 1), sps, pps, idr}), {0x78, 0x65}, {21, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payloads = h264_packetize(c.access_unit);
    ASSERT_TRUE(payloads.ok());
    // Must stop the test on a mismatch, since the loop below indexes the expected lists by payload
    // number.
    ASSERT_EQ(payloads->size(), c.first_bytes.size());
    for (std::size_t i = 0; i < payloads->size(); ++i) {
      EXPECT_EQ((*payloads)[i][0], c.first_bytes[i]) << "payload " << i;
      EXPECT_EQ((*payloads)[i].size(), c.sizes[i]) << "payload " << i;
    }
  }
}

TEST(H264Depacketizer, RoundTripsRandomAccessUnits) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<base::Bytes> units;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      const std::uint8_t type = static_cast<std::uint8_t>(1 + rng() % 8);  // 1..8: slices and parameter sets
      // Sizes run from 2 to 4001, so units fall on both sides of the fragmentation limit.
      const std::size_t size = 2 + rng() % 4000;
      base::Bytes u(size);
      for (auto& b : u) b = static_cast<std::uint8_t>(1 + rng() % 255);  // no accidental start codes
      u[0] = static_cast<std::uint8_t>(0x60 | type);
      units.push_back(std::move(u));
    }
    // Even rounds use four-byte start codes and odd rounds three-byte ones; the output is compared
    // with the four-byte form in both.
    auto payloads = h264_packetize(annex_b(units, round % 2 == 0));
    ASSERT_TRUE(payloads.ok());
    H264Depacketizer depacketizer(1 << 20);
    base::Bytes out;
    for (const auto& p : *payloads) {
      ASSERT_LE(p.size(), kMaxRtpPayload);
      ASSERT_TRUE(depacketizer.push(p, out).ok());
    }
    // Parameter sets move ahead of the next slice; compare as sets of units in sent order.
    std::vector<base::Bytes> expected;
    std::vector<base::Bytes> held;
    for (const auto& u : units) {
      const int type = u[0] & 0x1F;
      if (type == 7 || type == 8) {
        // A newer parameter set replaces the held one of its type, so at most one SPS and one PPS
        // wait at a time.
        std::erase_if(held, [&](const base::Bytes& h) { return (h[0] & 0x1F) == type; });
        held.push_back(u);
        continue;
      }
      // SPS (7) goes before PPS (8) even if they were sent the other way round. For PPS, SPS,
      // slice the expected order is SPS, PPS, slice.
      std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return (a[0] & 0x1F) < (b[0] & 0x1F); });
      expected.insert(expected.end(), held.begin(), held.end());
      held.clear();
      expected.push_back(u);
    }
    // Sets with no slice after them still come out, at the end.
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return (a[0] & 0x1F) < (b[0] & 0x1F); });
    expected.insert(expected.end(), held.begin(), held.end());
    ASSERT_EQ(out, annex_b(expected)) << "round " << round;
  }
}

TEST(H264Depacketizer, MalformedPayloadsFailWithoutOutput) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> payloads;  // all but the last succeed
    const char* error;
  };
  const Case cases[] = {
      {"empty payload", {{}}, "empty payload"},
      {"stap-a size runs past the end", {{0x78, 0x00, 0x09, 0x67, 0x01}}, "truncated STAP-A"},
      {"stap-a with a dangling size byte", {{0x78, 0x00, 0x02, 0x67, 0x01, 0x00}}, "truncated STAP-A"},
      {"stap-a without units", {{0x78}}, "truncated STAP-A"},
      {"fu-a too short", {{0x7C, 0x85}}, "truncated FU-A"},
      {"fu-a continuation first", {{0x7C, 0x05, 1, 2}}, "FU-A continuation without start"},
      {"fu-a continuation after an end", {{0x7C, 0xC5, 1}, {0x7C, 0x05, 2}}, "FU-A continuation without start"},
      {"fragment above the cap", {{0x7C, 0x85, 1, 2, 3, 4, 5, 6}, {0x7C, 0x05, 7, 8, 9, 10, 11, 12}},
       "fragmented NAL unit exceeds 10 bytes"},
      {"stap-b is not supported", {{0x79, 0, 0}}, "unsupported NAL unit type 25"},
      {"fu-b is not supported", {{0x7D, 0x85, 1}}, "unsupported NAL unit type 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap of 10 lets the first fragment of the oversize case in: a rebuilt header and 6 bytes
    // make 7. The second brings 6 more, 13 in total, and must fail.
    H264Depacketizer depacketizer(10);
    base::Bytes out;
    for (std::size_t i = 0; i + 1 < c.payloads.size(); ++i) ASSERT_TRUE(depacketizer.push(c.payloads[i], out).ok());
    const std::size_t before = out.size();
    auto status = depacketizer.push(c.payloads.back(), out);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    // Compared with the size before the push, not with zero, because earlier payloads may have
    // completed a unit. In the dangling-byte case the first unit is well formed, yet it must not
    // be left in the output either.
    EXPECT_EQ(out.size(), before);
  }
}

TEST(H264Keyframe, IdrOrSpsMakesAKeyframe) {
  struct Case {
    base::Bytes access_unit;
    bool keyframe;
  };
  // The type is the low five bits, so 0x27 and 0x67 are both an SPS (7). A PPS or a delimiter does
  // not make a keyframe, nor does a start code with nothing after it.
  const Case cases[] = {
      {annex_b({nal(0x65, 10)}), true},
      {annex_b({nal(0x67, 10), nal(0x68, 4), nal(0x65, 10)}, false), true},
      {annex_b({nal(0x27, 10)}), true},  // SPS with another NRI
      {annex_b({nal(0x41, 10)}), false},
      {annex_b({nal(0x09, 2), nal(0x41, 10)}), false},
      {annex_b({nal(0x68, 4), nal(0x41, 10)}), false},
      {{0, 0, 1}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(h264_is_keyframe(cases[i].access_unit), cases[i].keyframe) << "case " << i;
  }
}

TEST(VideoFraming, RtpTimestampRoundsToTheNearestTick) {
  // One tick is 100 000 / 9 ns. 5 550 000 ns is 499.5 ticks and rounds up to 500, while one
  // nanosecond less gives 499. The last row rounds to 2^32, which wraps to 0.
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0},
      {1'000'000'000, 90'000},
      {5'555'000, 500},
      {5'550'000, 500},
      {5'549'999, 499},
      {47'721'858'833'333, 0xFFFFFFFFu},  // the last tick before the 32-bit wrap
      {47'721'858'844'444, 0},
  };
  for (const auto& [ns, ticks] : cases) EXPECT_EQ(rtp_timestamp_90khz(ns), ticks) << ns << " ns";
}

TEST(VideoFraming, FrameIdIsEightBigEndianBytes) {
  EXPECT_EQ(frame_id_bytes(1), (base::Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(frame_id_bytes(0x0102030405060708), (base::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // One byte short of the eight an id takes: the write must report an error.
  std::uint8_t small[7];
  auto status = write_frame_id(1, small);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "frame-id buffer too short");
  EXPECT_EQ(read_frame_id(frame_id_bytes(0xDEADBEEFCAFEF00D)), 0xDEADBEEFCAFEF00Dull);
  // Reading wants exactly eight bytes; a longer buffer is refused like a shorter one, not cut.
  EXPECT_EQ(read_frame_id(base::Bytes(7, 1)), std::nullopt);
  EXPECT_EQ(read_frame_id(base::Bytes(9, 1)), std::nullopt);
}

}  // namespace
}  // namespace transport
