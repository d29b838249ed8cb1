/*
 * Checks the functions that pull connection facts out of a parsed session description:
 * fingerprint, ICE credentials and candidates, data channel settings, mids, directions, setup role
 * and header extensions. Most inputs are built by described(), which puts session lines and media
 * sections behind a fixed valid head and runs the real parser, so these tests depend on parsing as
 * well. Tables pair a small description with either the expected values or an exact error text.
 * The last test goes the other way and adds candidate lines to a section.
 */
#include "rtc/sdp/readers.hpp"

#include <gtest/gtest.h>

#include "sdp_samples.hpp"

namespace rtc::sdp {
namespace {

// Session lines go before the sections because an attribute after an "m=" line belongs to that
// section. Pieces must carry their own CRLF, since they are joined as they stand.
SessionDescription described(const std::string& session_lines, const std::vector<std::string>& sections) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + session_lines;
  for (const auto& s : sections) text += s;
  auto sd = parse(text);
  // ASSERT cannot be used in a function that returns a value, so a parse failure is recorded here
  // and the caller goes on with an empty description.
  EXPECT_TRUE(sd.ok()) << (sd.ok() ? "" : sd.error().message);
  return sd.ok() ? *sd : SessionDescription{};
}

const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
const std::string kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

TEST(ExtractFingerprint, AgreesAcrossLevelsOrNamesTheFault) {
  // Fingerprints at session and media level must agree exactly: "AB:CD" and "ab:cd" conflict
  // although they spell the same bytes. Algorithm and value must be separated by exactly one
  // space. An "a=fingerprint" without a value is passed over, so the media line supplies the
  // result.
  struct Case {
    const char* name;
    std::string session;
    std::vector<std::string> sections;
    const char* error;  // nullptr: success
  } cases[] = {
      {"same everywhere", "a=fingerprint:sha-256 AB:CD\r\n",
       {kVideo + "a=fingerprint:sha-256 AB:CD\r\n", kData + "a=fingerprint:sha-256 AB:CD\r\n"}, nullptr},
      {"media only", "", {kVideo + "a=fingerprint:sha-256 AB:CD\r\n"}, nullptr},
      {"none", "", {kVideo}, "set_remote_description called with no fingerprint"},
      {"letter case differs", "a=fingerprint:sha-256 AB:CD\r\n", {kVideo + "a=fingerprint:sha-256 ab:cd\r\n"},
       "set_remote_description called with multiple conflicting fingerprint"},
      {"no space", "a=fingerprint:sha-256AB:CD\r\n", {}, "set_remote_description called with an invalid fingerprint"},
      {"two spaces", "a=fingerprint:sha-256  AB:CD\r\n", {}, "set_remote_description called with an invalid fingerprint"},
      {"valueless session line is not taken", "a=fingerprint\r\n", {kVideo + "a=fingerprint:sha-256 AB:CD\r\n"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_fingerprint(described(c.session, c.sections));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->algorithm, "sha-256");
      EXPECT_EQ(r->value, "AB:CD");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ExtractIceDetails, TakesAgreedCredentialsAndActiveCandidates) {
  // The two candidates differ in foundation and address, so they count as two when both sections
  // are active.
  const std::string cand_a = "a=candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\r\n";
  const std::string cand_b = "a=candidate:2 1 udp 2130706431 10.0.0.2 5000 typ host\r\n";
  // Candidates of an inactive section are left out, yet its credentials still serve when no active
  // section has any: that row expects "u9" with 0 candidates. In the conflict rows the second
  // section repeats just one of the two credentials, so each row reaches its own error. Rows with
  // an error leave ufrag null, which is fine because the error branch does not read it.
  struct Case {
    const char* name;
    std::string session;
    std::vector<std::string> sections;
    const char* error;
    const char* ufrag;
    std::size_t candidates;
  } cases[] = {
      {"media level", "", {kVideo + "a=ice-ufrag:u1\r\na=ice-pwd:p1\r\n" + cand_a}, nullptr, "u1", 1},
      {"session level", "a=ice-ufrag:u1\r\na=ice-pwd:p1\r\n", {kVideo + cand_a, kData + cand_b}, nullptr, "u1", 2},
      {"only an inactive section", "", {kVideo + "a=inactive\r\na=ice-ufrag:u9\r\na=ice-pwd:p9\r\n" + cand_a}, nullptr,
       "u9", 0},
      {"two active ufrags", "", {kVideo + "a=ice-ufrag:u1\r\na=ice-pwd:p1\r\n", kData + "a=ice-ufrag:u2\r\n"},
       "set_remote_description called with multiple conflicting ice-ufrag values", nullptr, 0},
      {"two active pwds", "", {kVideo + "a=ice-ufrag:u1\r\na=ice-pwd:p1\r\n", kData + "a=ice-pwd:p2\r\n"},
       "set_remote_description called with multiple conflicting ice-pwd values", nullptr, 0},
      {"no ufrag", "", {kVideo + "a=ice-pwd:p1\r\n"}, "set_remote_description called with no ice-ufrag", nullptr, 0},
      {"no pwd", "", {kVideo + "a=ice-ufrag:u1\r\n"}, "set_remote_description called with no ice-pwd", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_ice_details(described(c.session, c.sections));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->ufrag, c.ufrag);
      EXPECT_EQ(r->candidates.size(), c.candidates);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ExtractIceDetails, CandidateVisitorErrorEndsTheReading) {
  auto sd = described("", {kVideo + "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=candidate:bad\r\n"});
  int visits = 0;
  // The visitor receives the value after "candidate:", here "bad". Its error must come back from
  // extract_ice_details unchanged, in place of the credentials that were also present.
  auto r = extract_ice_details(sd, [&](std::string_view text) -> base::Status {
    ++visits;
    if (text == "bad") return base::invalid_input("candidate: bad line");
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "candidate: bad line");
  EXPECT_EQ(visits, 1);
}

TEST(DataChannelSection, PortAndMessageSizeReaders) {
  // An absent or unusable number gives nullopt, while a message size of 0 is a real value and
  // stays 0. 70000 does not fit 16 bits and 4294967296 (2^32) does not fit 32, so both are
  // dropped, not truncated. An "a=sctp-port" without a value still blocks the fallback to the
  // older sctpmap line.
  struct Case {
    const char* name;
    std::string section;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> size;
  } cases[] = {
      {"sctp-port", kData + "a=sctp-port:5001\r\na=max-message-size:0\r\n", 5001, 0},
      {"old sctpmap", kData + "a=sctpmap:5002 webrtc-datachannel 65535\r\n", 5002, std::nullopt},
      {"port too large", kData + "a=sctp-port:70000\r\na=max-message-size:4294967296\r\n", std::nullopt, std::nullopt},
      {"plus sign", kData + "a=sctp-port:+5003\r\na=max-message-size:+10\r\n", 5003, 10},
      {"valueless sctp-port hides sctpmap", kData + "a=sctp-port\r\na=sctpmap:5002 x\r\n", std::nullopt, std::nullopt},
      {"video section", kVideo + "a=sctp-port:5001\r\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = described("", {c.section});
    // Guards the media[0] accesses below, as described() returns no sections when parsing fails.
    ASSERT_EQ(sd.media.size(), 1u);
    EXPECT_EQ(get_sctp_port(sd.media[0]), c.port);
    EXPECT_EQ(get_max_message_size(sd.media[0]), c.size);
  }
  auto both = described("", {kVideo, kData + "a=mid:d\r\n"});
  ASSERT_NE(get_data_channel_section(both), nullptr);
  EXPECT_EQ(*get_data_channel_section(both)->value("mid"), "d");
  // The section is recognised by its "webrtc-datachannel" format, so the same protocol with a port
  // number as format is not a match.
  auto other_format = described("", {"m=application 9 UDP/DTLS/SCTP 5000\r\n"});
  EXPECT_EQ(get_data_channel_section(other_format), nullptr);
}

TEST(Readers, MidDirectionLiteAndTrickle) {
  // The space after "ice-lite" is deliberate input: the flag must be found despite it.
  auto sd = described("a=ice-lite \r\na=ice-options:renomination\r\n",
                      {kVideo + "a=mid\r\na=mid:0\r\na=recvonly\r\na=sendrecv\r\n",
                       kData + "a=mid:1\r\na=ice-options:trickle renomination\r\n"});
  EXPECT_EQ(get_by_mid("0", &sd), nullptr);  // only the first mid attribute counts
  ASSERT_NE(get_by_mid("1", &sd), nullptr);
  EXPECT_EQ(get_by_mid("1", nullptr), nullptr);
  // The first direction attribute wins, so the later sendrecv is ignored.
  EXPECT_EQ(get_peer_direction(sd.media[0]), Direction::RecvOnly);
  EXPECT_EQ(get_peer_direction(sd.media[1]), Direction::Unspecified);
  EXPECT_TRUE(have_ice_lite(sd));
  // The session line offers just renomination, so the answer comes from the data section's
  // options.
  EXPECT_TRUE(has_trickle_ice_option(sd));
  EXPECT_FALSE(has_trickle_ice_option(described("a=ice-options:renomination\r\n", {kVideo})));
  EXPECT_TRUE(has_trickle_ice_option(described("a=ice-options:trickle renomination\r\n", {})));
  // ice-lite counts at session level; the same attribute inside a media section is ignored.
  EXPECT_FALSE(have_ice_lite(described("", {kVideo + "a=ice-lite\r\n"})));
}

TEST(Readers, SetupRoleAndExtensionMap) {
  auto sd = parse(samples::kRecvOnlyVideoOffer);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(first_setup_role(*sd), ConnectionRole::Actpass);
  // No setup attribute gives nullopt, which callers can tell apart from a role.
  EXPECT_EQ(first_setup_role(described("", {kVideo})), std::nullopt);

  auto ext = rtp_extensions_from_media_description(sd->media[0]);
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->at("urn:orvello:frame-id"), 5);
  auto repeated = described("", {kVideo + "a=extmap:1 urn:a\r\na=extmap:3 urn:a\r\n"});
  // When a URI is repeated the later id replaces the earlier one, here 3 over 1.
  EXPECT_EQ(rtp_extensions_from_media_description(repeated.media[0])->at("urn:a"), 3);
  auto broken = described("", {kVideo + "a=extmap:x urn:a\r\n"});
  // One malformed extmap fails the whole map instead of being left out of it.
  EXPECT_FALSE(rtp_extensions_from_media_description(broken.media[0]).ok());
}

TEST(CandidateLines, AreAddedOnceAndEndOfCandidatesOnce) {
  MediaDescription section;
  const char* c1 = "1 1 udp 2130706431 10.0.0.1 5000 typ host";
  const char* c2 = "1 2 udp 2130706431 10.0.0.1 5000 typ host";
  // The second round repeats the same calls after end-of-candidates is already there and must add
  // nothing, leaving three attributes. The two candidates differ just in the component number, 1
  // and 2, so a comparison by foundation or address alone would lose one.
  for (int round = 0; round < 2; ++round) {
    add_candidate_to_media_description(section, c1);
    add_candidate_to_media_description(section, c2);
    add_end_of_candidates(section);
  }
  ASSERT_EQ(section.attributes.size(), 3u);
  EXPECT_EQ(section.attributes[0], Attribute::with_value("candidate", c1));
  EXPECT_EQ(section.attributes[1], Attribute::with_value("candidate", c2));
  EXPECT_EQ(section.attributes[2], Attribute::property("end-of-candidates"));
}

}  // namespace
}  // namespace rtc::sdp
