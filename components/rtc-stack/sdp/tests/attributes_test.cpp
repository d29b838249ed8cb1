/*
 * Feeds literal attribute values to the SDP attribute parsers and checks both the fields they
 * produce and the inputs they refuse. Accepted and refused values sit close together, so the tests
 * mark where the grammar and the number ranges end. Codec lookup works differently from the
 * single-value parsers: it needs a parsed sample offer, because it joins several attributes of one
 * media section. The tests share no mutable state and can run in any order.
 */
#include "rtc/sdp/attributes.hpp"

#include <gtest/gtest.h>

#include "sdp_samples.hpp"

namespace rtc::sdp {
namespace {

TEST(ExtMap, ReadsIdDirectionUriAndAttributesAndWritesThemBack) {
  struct Case {
    const char* value;
    std::uint16_t id;
    Direction direction;
    const char* uri;
    const char* attributes;
  } cases[] = {
      {"1 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", 1, Direction::Unspecified,
       "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", ""},
      {"5/recvonly urn:orvello:frame-id", 5, Direction::RecvOnly, "urn:orvello:frame-id", ""},
      {"255/sendrecv urn:ietf:params:rtp-hdrext:encrypt urn:ietf:params:rtp-hdrext:smpte-tc 25@600/24", 255,
       Direction::SendRecv, "urn:ietf:params:rtp-hdrext:encrypt", "urn:ietf:params:rtp-hdrext:smpte-tc 25@600/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto ext = parse_extmap(c.value);
    // A failed ASSERT leaves the whole test, so the dereferences below are not reached without a
    // value, and later rows do not run either.
    ASSERT_TRUE(ext.ok()) << ext.error().message;
    EXPECT_EQ(ext->id, c.id);
    EXPECT_EQ(ext->direction, c.direction);
    EXPECT_EQ(ext->uri, c.uri);
    EXPECT_EQ(ext->attributes, c.attributes);
    // Writing back must give the input text, so an unspecified direction adds no "/..." suffix and
    // empty attributes add no trailing space.
    EXPECT_EQ(ext->value(), c.value);
  }
}

TEST(ExtMap, RejectsMalformedLines) {
  // Ids 0 and 256 lie just outside the range 1 to 255, and a non-numeric id gives the same range
  // error. "1abc:x" has a colon, but a URL scheme must start with a letter, so it is refused as a
  // relative URL just like "not-a-url".
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"1", "sdp: extmap without a URI"},
      {"0 urn:x", "sdp: extmap id out of range"},
      {"256 urn:x", "sdp: extmap id out of range"},
      {"x urn:x", "sdp: extmap id out of range"},
      {"1/sideways urn:x", "sdp: extmap with an unknown direction"},
      {"1 not-a-url", "url parse: relative URL without a base"},
      {"1 1abc:x", "url parse: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto ext = parse_extmap(c.value);
    ASSERT_FALSE(ext.ok());
    EXPECT_EQ(ext.error().message, c.error);
  }
}

TEST(Codec, GathersRtpmapFmtpAndFeedbackOfOnePayloadType) {
  auto sd = parse(samples::kRecvOnlyVideoOffer);
  ASSERT_TRUE(sd.ok());
  const auto& video = sd->media[0];
  auto h264 = codec_for_payload_type(video, 102);
  ASSERT_TRUE(h264.ok());
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(h264->clock_rate, 90000u);
  EXPECT_EQ(h264->encoding_parameters, "");
  EXPECT_EQ(h264->fmtp, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // The vector comparison also fixes the order of the feedback entries.
  EXPECT_EQ(h264->rtcp_feedback, (std::vector<std::string>{"nack", "nack pli", "transport-cc"}));
  auto rtx = codec_for_payload_type(video, 103);
  ASSERT_TRUE(rtx.ok());
  EXPECT_EQ(rtx->name, "rtx");
  EXPECT_EQ(rtx->fmtp, "apt=102");
  EXPECT_TRUE(rtx->rtcp_feedback.empty());
  // A payload type without an rtpmap is an error, not an empty codec, and the message names the
  // number asked for.
  auto missing = codec_for_payload_type(video, 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "sdp: payload type 8 has no rtpmap");

  auto browser = parse(samples::kBrowserOffer);
  ASSERT_TRUE(browser.ok());
  auto opus = codec_for_payload_type(browser->media[0], 111);
  ASSERT_TRUE(opus.ok());
  // For opus the third rtpmap field is the channel count, kept as text.
  EXPECT_EQ(opus->encoding_parameters, "2");
}

TEST(Rid, ReadsIdDirectionAndRestrictions) {
  // The direction word is matched without regard to case: "SEND" here and "recv" below are both
  // read.
  auto rid = parse_rid_line("3 SEND pt=96;max-width=1280");
  ASSERT_TRUE(rid.ok());
  EXPECT_EQ(rid->id, "3");
  EXPECT_EQ(rid->direction, Direction::SendOnly);
  EXPECT_EQ(rid->restrictions, "pt=96;max-width=1280");
  EXPECT_EQ(parse_rid_line("r recv")->direction, Direction::RecvOnly);
  EXPECT_FALSE(parse_rid_line("4").ok());
  EXPECT_FALSE(parse_rid_line("4 sideways").ok());
}

TEST(Simulcast, ReadsStreamsAlternativesAndPausedRids) {
  // A semicolon separates streams, a comma separates alternatives of one stream, and "~" marks a
  // rid as paused. So "2;~1,a" gives two streams, the second holding paused "1" and active "a".
  auto sc = parse_simulcast("send 2;~1,a recv x");
  ASSERT_TRUE(sc.ok()) << sc.error().message;
  ASSERT_EQ(sc->send.size(), 2u);
  EXPECT_EQ(sc->send[0], (std::vector<SimulcastEntry>{{"2", false}}));
  EXPECT_EQ(sc->send[1], (std::vector<SimulcastEntry>{{"1", true}, {"a", false}}));
  EXPECT_EQ(sc->recv, (std::vector<std::vector<SimulcastEntry>>{{{"x", false}}}));
  EXPECT_FALSE(parse_simulcast("send").ok());
  EXPECT_FALSE(parse_simulcast("both a").ok());
  // The empty entry between the two semicolons makes the whole value invalid instead of being
  // skipped.
  EXPECT_FALSE(parse_simulcast("send a;;b").ok());
}

TEST(SsrcAndGroups, ReadTheirFields) {
  auto line = parse_ssrc("2001 msid:stream1 video1");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->ssrc, 2001u);
  EXPECT_EQ(line->attribute, "msid");
  // The value runs to the end of the line, so the space inside it is kept.
  EXPECT_EQ(*line->value, "stream1 video1");
  EXPECT_FALSE(parse_ssrc("abc cname:x").ok());
  // 4294967296 is 2^32, one more than a 32-bit SSRC can hold.
  EXPECT_FALSE(parse_ssrc("4294967296 cname:x").ok());
  EXPECT_FALSE(parse_ssrc("1").ok());

  auto group = parse_ssrc_group("FID 2001 2002");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->semantics, "FID");
  EXPECT_EQ(group->ssrcs, (std::vector<std::uint32_t>{2001, 2002}));
  EXPECT_FALSE(parse_ssrc_group("FID x").ok());

