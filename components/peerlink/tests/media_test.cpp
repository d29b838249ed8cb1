// Format parameters and codec matching, the media engine, transceivers and the sender's checks.
#include <gtest/gtest.h>

#include <functional>

#include "fmtp.hpp"
#include "peer_connection_core.hpp"
#include "rtp_transceiver.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using testing::kH264;
using testing::must;

// Pins down how codecs and header extensions are compared, registered, negotiated and then
// enforced on outgoing packets, from plain string functions up to a pair of peers. The early tests
// feed literal fmtp strings and SDP sections to the parsers and to a MediaEngine local to the
// test; later ones build transceivers over such an engine, and two sender tests pass an offer from
// peer A to peer B before writing packets. Payload types carry the thread: kH264 sits at 102
// locally and its RTX at 103, while remote sections mostly use other numbers, so an expected
// number shows whose value was kept. Steps that have to succeed go through must; refusals are
// checked by their exact message.
RTCRtpCodecParameters h264(std::string fmtp, std::uint8_t pt) {
  return RTCRtpCodecParameters{"video/H264", 90000, 0, std::move(fmtp), {}, pt};
}
// The payload type being repaired comes first and the RTX codec's own type second: rtx(102, 103)
// is carried at 103 and gets "apt=102". Both are std::uint8_t, so swapped arguments would still
// compile.
RTCRtpCodecParameters rtx(std::uint8_t apt, std::uint8_t pt) {
  return RTCRtpCodecParameters{"video/rtx", 90000, 0, "apt=" + std::to_string(apt), {}, pt};
}

TEST(Fmtp, ParsingKeepsEveryPieceWithLowerCaseKeys) {
  // The H264 kind reports its MIME type in lower case, while the generic kind below hands back
  // "video/VP8" as it was given.
  auto h = parse_fmtp("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(h.as_type(), Fmtp::Kind::H264);
  EXPECT_EQ(h.mime_type(), "video/h264");
  EXPECT_EQ(h.parameters().size(), 3u);
  // An empty line still counts as one piece, so the map holds one entry with an empty key and an
  // empty value rather than being empty.
  auto empty = parse_fmtp("video/VP8", "");
  EXPECT_EQ(empty.as_type(), Fmtp::Kind::Generic);
  EXPECT_EQ(empty.mime_type(), "video/VP8");
  EXPECT_EQ(empty.parameters(), (std::map<std::string, std::string>{{"", ""}}));
  // Covers the splitting rules at once: spaces around a piece are dropped, the key is lowered but
  // the value keeps its case, the first "=" ends the key so "a=b=c" gives "b=c", and a piece
  // without "=" is stored with an empty value.
  auto pieces = parse_fmtp("video/VP8", " Profile-Level-Id=42E01F; a=b=c;flag");
  EXPECT_EQ(pieces.parameter("profile-level-id"), "42E01F");
  EXPECT_EQ(pieces.parameter("a"), "b=c");
  EXPECT_EQ(pieces.parameter("flag"), "");
}

TEST(Fmtp, H264AndGenericCompatibility) {
  struct Case {
    const char* a_type;
    const char* a;
    const char* b_type;
    const char* b;
    bool compatible;
  };
  // For H.264 both sides need a packetization-mode and the modes must agree, so two identical
  // lines without one are still incompatible. The profile-level-id must be six hex digits in
  // either case, and its last two, the level, may differ: 42e01f fits 42e029 but not 42001f.
  // Generic codecs compare the values of keys present on both sides, ignoring case; a key on one
  // side alone, such as stereo=1 against an empty line, does not count. An H.264 line never fits a
  // VP8 one.
  const Case cases[] = {
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "video/h264", "packetization-mode=1;profile-level-id=42e029", true},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "video/H264", "packetization-mode=1;profile-level-id=42001f", false},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "video/H264", "packetization-mode=0;profile-level-id=42e01f", false},
      {"video/H264", "profile-level-id=42e01f", "video/H264", "profile-level-id=42e01f", false},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01", "video/H264", "packetization-mode=1;profile-level-id=42e01f", false},
      {"video/H264", "packetization-mode=1;profile-level-id=42g01f", "video/H264", "packetization-mode=1;profile-level-id=42e01f", false},
      {"video/H264", "packetization-mode=1;profile-level-id=42E01F", "video/H264", "packetization-mode=1;profile-level-id=42e01f", true},
      {"audio/opus", "minptime=10;useinbandfec=1", "audio/OPUS", "useinbandfec=1", true},
      {"audio/opus", "useinbandfec=1", "audio/opus", "useinbandfec=0", false},
      {"audio/opus", "x=ABC", "audio/opus", "x=abc", true},
      {"audio/opus", "", "audio/opus", "stereo=1", true},
      {"video/H264", "packetization-mode=1;profile-level-id=42e01f", "video/VP8", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Each pair is compared in one direction, a against b, so a row says nothing about the swapped
    // order.
    EXPECT_EQ(parse_fmtp(c.a_type, c.a).is_compatible(parse_fmtp(c.b_type, c.b)), c.compatible);
  }
  // The codec kind is part of equality: two empty parameter lines are not enough to make H.264
  // equal to VP8.
  EXPECT_FALSE(parse_fmtp("video/H264", "").is_equal(parse_fmtp("video/VP8", "")));
  // Case folding reaches beyond ASCII: "Ä" matches "ä", yet neither is treated as a plain "a".
  EXPECT_TRUE(equals_ignoring_case("ÄBC", "äbc"));
  EXPECT_FALSE(equals_ignoring_case("ÄBC", "abc"));
}

