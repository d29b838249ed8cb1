/*
 * Checks the session description parser and its writer, marshal(), against each other and against
 * literal text. Well-formed CRLF input must survive parse and marshal byte for byte, while input
 * with bare line feeds is accepted and normalised. The error table fixes which check reports a bad
 * description and which line number it gives, so reordering the parser's checks can break rows
 * here.
 */
#include "rtc/sdp/session_description.hpp"

#include <gtest/gtest.h>

#include "sdp_samples.hpp"

namespace rtc::sdp {
namespace {

TEST(SessionDescription, WellFormedDescriptionsRoundTripByteForByte) {
  for (const char* text : {samples::kDataOnlyOffer, samples::kRecvOnlyVideoOffer, samples::kBrowserOffer}) {
    SCOPED_TRACE(text);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    // Comparing text catches a change that parses back to equal fields, such as different spacing,
    // which the comparison of parsed objects below could miss.
    EXPECT_EQ(parsed->marshal(), text);
    auto again = parse(parsed->marshal());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(SessionDescription, ParsesFieldsOfABrowserOffer) {
  auto sd = parse(samples::kBrowserOffer);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->origin.session_id, 8406152325380462339u);
  EXPECT_EQ(sd->origin.session_version, 2u);
  EXPECT_EQ(sd->origin.unicast_address, "127.0.0.1");
  ASSERT_EQ(sd->media.size(), 2u);
  const auto& video = sd->media[1];
  EXPECT_EQ(video.media_name.media, "video");
  EXPECT_EQ(video.media_name.port, 9);
  // The protocol is split at its slashes, while formats stay strings because they need not be
  // numbers.
  EXPECT_EQ(video.media_name.protos, (std::vector<std::string>{"UDP", "TLS", "RTP", "SAVPF"}));
  EXPECT_EQ(video.media_name.formats, (std::vector<std::string>{"96", "97", "98", "99"}));
  ASSERT_EQ(video.bandwidths.size(), 1u);
  EXPECT_EQ(video.bandwidths[0].type, "AS");
  EXPECT_EQ(video.bandwidths[0].value, 2500u);
  EXPECT_EQ(*video.value("mid"), "1");
  EXPECT_TRUE(video.has("rtcp-rsize"));
  // An attribute without a colon has no value at all, which differs from an empty one and lets
  // marshal() write it back without a colon.
  EXPECT_FALSE(video.attribute("rtcp-rsize")->value.has_value());
  // The space after the colon belongs to the value; trimming it would break the byte-for-byte
  // round trip.
  EXPECT_EQ(*sd->value("msid-semantic"), " WMS stream1");
}

TEST(SessionDescription, LineFeedOnlyInputIsReadAndWrittenWithCrLf) {
  auto sd = parse("v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\na=ice-lite\nm=audio 0 RTP/AVP 0\na=mid:x\n");
  ASSERT_TRUE(sd.ok()) << sd.error().message;
  EXPECT_EQ(sd->marshal(),
            "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-lite\r\nm=audio 0 RTP/AVP 0\r\na=mid:x\r\n");
}

TEST(SessionDescription, PortZeroAndPortCountSurvive) {
  const char* text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 0 UDP/TLS/RTP/SAVPF 0\r\n"
                     "a=mid:2\r\nm=audio 49170/2 RTP/AVP 0\r\n";
  auto sd = parse(text);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->media[0].media_name.port, 0);
  // "49170/2" is split into port 49170 and count 2. The count is optional, so a plain port is
  // written back without "/1".
  EXPECT_EQ(*sd->media[1].media_name.port_count, 2);
  EXPECT_EQ(sd->marshal(), text);
}

TEST(SessionDescription, MalformedTextIsRejectedWithoutEchoingValues) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "sdp: missing 'v=' line"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "sdp: missing 'v=' line"},
      {"v=0\r\ns=-\r\nt=0 0\r\n", "sdp: missing 'o=' line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\n", "sdp: missing 's=' line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n", "sdp: missing 't=' line"},
      {"v=x\r\n", "sdp: line 1: bad version"},
      {"v=0\r\no=- notanumber 1 IN IP4 0.0.0.0\r\n", "sdp: line 2: bad origin"},
      {"v=0\r\no=- 1 1 IN IP4\r\n", "sdp: line 2: bad origin"},
      {"v=0\r\ns=-\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "sdp: line 3: 'o=' line out of order"},
      {"v=0\r\nv=0\r\n", "sdp: line 2: 'v=' line out of order"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n", "sdp: line 4: media section before the session lines"},
      {head + "x=unknown\r\n", "sdp: line 5: unexpected 'x=' line"},
      {head + "garbage\r\n", "sdp: line 5: not a <type>=<value> line"},
      {head + "a=:secretvalue\r\n", "sdp: line 5: attribute without a name"},
      {head + "m=audio 70000 RTP/AVP 0\r\n", "sdp: line 5: bad media port"},
      {head + "m=audio 9\r\n", "sdp: line 5: bad media line"},
      {head + "m=audio 9 RTP//AVP 0\r\n", "sdp: line 5: bad media protocol"},
      {head + "m=audio 9 RTP/AVP 0\r\nt=0 0\r\n", "sdp: line 6: unexpected 't=' line"},
      {head + "m=audio 9 RTP/AVP 0\r\na=mid:0\r\nc=IN IP4 0.0.0.0\r\n", "sdp: line 7: 'c=' line out of order"},
      {head + "m=audio 9 RTP/AVP 0\r\nb=AS\r\n", "sdp: line 6: bad bandwidth"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nr=7d 1h\r\n", "sdp: line 4: 'r=' without a 't=' before it"},
      {head + "c=IN IP4 ice-pwd-secret extra\r\n", "sdp: line 5: 'c=' line out of order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    // Two rows carry "secret" inside their input, so an error that quoted the offending text would
    // fail here.
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  }
}

TEST(SessionDescription, JsepSessionHasTheFixedLines) {
  // The arguments are the session id and then the version, as the "o=" line shows.
  EXPECT_EQ(jsep_session(42, 3).marshal(), "v=0\r\no=- 42 3 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n");
}

}  // namespace
}  // namespace rtc::sdp