  auto msid = parse_msid("stream1 video1");
  ASSERT_TRUE(msid.ok());
  EXPECT_EQ(msid->stream_id, "stream1");
  EXPECT_EQ(msid->track_id, "video1");
  EXPECT_FALSE(parse_msid("a b c").ok());

  auto bundle = parse_group("BUNDLE 0 1");
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->semantics, "BUNDLE");
  EXPECT_EQ(bundle->mids, (std::vector<std::string>{"0", "1"}));
}

TEST(Enumerations, HaveTotalDisplayTexts) {
  EXPECT_STREQ(to_string(Direction::Unspecified), "Unspecified");
  // A number outside the enumeration must still give a text, so callers can print whatever value
  // they hold.
  EXPECT_STREQ(to_string(static_cast<Direction>(99)), "Unspecified");
  EXPECT_STREQ(to_string(ConnectionRole::Actpass), "actpass");
  EXPECT_EQ(connection_role_from_text("passive"), ConnectionRole::Passive);
  EXPECT_EQ(connection_role_from_text("bogus"), ConnectionRole::Unspecified);
  EXPECT_EQ(direction_from_text("recvonly"), Direction::RecvOnly);
}

TEST(ParseUnsigned, AcceptsAPlusSignAndRejectsOverflow) {
  EXPECT_EQ(parse_unsigned("+5000", 65535), 5000u);
  // The limit is inclusive: 65535 passes with a limit of 65535, and 65536 gives no value.
  EXPECT_EQ(parse_unsigned("65535", 65535), 65535u);
  EXPECT_FALSE(parse_unsigned("65536", 65535).has_value());
  EXPECT_FALSE(parse_unsigned("", 10).has_value());
  EXPECT_FALSE(parse_unsigned("-1", 10).has_value());
  // This is 2^64. Wrapped to 64 bits it would be 0 and pass the limit, so overflow has to be
  // caught while the digits are read.
  EXPECT_FALSE(parse_unsigned("18446744073709551616", UINT64_MAX).has_value());
}

}  // namespace
}  // namespace rtc::sdp