TEST(Fmtp, FuzzySearchAndRepairCodecHelpers) {
  // Both entries share a MIME type and differ in packetization mode, and the one with mode 0 comes
  // first. That order decides which entry a partial match returns.
  const std::vector<RTCRtpCodecParameters> haystack = {h264("packetization-mode=0;profile-level-id=42e01f", 100),
                                                       h264("packetization-mode=1;profile-level-id=42e01f", 102)};
  // The exact match wins although it comes second, after an entry that matches by MIME type alone.
  // The returned codec is the haystack's, so the payload type is 102 and not the 96 that was
  // searched for.
  auto exact = codec_parameters_fuzzy_search(h264("packetization-mode=1;profile-level-id=42e01f", 96), haystack);
  EXPECT_EQ(exact.quality, MatchQuality::Exact);
  EXPECT_EQ(exact.codec.payload_type, 102);
  // Mode 2 fits neither entry, so the search falls back to the MIME type and returns the first
  // entry that has it, 100.
  auto partial = codec_parameters_fuzzy_search(h264("packetization-mode=2;profile-level-id=42e01f", 96), haystack);
  EXPECT_EQ(partial.quality, MatchQuality::Partial);
  EXPECT_EQ(partial.codec.payload_type, 100);
  EXPECT_EQ(codec_parameters_fuzzy_search(kH264, {}).quality, MatchQuality::None);

  struct Apt {
    const char* fmtp;
    std::optional<std::uint8_t> pt;
  };
  // The value must fit in eight bits: a leading plus is accepted, while 256 and -1 give no value
  // instead of wrapping. Unlike the keys in parse_fmtp, "apt" is matched with its case, so
  // "APT=97" finds nothing. It may follow other pieces, and the first of two wins, hence 97 and
  // not 98.
  for (const Apt& c : {Apt{"apt=+96", 96}, Apt{"apt=256", std::nullopt}, Apt{"apt=-1", std::nullopt},
                       Apt{"APT=97", std::nullopt}, Apt{"x=1; apt=97;apt=98", 97}}) {
    SCOPED_TRACE(c.fmtp);
    EXPECT_EQ(apt_payload_type(c.fmtp), c.pt);
  }
  // The type is compared without regard to case, and flexfec is recognised with its "-03" suffix.
  // The "video/rtxx" entry below keeps a bare prefix test from being good enough for rtx.
  for (const char* yes : {"video/rtx", "VIDEO/RED", "video/ulpfec", "video/flexfec-03"}) {
    EXPECT_TRUE(is_repair_codec(RTCRtpCodecParameters{yes, 90000, 0, "", {}, 1})) << yes;
  }
  for (const char* no : {"video/rtxx", "video/H264"}) {
    EXPECT_FALSE(is_repair_codec(RTCRtpCodecParameters{no, 90000, 0, "", {}, 1})) << no;
  }
  // The lookup runs from the primary to its repair codec: 102 is found in "apt=102", which leads
  // to 103. The FEC lookup after it takes no primary and goes by the codec type alone.
  EXPECT_EQ(rtx_payload_type_for(102, {kH264, rtx(102, 103)}), 103);
  EXPECT_EQ(fec_payload_type({kH264, RTCRtpCodecParameters{"video/flexfec-03", 90000, 0, "", {}, 110}}), 110);
}

TEST(MediaEngine, RegistrationRules) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  // Registering an identical codec again succeeds but adds no second entry, so callers may repeat
  // a registration.
  must(e.register_codec(kH264, RTPCodecType::Video));
  EXPECT_EQ(e.video_codecs().size(), 1u);
  // The payload type is part of a codec's identity here: the same H.264 parameters at 103 become a
  // second entry.
  auto other_pt = kH264;
  other_pt.payload_type = 103;
  must(e.register_codec(other_pt, RTPCodecType::Video));
  EXPECT_EQ(e.video_codecs().size(), 2u);
  auto unknown = e.register_codec(kH264, RTPCodecType::Unspecified);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unknown type");
  // Feedback reaches codecs that are already registered, and the repeated entry is stored once.
  // The Application call returns no status and leaves the video codecs as they were.
  e.register_feedback({"nack", ""}, RTPCodecType::Video);
  e.register_feedback({"nack", ""}, RTPCodecType::Video);
  e.register_feedback({"nack", ""}, RTPCodecType::Application);
  EXPECT_EQ(e.video_codecs()[0].rtcp_feedback, (std::vector<RTCRtcpFeedback>{{"nack", ""}}));
  // An Inactive direction is refused even for a URI not seen before. The refusal takes up no place
  // in the list, since urn:ext:0 still gets id 1 below.
  auto inactive = e.register_header_extension("urn:x", RTPCodecType::Video, RTCRtpTransceiverDirection::Inactive);
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error().message, "a header extension must be registered with the same direction each time");
  // Sixteen distinct URIs, 0 to 15, are accepted and the next one is refused.
  for (int i = 0; i < 16; ++i) must(e.register_header_extension("urn:ext:" + std::to_string(i), RTPCodecType::Video));
  auto seventeenth = e.register_header_extension("urn:ext:16", RTPCodecType::Video);
  ASSERT_FALSE(seventeenth.ok());
  EXPECT_EQ(seventeenth.error().message,
            "no header extension ID was free to use(this means the maximum of 15 extensions have been registered)");
  // A known URI registered for another kind extends its existing entry, so this succeeds even
  // though the list is full.
  EXPECT_TRUE(e.register_header_extension("urn:ext:3", RTPCodecType::Audio).ok());
  // Ids 1..14 are proposed over the whole list; the fifteenth and sixteenth are not offered.
  const auto video = e.get_rtp_parameters_by_kind(RTPCodecType::Video, RTCRtpTransceiverDirection::Sendrecv);
  ASSERT_EQ(video.header_extensions.size(), 14u);
  EXPECT_EQ(video.header_extensions[0], (RTCRtpHeaderExtensionParameters{"urn:ext:0", 1}));
  EXPECT_EQ(video.header_extensions[13], (RTCRtpHeaderExtensionParameters{"urn:ext:13", 14}));
  // Ids follow the position in the list shared by all kinds, not a count per kind: urn:ext:3 is
  // the fourth entry and keeps id 4 for audio, although it is the sole audio extension.
  const auto audio = e.get_rtp_parameters_by_kind(RTPCodecType::Audio, RTCRtpTransceiverDirection::Sendrecv);
  EXPECT_EQ(audio.header_extensions, (std::vector<RTCRtpHeaderExtensionParameters>{{"urn:ext:3", 4}}));
}

TEST(MediaEngine, ExtensionDirectionsAndNegotiatedIds) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  must(e.register_header_extension("urn:send", RTPCodecType::Video, RTCRtpTransceiverDirection::Sendonly));
  must(e.register_header_extension("urn:any", RTPCodecType::Video));
  must(e.register_header_extension("urn:any", RTPCodecType::Audio));
  // Reads the engine at the time of the call and keeps the order in which extensions are returned,
  // so the checks below cover order as well as content.
  auto uris = [&](RTPCodecType kind, RTCRtpTransceiverDirection d) {
    std::vector<std::string> out;
    for (const auto& x : e.get_rtp_parameters_by_kind(kind, d).header_extensions) out.push_back(x.uri);
    return out;
  };
  // An extension registered as Sendonly is left out when the caller will just receive. urn:any was
  // registered without a direction and appears in both cases.
  EXPECT_EQ(uris(RTPCodecType::Video, RTCRtpTransceiverDirection::Recvonly), std::vector<std::string>{"urn:any"});
  EXPECT_EQ(uris(RTPCodecType::Video, RTCRtpTransceiverDirection::Sendonly), (std::vector<std::string>{"urn:send", "urn:any"}));
  EXPECT_EQ(uris(RTPCodecType::Audio, RTCRtpTransceiverDirection::Sendrecv), std::vector<std::string>{"urn:any"});

  // A remote video section fixes the codecs and ids of video for good.
  auto remote = rtc::sdp::parse(
                    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
                    "a=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=rtpmap:98 VP9/90000\r\n"
                    "a=extmap:9 urn:any\r\na=extmap:4 urn:unregistered\r\n"
                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")
                    .value();
  // The application section is accepted without error but does not become a negotiated kind, as
  // the checks below show.
  must(e.update_from_remote_description(remote));
  EXPECT_TRUE(e.negotiated(RTPCodecType::Video));
  EXPECT_FALSE(e.negotiated(RTPCodecType::Application));
  const auto codecs = e.get_codecs_by_kind(RTPCodecType::Video);
  ASSERT_EQ(codecs.size(), 1u);  // RTX is not registered here, VP9 is unknown
  // The remote's payload type replaces the local one: kH264 was registered at 102 and is now used
  // at 96.
  EXPECT_EQ(codecs[0].payload_type, 96);
  EXPECT_TRUE(codecs[0].rtcp_feedback.empty());  // the local codec had no feedback to share
  // urn:any is the one extension known to both sides, and it takes the remote's id 9 instead of a
  // locally proposed one. The remote's urn:unregistered is ignored without an error.
  EXPECT_EQ(e.get_rtp_parameters_by_kind(RTPCodecType::Video, RTCRtpTransceiverDirection::Sendrecv).header_extensions,
            (std::vector<RTCRtpHeaderExtensionParameters>{{"urn:any", 9}}));

  MediaEngine bad;
  must(bad.register_codec(kH264, RTPCodecType::Video));
  // An apt that does not fit in eight bits fails the whole update here, whereas apt_payload_type
  // answers such a value with no result.
  auto apt = bad.update_from_remote_description(
      rtc::sdp::parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                      "a=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=300\r\n")
          .value());
  ASSERT_FALSE(apt.ok());
  EXPECT_EQ(apt.error().message, "parse int: number too large to fit in target type");
}

// Once video has fixed an id, a kind not yet negotiated proposes its extensions on other ids, even for
// an extension registered before the negotiated one.
TEST(MediaEngine, NegotiatedIdsAreKeptOutOfNewProposals) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  // The order of these two registrations matters: by position alone urn:audio-level would be
  // offered as id 1, the very id the remote assigns to urn:frame-id below. Audio therefore has to
  // move on to id 2.
  must(e.register_header_extension("urn:audio-level", RTPCodecType::Audio));
  must(e.register_header_extension("urn:frame-id", RTPCodecType::Video));
  must(e.update_from_remote_description(
      rtc::sdp::parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\na=extmap:1 urn:frame-id\r\n")
          .value()));
  EXPECT_EQ(e.get_rtp_parameters_by_kind(RTPCodecType::Video, RTCRtpTransceiverDirection::Sendrecv).header_extensions,
            (std::vector<RTCRtpHeaderExtensionParameters>{{"urn:frame-id", 1}}));
  EXPECT_EQ(e.get_rtp_parameters_by_kind(RTPCodecType::Audio, RTCRtpTransceiverDirection::Sendrecv).header_extensions,
            (std::vector<RTCRtpHeaderExtensionParameters>{{"urn:audio-level", 2}}));
}

TEST(MediaEngine, RepairCodecsFollowTheirPrimaryInTheRemoteOrder) {
  // Builds a fresh engine for each call, because a remote video section fixes the video codecs and
  // a second negotiation on the same engine would not start from the registered ones.
  auto negotiate = [](const std::string& formats, const std::string& lines) {
    MediaEngine e;
    must(e.register_codec(kH264, RTPCodecType::Video));
    must(e.register_codec(rtx(102, 103), RTPCodecType::Video));
    must(e.update_from_remote_description(
        rtc::sdp::parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " + formats +
                        "\r\n" + lines)
            .value()));
    return e.get_codecs_by_kind(RTPCodecType::Video);
  };
  // This string hides the h264() helper for the rest of the test.
  const std::string h264 =
      "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  const std::string repair = "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
  const auto in_order = negotiate("96 97", h264 + repair);
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[1].payload_type, 97);
  // The RTX entry points at the remote's H.264 type: "apt=96" stands where the local registration
  // had "apt=102".
  EXPECT_EQ(in_order[1].sdp_fmtp_line, "apt=96");
  // The attribute lines are unchanged; just the format order on the m= line is swapped. Now 97 is
  // reached before the 96 it repairs has been matched, so the pair does not survive and one codec
  // is left.
  EXPECT_EQ(negotiate("97 96", h264 + repair).size(), 1u);
}

TEST(Transceivers, FilterCodecsByPreferences) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  must(e.register_codec(rtx(102, 103), RTPCodecType::Video));
  // The preference differs from the registered codec in its payload type alone. It still matches,
  // and the result carries the engine's 102, not 96. RTX at 103 is added without being asked for,
  // because its apt names the kept 102.
  auto preference = kH264;
  preference.payload_type = 96;
  auto filtered = filter_codecs_by_preferences({preference}, RTPCodecType::Video, e);
  ASSERT_EQ(filtered.size(), 2u);
  EXPECT_EQ(filtered[0].payload_type, 102);
  EXPECT_EQ(filtered[1].payload_type, 103);
  // Here the RTX repairs 104, which no registered codec uses, so filtering by a preference drops
  // it.
  MediaEngine orphan;
  must(orphan.register_codec(kH264, RTPCodecType::Video));
  must(orphan.register_codec(rtx(104, 103), RTPCodecType::Video));
  EXPECT_EQ(filter_codecs_by_preferences({preference}, RTPCodecType::Video, orphan).size(), 1u);
  // With no preferences the engine's list comes back unfiltered, including the RTX whose primary
  // is missing.
  EXPECT_EQ(filter_codecs_by_preferences({}, RTPCodecType::Video, orphan).size(), 2u);
}

TEST(Transceivers, CreationPreferencesAndStop) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  // Without a track no sender is made, whatever the direction says. A receiver depends on the
  // direction, so Sendonly yields neither half and Sendrecv yields a receiver alone.
  RTCRtpTransceiverInit sendonly{RTCRtpTransceiverDirection::Sendonly, {}, {}, {}};
  auto none = RtpTransceiver::create(RTPCodecType::Video, std::nullopt, sendonly);
  EXPECT_FALSE(none.sender);
  EXPECT_FALSE(none.receiver);
  RTCRtpTransceiverInit sendrecv{RTCRtpTransceiverDirection::Sendrecv, {}, {}, {}};
  auto receive_only = RtpTransceiver::create(RTPCodecType::Video, std::nullopt, sendrecv);
  EXPECT_FALSE(receive_only.sender);
  EXPECT_TRUE(receive_only.receiver);

  auto t = RtpTransceiver::create(RTPCodecType::Video, MediaStreamTrack{"s", "t", "l", RTPCodecType::Video, {}, {}}, sendrecv);
  must(t.set_codec_preferences({kH264}, e));
  auto vp8 = RTCRtpCodecParameters{"video/VP8", 90000, 0, "", {}, 96};
  // Preferences are all or nothing: VP8 is not registered with this engine, so the list is refused
  // although H.264 is in it. The earlier preference stays in place on both the transceiver and its
  // sender, which have to hold the same list.
  auto refused = t.set_codec_preferences({kH264, vp8}, e);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "unsupported codec type by this transceiver");
  EXPECT_EQ(t.codecs, std::vector<RTCRtpCodecParameters>{kH264});
  EXPECT_EQ(t.sender->codecs, std::vector<RTCRtpCodecParameters>{kH264});
  // The transceiver is already Sendrecv, so setting that direction again reports false.
  EXPECT_FALSE(t.set_direction(RTCRtpTransceiverDirection::Sendrecv));

  rtc::interceptor::Chain chain;
  t.stop(e, chain);
  EXPECT_TRUE(t.stopped);
  EXPECT_EQ(t.direction, RTCRtpTransceiverDirection::Inactive);
  // The field is written directly, bypassing set_direction, so that a second stop which reset it
  // to Inactive would be noticed.
  t.direction = RTCRtpTransceiverDirection::Sendrecv;
  t.stop(e, chain);  // a second stop changes nothing, not even the directions
  EXPECT_EQ(t.direction, RTCRtpTransceiverDirection::Sendrecv);
}

TEST(Transceivers, ARemoteSectionOrdersPreferencesExactFirst) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  must(e.register_codec(RTCRtpCodecParameters{"video/VP8", 90000, 0, "", {}, 96}, RTPCodecType::Video));
  must(e.register_codec(rtx(102, 103), RTPCodecType::Video));
  auto t = RtpTransceiver::create(RTPCodecType::Video, std::nullopt, {RTCRtpTransceiverDirection::Recvonly, {}, {}, {}});
  // The remote offers H.264 at 120 with mode 0, VP8 at 121, and an RTX for each: 122 repairs 121
  // and 123 repairs 120. Locally there is a single RTX, and it belongs to H.264. So 122 finds no
  // counterpart, while 123 leads through 120 and the local 102 to the local 103, which gives the
  // order 96, 102, 103.
  auto section = rtc::sdp::parse(
                     "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 120 121 122 123\r\n"
                     "a=rtpmap:120 H264/90000\r\na=fmtp:120 packetization-mode=0;profile-level-id=42e01f\r\n"
                     "a=rtpmap:121 VP8/90000\r\na=rtpmap:122 rtx/90000\r\na=fmtp:122 apt=121\r\n"
                     "a=rtpmap:123 rtx/90000\r\na=fmtp:123 apt=120\r\n")
                     .value()
                     .media[0];
  must(t.apply_remote_media(section, e));
  // VP8 matches exactly, H.264 only partially (another packetization mode): exact first, local types.
  ASSERT_EQ(t.codecs.size(), 3u);
  EXPECT_EQ(t.codecs[0].mime_type, "video/VP8");
  EXPECT_EQ(t.codecs[0].payload_type, 96);
  EXPECT_EQ(t.codecs[1].mime_type, "video/H264");
  EXPECT_EQ(t.codecs[1].payload_type, 102);
  // A partial match mixes both sides: the payload type is the local 102, but the format line is
  // the remote's, with mode 0 instead of the registered mode 1.
  EXPECT_EQ(t.codecs[1].sdp_fmtp_line, "packetization-mode=0;profile-level-id=42e01f");
  EXPECT_EQ(t.codecs[2].payload_type, 103);  // the local RTX of the H.264 pair
}

// A video track with one H.264 encoding of SSRC 42.
MediaStreamTrack ssrc_42_track(std::string stream_id, std::string id) {
  MediaStreamTrack track{std::move(stream_id), std::move(id), "l", RTPCodecType::Video, {}, {}};
  RTCRtpEncodingParameters encoding;
  // Set by hand so that the tests can address packets to it; add_track picks an SSRC itself when
  // an encoding has none.
  encoding.ssrc = 42;
  encoding.codec = kH264;
  track.encodings.push_back(encoding);
  return track;
}

// B's sender of `track`, added after B took A's receive-only video offer (so H.264 is negotiated).
RTCRtpSender sender_for_an_offer(testing::TwoPeers& net, const MediaStreamTrack& track) {
  net.gather();
  must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
  auto offer = must(net.a.pc.create_offer());
  // Just the SDP text passes from A to B, and no answer is created here. An ok from write_rtp in
  // the tests below therefore speaks for the sender's checks, not for a packet arriving at A.
  must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
  return must(net.b.pc.add_track(track));
}

TEST(Senders, WriteRtpChecksEachPacket) {
  testing::TwoPeers net;
  const MediaStreamTrack track = ssrc_42_track("s", "t");
  const RTCRtpEncodingParameters encoding = track.encodings[0];
  auto sender = sender_for_an_offer(net, track);
  // Two reads in a row share a transaction id, so reading has no effect on it. p1 is kept to show
  // further down that setting parameters does change it.
  const auto p1 = sender.get_parameters();
  EXPECT_EQ(sender.get_parameters().transaction_id, p1.transaction_id);

  struct Case {
    const char* name;
    std::uint32_t ssrc;
    std::uint8_t pt;
    std::optional<std::uint8_t> extension;
    const char* error;
  };
  // Each refused row departs from the accepted one in a single point, so its message can be traced
  // to one check. A null error means the write must succeed, and an empty extension leaves the
  // header without one.
  const Case cases[] = {
      {"negotiated", 42, 102, 1, nullptr},
      {"unknown ssrc", 43, 102, std::nullopt, "unable to populate media section, RTPSender created with no ssrcs"},
      {"unknown payload type", 42, 96, std::nullopt, "unsupported codec type by this transceiver"},
      {"unknown extension", 42, 102, 14, "extension not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new packet for each row, so that an extension set for one cannot carry over to the next.
    rtc::rtp::Packet p;
    p.header.ssrc = c.ssrc;
    p.header.payload_type = c.pt;
    // Setting the extension on the packet has to succeed even for id 14; the refusal is meant to
    // come from the sender, which compares the id with the negotiated ones.
    if (c.extension) must(p.header.set_extension(*c.extension, base::Bytes(8, 0)));
    auto status = sender.write_rtp(p, net.now);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
  }
  // The sender has one encoding, so a list of two is refused even though both are copies of the
  // current one.
  auto reordered = sender.set_parameters({encoding, encoding});
  ASSERT_FALSE(reordered.ok());
  EXPECT_EQ(reordered.error().message, "Invalid modification error");
  // A factor below 1.0 would enlarge the picture instead of reducing it.
  auto half = encoding;
  half.scale_resolution_down_by = 0.5;
  auto range = sender.set_parameters({half});
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().message, "Range error scaleResolutionDownBy must be >= 1.0");
  // Setting the unchanged list counts as a successful update and gives the parameters a new
  // transaction id.
  must(sender.set_parameters({encoding}));
  EXPECT_NE(sender.get_parameters().transaction_id, p1.transaction_id);
}

// remove_track takes the sender off its transceiver, but the handle add_track gave stays the
// transceiver's sender handle: it answers as a sender without a track (ids longer than the string's
// inline buffer, so a read of the released sender is a read of freed memory), and it answers for the
// next track add_track puts on that transceiver.
TEST(Senders, AHandleOutlivesItsRemovedTrack) {
  testing::TwoPeers net;
  const MediaStreamTrack track = ssrc_42_track("screen-stream-of-the-host", "screen-track-of-the-host");
  const RTCRtpEncodingParameters encoding = track.encodings[0];
  auto sender = sender_for_an_offer(net, track);
  rtc::rtp::Packet packet;
  packet.header.ssrc = 42;
  packet.header.payload_type = 102;
  // Writing works before the removal, so the different outcome in the write_rtp row below is due
  // to the missing sender and not to the packet.
  must(sender.write_rtp(packet, net.now));
  must(net.b.pc.remove_track(sender.transceiver_index()));
  ASSERT_FALSE(net.b.pc.transceiver(sender.transceiver_index()).sender());

  const std::string no_sender = "RTPSender not existed";
  // Turns a status into text, so that calls returning a status and calls returning data can share
  // one table of strings.
  auto outcome = [](const base::Status& s) { return s.ok() ? std::string("ok") : s.error().message; };
  struct Row {
    const char* name;
    std::function<std::string()> call;  // what the call gave: an error text, or what it read
    std::string expected;
  };
  // Reads answer with empty values: "/0" is an empty track id, the slash and zero encodings. Most
  // calls that return a status report the missing sender, but write_rtp gives the same message as
  // for an unknown SSRC. The rows run in order on the same connection, so a call that left
  // something behind would also disturb the rows after it.
  const Row rows[] = {
      {"track", [&] { return sender.track().id + "/" + std::to_string(sender.track().encodings.size()); }, "/0"},
      {"stream_ids", [&] { return std::to_string(sender.stream_ids().size()); }, "0"},
      {"get_parameters",
       [&] {
         const auto p = sender.get_parameters();
         return std::to_string(p.rtp.codecs.size()) + "/" + std::to_string(p.encodings.size());
       },
       "0/0"},
      {"set_parameters", [&] { return outcome(sender.set_parameters({encoding})); }, no_sender},
      {"replace_track", [&] { return outcome(sender.replace_track(track)); }, no_sender},
      {"set_streams",
       [&] {
         // set_streams returns nothing, so the row reads the ids back: the new stream must not
         // have been stored anywhere.
         sender.set_streams({"another-stream-of-the-host"});
         return std::to_string(sender.stream_ids().size());
       },
       "0"},
      {"write_rtp", [&] { return outcome(sender.write_rtp(packet, net.now)); },
       "unable to populate media section, RTPSender created with no ssrcs"},
      {"write_rtcp", [&] { return outcome(sender.write_rtcp({}, net.now)); }, no_sender},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.call(), r.expected);
    // Checked after each call, because replace_track, set_parameters or set_streams must not bring
    // a sender back; that is left to add_track.
    EXPECT_FALSE(net.b.pc.transceiver(sender.transceiver_index()).sender());
  }

  // The transceiver's next track is the handle's.
  auto again = must(net.b.pc.add_track(track));
  EXPECT_EQ(again.transceiver_index(), sender.transceiver_index());
  EXPECT_EQ(sender.track().id, track.id);
  EXPECT_TRUE(sender.write_rtp(packet, net.now).ok());
}

TEST(Senders, TracksAndTransceiversFromTheApplication) {
  const auto now = base::monotonic_now();
  auto pc = testing::build_peer(now);
  MediaStreamTrack mixed{"s", "t", "l", RTPCodecType::Video, {}, {}};
  RTCRtpEncodingParameters with_rid;
  with_rid.rid = "hi";
  // Mixing an encoding that has a rid with one that has none is refused, since the second could
  // not be told apart by rid.
  mixed.encodings = {with_rid, RTCRtpEncodingParameters{}};
  auto refused = pc.add_track(mixed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Sender cannot add encoding as rid is empty");
  // With no rid on either encoding the track is accepted, but just one encoding is kept, and it is
  // given an SSRC because none was set.
  MediaStreamTrack two{"s", "t", "l", RTPCodecType::Video, {RTCRtpEncodingParameters{}, RTCRtpEncodingParameters{}}, {}};
  auto sender = must(pc.add_track(two));
  EXPECT_EQ(sender.track().encodings.size(), 1u);
  EXPECT_TRUE(sender.track().encodings[0].ssrc);
  // The count is one past the last index, so an index out of range comes back as an error.
  auto removed = pc.remove_track(pc.transceiver_count());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "RTPSender not existed");
  // Removing the track leaves the transceiver in place and takes away its sending half, hence
  // Recvonly.
  must(pc.remove_track(0));
  EXPECT_EQ(pc.transceiver(0).direction(), RTCRtpTransceiverDirection::Recvonly);

  // Sendonly needs something to send, and neither a track nor an encoding is given here.
  auto no_encodings = pc.add_transceiver_from_kind(RTPCodecType::Video, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Sendonly, {}, {}, {}});
  ASSERT_FALSE(no_encodings.ok());
  EXPECT_EQ(no_encodings.error().message, "invalid direction");
  auto inactive = pc.add_transceiver_from_kind(RTPCodecType::Video, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Inactive, {}, {}, {}});
  ASSERT_FALSE(inactive.ok());
  EXPECT_EQ(inactive.error().message, "add_transceiver_from_kind currently only supports recvonly");
  // The mirror case: a track is there to be sent, so a direction that only receives is refused.
  auto track_recvonly = pc.add_transceiver_from_track(two, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}});
  ASSERT_FALSE(track_recvonly.ok());
  EXPECT_EQ(track_recvonly.error().message, "invalid direction");
}

}  // namespace
}  // namespace peerlink
