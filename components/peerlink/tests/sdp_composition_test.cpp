// Session descriptions the peer connection composes, and the readers of remote sections.
#include <gtest/gtest.h>

#include "base/log.hpp"

#include "core_probe.hpp"
#include "sdp_helpers.hpp"
#include "sdp_tracks.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using testing::CoreProbe;
using testing::build_peer;
using testing::kH264;
using testing::must;

// mask() replaces the values drawn at random (origin, fingerprint, credentials) with placeholders.
std::string mask(const std::string& sdp) {
  // Works line by line and writes every line back with its own line ending. For example
  // "a=ice-ufrag:abcd" becomes "a=ice-ufrag:U", while lines that match no prefix pass unchanged,
  // so their order and text remain under test.
  std::string out;
  std::size_t start = 0;
  while (start < sdp.size()) {
    const std::size_t end = sdp.find("\r\n", start);
    std::string line = sdp.substr(start, end - start);
    // A last line without a line ending makes find() return npos. substr() then takes the rest of
    // the text, and start is set to the size so that the loop ends.
    start = end == std::string::npos ? sdp.size() : end + 2;
    for (const char* prefix : {"a=fingerprint:sha-256 ", "a=ice-ufrag:", "a=ice-pwd:"}) {
      if (line.rfind(prefix, 0) == 0) {
        const std::string p = prefix;
        line = p + (p == "a=ice-ufrag:" ? "U" : p == "a=ice-pwd:" ? "P" : "FP");
      }
    }
    // The origin line is replaced as a whole, since both its session id and its version differ
    // from run to run.
    if (line.rfind("o=- ", 0) == 0) line = "o=- ID V IN IP4 0.0.0.0";
    out += line + "\r\n";
  }
  return out;
}

// peer_with() is a peer with this system's media and, besides, the video codecs given (RTX, FlexFEC).
RTCPeerConnection peer_with(base::Instant now, const std::vector<RTCRtpCodecParameters>& extra,
                            SettingEngine settings = testing::fast_settings()) {
  // The extra codecs are added to the engine before it is moved into the builder. After the moves
  // b holds nothing that may still be used.
  testing::Built b = testing::session_media();
  for (const auto& c : extra) must(b.engine.register_codec(c, RTPCodecType::Video));
  return must(RTCConfigurationBuilder()
                  .with_media_engine(std::move(b.engine))
                  .with_setting_engine(std::move(settings))
                  .with_interceptor_registry(std::move(b.registry))
                  .build(now));
}

struct ControllerAndHost {
  ControllerAndHost() = default;
  ControllerAndHost(const std::vector<RTCRtpCodecParameters>& offer_codecs,
                    const std::vector<RTCRtpCodecParameters>& host_codecs, SettingEngine host_settings)
      : controller(peer_with(now, offer_codecs)), host(peer_with(now, host_codecs, std::move(host_settings))) {}

  // Must stay ahead of the two peers: members are initialised in declaration order, and both
  // constructors build the peers from now.
  base::Instant now = base::monotonic_now();
  RTCPeerConnection controller = build_peer(now);
  RTCPeerConnection host = build_peer(now);

  RTCSessionDescription offer() {
    // Four channels share one data section, so the offer below has a single application line
    // however many labels are listed here.
    for (const char* l : {"control", "input-fast", "input-reliable", "cursor"}) must(controller.create_data_channel(l));
    // The controller receives video and sends none, so its section says recvonly and the host
    // answers with sendonly. The section gets mid 0 although the data channels were created first.
    must(controller.add_transceiver_from_kind(RTPCodecType::Video,
                                              RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
    // Added before create_offer() so that it appears in the offer's text. It is a fixed address,
    // which keeps the expected text the same in each run.
    must(controller.add_local_candidate(
        RTCIceCandidateInit{"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", {}, {}, {}, {}}));
    return must(controller.create_offer());
  }
  RTCSessionDescription answer(const RTCSessionDescription& offer) {
    // The offer is applied before the track is added, so the track finds the offered video section
    // to attach to and the answer needs no section of its own for it.
    must(host.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now));
    MediaStreamTrack track{"ov-video-stream", "ov-video-track", "ov-video", RTPCodecType::Video, {}, {}};
    RTCRtpEncodingParameters e;
    // A fixed SSRC, because the answer prints it in four lines that are compared literally.
    e.ssrc = 1234;
    e.codec = kH264;
    track.encodings.push_back(e);
    must(host.add_track(track));
    return must(host.create_answer());
  }
};

// The part of the video section that offer and answer have in common: codec 102 with its feedback
// lines, then the header extensions numbered 1 to 5. The lines that differ, such as setup,
// direction and track identity, are written out in each test.
constexpr const char* kVideoLines =
    "a=rtcp-mux\r\na=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 transport-cc\r\n"
    "a=extmap:1 urn:ov:frame-id\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
    "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";

TEST(SdpComposition, TheControllersOfferHasItsLinesInOrder) {
  ControllerAndHost s;
  const auto offer = s.offer();
  // The candidate is written under the first section alone, and twice there, once for component 1
  // and once for component 2. The data section relies on the bundle group.
  const std::string expected = std::string(
                                   "v=0\r\no=- ID V IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                   "a=fingerprint:sha-256 FP\r\na=extmap-allow-mixed\r\na=group:BUNDLE 0 1\r\n"
                                   "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
                                   "a=setup:actpass\r\na=mid:0\r\na=ice-ufrag:U\r\na=ice-pwd:P\r\n") +
                               kVideoLines +
                               "a=recvonly\r\n"
                               "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"
                               "a=candidate:1 2 udp 2130706431 192.0.2.1 5000 typ host\r\n"
                               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                               "a=setup:actpass\r\na=mid:1\r\na=sendrecv\r\na=sctp-port:5000\r\n"
                               "a=max-message-size:65536\r\na=ice-ufrag:U\r\na=ice-pwd:P\r\n";
  EXPECT_EQ(mask(offer.sdp), expected);
  // Byte for byte through the SDP reader and writer.
  EXPECT_EQ(rtc::sdp::parse(offer.sdp).value().marshal(), offer.sdp);
  // A first offer leaves this attribute out, while an answer and a later offer carry it as "WMS
  // *".
  EXPECT_FALSE(offer.parsed->has("msid-semantic"));
}

TEST(SdpComposition, TheHostsAnswerCarriesItsTrack) {
  ControllerAndHost s;
  const auto answer = s.answer(s.offer());
  // Compared with the offer, the answer takes the active DTLS role, names its track and SSRC, and
  // turns the direction to sendonly. It has no candidate lines because none were added to the
  // host.
  const std::string expected = std::string(
                                   "v=0\r\no=- ID V IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                   "a=msid-semantic:WMS *\r\na=fingerprint:sha-256 FP\r\na=extmap-allow-mixed\r\n"
                                   "a=group:BUNDLE 0 1\r\n"
                                   "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n"
                                   "a=setup:active\r\na=mid:0\r\na=ice-ufrag:U\r\na=ice-pwd:P\r\n") +
                               kVideoLines +
                               "a=msid:ov-video-stream ov-video-track\r\n"
                               "a=ssrc:1234 cname:ov-video-stream\r\n"
                               "a=ssrc:1234 msid:ov-video-stream ov-video-track\r\n"
                               "a=ssrc:1234 mslabel:ov-video-stream\r\n"
                               "a=ssrc:1234 label:ov-video-track\r\n"
                               "a=sendonly\r\n"
                               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                               "a=setup:active\r\na=mid:1\r\na=sendrecv\r\na=sctp-port:5000\r\n"
                               "a=max-message-size:65536\r\na=ice-ufrag:U\r\na=ice-pwd:P\r\n";
  EXPECT_EQ(mask(answer.sdp), expected);
  EXPECT_EQ(rtc::sdp::parse(answer.sdp).value().marshal(), answer.sdp);
}

TEST(SdpComposition, AnswersFollowTheOffersSessionAttributes) {
  ControllerAndHost s;
  auto offer = s.offer();
  // No extmap-allow-mixed, and a group that names only mid 0.
  std::string text = offer.sdp;
  // The count of 22 is the length of the line with its line ending. Should the line be missing,
  // find() gives npos and erase() throws std::out_of_range, so the test cannot go on with an
  // unedited offer.
  text.erase(text.find("a=extmap-allow-mixed\r\n"), 22);
  text.replace(text.find("a=group:BUNDLE 0 1"), 18, "a=group:BUNDLE 0");
  const auto answer = s.answer(must(RTCSessionDescription::offer(text)));
  EXPECT_FALSE(answer.parsed->has("extmap-allow-mixed"));
  EXPECT_EQ(answer.parsed->value("group"), "BUNDLE 0");
  // The data section, mid 1, is not in the edited group, so the answer rejects it with port 0. The
  // video section stays in the group and keeps port 9.
  EXPECT_EQ(answer.parsed->media[1].media_name.port, 0);
  EXPECT_EQ(answer.parsed->media[0].media_name.port, 9);
}

// The payload type is 103, and apt=102 ties these retransmissions to the H.264 codec, which has
// payload type 102. That link is what lets an RTX stream be dropped when the offer lacks the
// codec.
const RTCRtpCodecParameters kRtx{"video/rtx", 90000, 0, "apt=102", {}, 103};
const RTCRtpCodecParameters kFlexfec{"video/flexfec-03", 90000, 0, "repair-window=10000000", {}, 104};

RTCRtpEncodingParameters encoding(std::uint32_t ssrc, std::optional<std::uint32_t> rtx = {},
                                  std::optional<std::uint32_t> fec = {}, std::string rid = {}) {
  // Every encoding uses H.264. Optional SSRCs that are not given stay empty, so a test row
  // switches on RTX or FEC by passing a number.
  RTCRtpEncodingParameters e;
  e.rid = std::move(rid);
  e.ssrc = ssrc;
  e.rtx_ssrc = rtx;
  e.fec_ssrc = fec;
  e.codec = kH264;
  return e;
}

// The four lines that name one SSRC of the host's track.
std::string ssrc_block(std::uint32_t ssrc) {
  // The order of cname, msid, mslabel and label is part of what is checked, because rows look for
  // the block as one continuous text.
  const std::string s = "a=ssrc:" + std::to_string(ssrc);
  return s + " cname:ov-video-stream\r\n" + s + " msid:ov-video-stream ov-video-track\r\n" + s +
         " mslabel:ov-video-stream\r\n" + s + " label:ov-video-track\r\n";
}

// with_video_lines() puts `lines` into the offer's video section, before its direction.
std::string with_video_lines(std::string sdp, const std::string& lines) {
  // Inserts before the first recvonly line, which in the controller's offer is the one of the
  // video section. If there is none, insert() throws std::out_of_range.
  return sdp.insert(sdp.find("a=recvonly\r\n"), lines);
}

// without_extmaps_but_the_frame_id() leaves the video section only the frame id's extension.
std::string without_extmaps_but_the_frame_id(std::string sdp) {
  // The colon in the search text keeps "a=extmap-allow-mixed" out of reach. A kept line moves the
  // position past itself; after an erase the position already stands on the following text. So
  // extension 1 is stepped over, and 2 to 5 are removed one after the other at the same place.
  for (auto at = sdp.find("a=extmap:"); at != std::string::npos; at = sdp.find("a=extmap:", at)) {
    const auto end = sdp.find("\r\n", at) + 2;
    // Compares the whole line with its ending, so an extension whose number or name differs is
    // removed.
    if (sdp.compare(at, end - at, "a=extmap:1 urn:ov:frame-id\r\n") == 0) {
      at = end;
    } else {
      sdp.erase(at, end - at);
    }
  }
  return sdp;
}

// The host's video section in answer to what the controller offered: the header extensions that the
// offer's section names, the groups and lines of the track's RTX and FEC streams (which a codec the
// offer lacks takes away), the offered rids with their pause marks, the track's own layers, and the
// simulcast line. The host adds its track before the offer arrives.
TEST(SdpComposition, TheAnswersVideoSectionFollowsTheOfferAndTheTrack) {
  struct Case {
    const char* name;
    std::vector<RTCRtpCodecParameters> offer_codecs;  // besides H.264, in the controller's engine
    std::vector<RTCRtpCodecParameters> host_codecs;   // the same in the host's
    std::vector<RTCRtpEncodingParameters> encodings;  // the host track's
    // A plain function pointer, so the lambdas used for it below must not capture anything.
    std::string (*edit)(std::string);                 // the offer as the host sees it; none: as made
    bool reoffer = false;  // the edited offer follows a first exchange with the unedited one
    bool paused_rid_form = false;
    bool ssrc_lines_with_simulcast = false;
    // Because a run spans several lines, finding it proves that they are adjacent and in this
    // order, not merely that each is somewhere in the answer.
    std::vector<std::string> present;  // each a run of whole lines in the answer
    std::vector<std::string> absent;
  };
  // Offers three rids: a is sent, b is sent but paused, and c is received and paused. The answer
  // lists the receiving part first, as "recv ~c send a;~b". With paused_rid_form set, b loses its
  // mark and c keeps it.
  const auto rids = [](std::string sdp) {
    return with_video_lines(std::move(sdp), "a=rid:a send\r\na=rid:b send\r\na=rid:c recv\r\na=simulcast:send a;~b recv ~c\r\n");
  };
  const auto one_send_rid = [](std::string sdp) {
    return with_video_lines(std::move(sdp), "a=rid:a send\r\na=simulcast:send a\r\n");
  };
  const std::string fid = "a=ssrc-group:FID 1234 5678\r\n";
  const std::string fec_fr = "a=ssrc-group:FEC-FR 1234 9012\r\n";
  const std::string msid = "a=msid:ov-video-stream ov-video-track\r\n";
  // Two layers told apart by rid, without repair streams. When the offer names no rids, the answer
  // announces h and l itself and leaves out the SSRC lines unless the settings ask for them. When
  // the offer brings send rids, those replace h and l.
  const std::vector<RTCRtpEncodingParameters> layers = {encoding(1111, {}, {}, "h"), encoding(2222, {}, {}, "l")};
  // The rows with repair streams vary the two codec lists separately. A stream of the track needs
  // its codec on both sides: with FlexFEC but no RTX in the offer, SSRC 5678 and the FID group
  // vanish, while 9012 and the FEC-FR group stay.
  const Case cases[] = {
      {"a re-offer that names one extension gets that one alone", {}, {}, {encoding(1234)},
       without_extmaps_but_the_frame_id, true, false, false,
       {"a=extmap:1 urn:ov:frame-id\r\n" + msid},
       {"a=extmap:2 ", "a=extmap:3 ", "a=extmap:4 ", "a=extmap:5 "}},
      {"an RTX stream gets its FID group and lines", {kRtx}, {kRtx}, {encoding(1234, 5678)}, nullptr, false, false,
       false, {msid + fid + ssrc_block(1234) + ssrc_block(5678) + "a=sendonly\r\n"}, {"FEC-FR"}},
      {"a FEC stream gets its FEC-FR group and lines", {kFlexfec}, {kFlexfec}, {encoding(1234, {}, 9012)}, nullptr,
       false, false, false, {msid + fec_fr + ssrc_block(1234) + ssrc_block(9012) + "a=sendonly\r\n"}, {"FID"}},
      {"both repair streams", {kRtx, kFlexfec}, {kRtx, kFlexfec}, {encoding(1234, 5678, 9012)}, nullptr, false, false,
       false, {msid + fid + fec_fr + ssrc_block(1234) + ssrc_block(5678) + ssrc_block(9012) + "a=sendonly\r\n"}, {}},
      {"an offer without RTX takes the RTX stream away", {kFlexfec}, {kRtx, kFlexfec}, {encoding(1234, 5678, 9012)},
       nullptr, false, false, false, {msid + fec_fr + ssrc_block(1234) + ssrc_block(9012) + "a=sendonly\r\n"},
       {"FID", "a=ssrc:5678"}},
      {"an offer without either takes both away", {}, {kRtx, kFlexfec}, {encoding(1234, 5678, 9012)}, nullptr, false,
       false, false, {msid + ssrc_block(1234) + "a=sendonly\r\n"}, {"ssrc-group", "a=ssrc:5678", "a=ssrc:9012"}},
      {"offered rids keep their pause marks", {}, {}, {encoding(1234)}, rids, false, false, false,
       {"a=rid:a send\r\na=rid:b send\r\na=rid:c recv\r\n" + msid,
        ssrc_block(1234) + "a=simulcast:recv ~c send a;~b\r\na=sendonly\r\n"},
       {}},
      {"the paused-rid form unmarks sent rids only", {}, {}, {encoding(1234)}, rids, false, true, false,
       {"a=simulcast:recv ~c send a;b\r\n"}, {"~b"}},
      {"a layered track announces its layers without SSRC lines", {}, {}, layers, nullptr, false, false, false,
       {msid + "a=rid:h send\r\na=rid:l send\r\na=simulcast:send h;l\r\na=sendonly\r\n"}, {"a=ssrc"}},
      {"the settings can ask for a layered track's SSRC lines", {}, {}, layers, nullptr, false, false, true,
       {msid + ssrc_block(1111) + ssrc_block(2222) + "a=rid:h send\r\na=rid:l send\r\na=simulcast:send h;l\r\n"}, {}},
      {"offered send rids stand in for the track's layers", {}, {}, layers, one_send_rid, false, false, false,
       {"a=rid:a send\r\n" + msid + "a=simulcast:send a\r\na=sendonly\r\n"}, {"a=rid:h", "a=ssrc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingEngine settings = testing::fast_settings();
    settings.paused_rid_form = c.paused_rid_form;
    settings.ssrc_lines_with_simulcast = c.ssrc_lines_with_simulcast;
    // The settings go to the host alone, since it is the host's answer that is checked. Each row
    // builds fresh peers, so nothing negotiated in one row reaches the next.
    ControllerAndHost s(c.offer_codecs, c.host_codecs, settings);
    MediaStreamTrack track{"ov-video-stream", "ov-video-track", "ov-video", RTPCodecType::Video, c.encodings, {}};
    must(s.host.add_track(track));
    const auto offer = s.offer();
    if (c.reoffer) {
      // Completes a first exchange on the host with the full offer, so that the edited offer below
      // meets extensions that were already negotiated. The row then checks that extensions 2 to 5
      // are not carried over.
      must(s.host.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), s.now));
      must(s.host.set_local_description(must(s.host.create_answer()), s.now));
    }
    const std::string seen = c.edit ? c.edit(offer.sdp) : offer.sdp;
    must(s.host.set_remote_description(must(RTCSessionDescription::offer(seen)), s.now));
    const std::string answer = must(s.host.create_answer()).sdp;
    // On failure the message prints the wanted lines and the whole answer, since a bare position
    // would not show which line is missing or out of place.
    for (const auto& lines : c.present) EXPECT_NE(answer.find(lines), std::string::npos) << lines << "\nin\n" << answer;
    for (const auto& text : c.absent) EXPECT_EQ(answer.find(text), std::string::npos) << text << "\nin\n" << answer;
  }
}

TEST(SdpComposition, CandidatesEndOfCandidatesAndReadBack) {
  const auto now = base::monotonic_now();
  auto pc = build_peer(now);
  must(pc.create_data_channel("control"));
  // The offer is made before a candidate exists and its text is not touched later. The candidates
  // are merged in when local_description() builds its copy.
  auto offer = must(pc.create_offer());
  must(pc.set_local_description(offer, now));
  EXPECT_EQ(offer.sdp.find("a=candidate"), std::string::npos);
  // Candidates gathered after the offer appear when the description is read back, twice each.
  must(pc.add_local_candidate(RTCIceCandidateInit{"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", {}, {}, {}, {}}));
  auto read_back = pc.local_description();
  ASSERT_TRUE(read_back);
  EXPECT_NE(read_back->sdp.find("a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"), std::string::npos);
  EXPECT_NE(read_back->sdp.find("a=candidate:1 2 udp 2130706431 192.0.2.1 5000 typ host\r\n"), std::string::npos);
  EXPECT_EQ(read_back->sdp.find("end-of-candidates"), std::string::npos);
  // A candidate with empty text marks the end of gathering. It adds no candidate line, but from
  // then on the description read back closes with end-of-candidates.
  must(pc.add_local_candidate(RTCIceCandidateInit{"", {}, {}, {}, {}}));
  read_back = pc.local_description();
  EXPECT_NE(read_back->sdp.find("a=end-of-candidates\r\n"), std::string::npos);
  EXPECT_EQ(read_back->sdp_type, RTCSdpType::Offer);
  // A description whose text does not parse comes back unchanged.
  CoreProbe core(pc);
  // Writes straight into the stored description, bypassing the checks of the public calls. The
  // pending slot is the one in use, since no answer has arrived.
  core.descriptions().slots_for_test().pending_local->sdp = "garbage";
  EXPECT_EQ(pc.local_description()->sdp, "garbage");
}

TEST(SdpComposition, ARejectedSectionAndCodecLines) {
  const auto now = base::monotonic_now();
  // No audio codec is registered: an audio transceiver without a sender is rejected.
  MediaEngine engine;
  // The engine knows one video codec and nothing for audio, so the audio section has no payload
  // type to offer while the video section is normal.
  must(engine.register_codec(kH264, RTPCodecType::Video));
  auto pc = must(RTCConfigurationBuilder().with_media_engine(engine).build(now));
  must(pc.add_transceiver_from_kind(RTPCodecType::Audio));
  must(pc.add_transceiver_from_kind(RTPCodecType::Video));
  auto offer = must(pc.create_offer());
  ASSERT_EQ(offer.parsed->media.size(), 2u);
  const auto& rejected = offer.parsed->media[0];
  EXPECT_EQ(rejected.media_name.port, 0);
  // A media line needs at least one format, so the rejected section carries a "0" in that place
  // although no codec is behind it.
  EXPECT_EQ(rejected.media_name.formats, std::vector<std::string>{"0"});
  ASSERT_EQ(rejected.attributes.size(), 1u);
  EXPECT_EQ(rejected.attributes[0], rtc::sdp::Attribute::with_value("mid", "0"));
  // The rejected section keeps its mid but is left out of the bundle group, which therefore names
  // 1 alone.
  EXPECT_EQ(offer.parsed->value("group"), "BUNDLE 1");

  MediaEngine audio;
  must(audio.register_codec(RTCRtpCodecParameters{"audio/opus", 48000, 2, "", {}, 111}, RTPCodecType::Audio));
  must(audio.register_codec(RTCRtpCodecParameters{"audio/PCMU", 8000, 0, "", {}, 0}, RTPCodecType::Audio));
  auto with_audio = must(RTCConfigurationBuilder().with_media_engine(audio).build(now));
  must(with_audio.add_transceiver_from_kind(RTPCodecType::Audio));
  auto audio_offer = must(with_audio.create_offer());
  // The payload types appear in the order in which the codecs were registered, 111 before 0, not
  // in numeric order.
  EXPECT_NE(audio_offer.sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"), std::string::npos);
  EXPECT_NE(audio_offer.sdp.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  // The channel count is written when it is given, as in "opus/48000/2". PCMU was registered with
  // 0 channels, so its line ends after the clock rate.
  EXPECT_NE(audio_offer.sdp.find("a=rtpmap:0 PCMU/8000\r\n"), std::string::npos);
  EXPECT_EQ(audio_offer.sdp.find("a=fmtp:0"), std::string::npos);
}

TEST(SdpComposition, ALaterOfferKeepsMidsAndAddsTheNext) {
  testing::TwoPeers net;
  net.gather();
  must(net.a.pc.create_data_channel("control"));
  must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video));
  net.negotiate();
  // Added after the first negotiation, so it may not disturb what was agreed. It goes behind the
  // data section as mid 2, although a new connection would put the video sections first.
  must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video));
  auto reoffer = must(net.a.pc.create_offer());
  EXPECT_EQ(reoffer.parsed->value("msid-semantic"), "WMS *");
  ASSERT_EQ(reoffer.parsed->media.size(), 3u);
  EXPECT_EQ(reoffer.parsed->media[0].value("mid"), "0");
  EXPECT_EQ(reoffer.parsed->media[1].value("mid"), "1");
  EXPECT_EQ(reoffer.parsed->media[2].value("mid"), "2");
  // The origin keeps its session id and counts its version up.
  const auto first = net.a.pc.current_local_description()->parsed->origin;
  EXPECT_EQ(reoffer.parsed->origin.session_id, first.session_id);
  // The version goes up by one because this is the next description of the same session; the peer
  // can tell from it that the content may have changed.
  EXPECT_EQ(reoffer.parsed->origin.session_version, first.session_version + 1);
}

TEST(SdpHelpers, TheDataChannelSectionLines) {
  rtc::sdp::SessionDescription d = rtc::sdp::jsep_session(1, 1);
  DataMediaSectionParams params;
  params.mid = "0";
  params.ice_ufrag = "ufrag";
  params.ice_pwd = "pwd";
  params.max_message_size = 262144;
  // Given in lower case on purpose: the section is expected to write the hex digits in upper case,
  // and to give each fingerprint its own line.
  const std::vector<rtc::dtls::Fingerprint> fingerprints = {{"sha-256", "ab:cd"}, {"sha-256", "01:ef"}};
  RTCIceCandidate host;
  host.foundation = "1";
  host.priority = 2130706431;
  host.address = "192.0.2.1";
  host.protocol = RTCIceProtocol::Udp;
  host.port = 5000;
  host.candidate_type = RTCIceCandidateType::Host;
  must(add_data_media_section(d, fingerprints, {host}, params));
  const std::string lines =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n"
      "a=sendrecv\r\na=sctp-port:5000\r\na=max-message-size:262144\r\na=ice-ufrag:ufrag\r\na=ice-pwd:pwd\r\n"
      "a=fingerprint:sha-256 AB:CD\r\na=fingerprint:sha-256 01:EF\r\n";
  EXPECT_NE(d.marshal().find(lines), std::string::npos);
  // The host candidate was passed in, but without add_candidates it is not written.
  EXPECT_EQ(d.marshal().find("candidate"), std::string::npos);

  params.add_candidates = true;
  // With gathering complete, the candidates are followed by the end-of-candidates line.
  params.gathering_state = RTCIceGatheringState::Complete;
  rtc::sdp::SessionDescription with = rtc::sdp::jsep_session(1, 1);
  must(add_data_media_section(with, fingerprints, {host}, params));
  // Adding the same candidate again leaves one line per component and one end-of-candidates.
  must(add_candidates_to_media_description({host}, with.media[0], RTCIceGatheringState::Complete));
  const std::string text = with.marshal();
  EXPECT_NE(text.find(lines + "a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host\r\n"
                              "a=candidate:1 2 udp 2130706431 192.0.2.1 5000 typ host\r\na=end-of-candidates\r\n"),
            std::string::npos);
  // The section has 14 lines, made of 11 fixed ones, two for the candidate and one for the end,
  // and 4 session lines stand before it. A repeated candidate or end line would raise the count
  // above 18.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);

  RTCIceCandidate unknown = host;
  // A candidate of unspecified type has no word for the typ field, so the call fails instead of
  // writing an incomplete line.
  unknown.candidate_type = RTCIceCandidateType::Unspecified;
  auto failed = add_candidates_to_media_description({unknown}, with.media[0], RTCIceGatheringState::New);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "unknown candidate type");
}

// Puts a minimal session header in front of the body so that the parser accepts it. Only the first
// media section is returned, and at() throws if the body holds none.
rtc::sdp::MediaDescription section(const std::string& body) {
  auto d = rtc::sdp::parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + body).value();
  return d.media.at(0);
}

TEST(SdpHelpers, CodecsOfASection) {
  auto codecs = must(codecs_from_media_description(section(
      "m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n")));
  ASSERT_EQ(codecs.size(), 2u);
  // The "video/" part of the name comes from the kind in the media line. The feedback text is
  // split at the space, so "nack pli" becomes type "nack" with parameter "pli".
  EXPECT_EQ(codecs[0], (RTCRtpCodecParameters{"video/H264", 90000, 0, "packetization-mode=1",
                                              {{"nack", ""}, {"nack", "pli"}}, 102}));
  EXPECT_EQ(codecs[1], (RTCRtpCodecParameters{"video/rtx", 90000, 0, "apt=102", {}, 103}));

  struct Case {
    const char* body;
    const char* error;  // nullptr: reads, with `count` codecs
    std::size_t count;
  };
  // A payload type without an rtpmap line is an error for 8, but 0 is let through and yields no
  // codec, which fits the rejected sections that carry a lone "0". The value 256 is one more than
  // a payload type can hold here, and "x" is no number at all.
  const Case cases[] = {
      {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n", nullptr, 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n", "sdp: payload type 8 has no rtpmap", 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 256\r\n", "parse int: number too large to fit in target type", 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF x\r\n", "parse int: invalid digit found in string", 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = codecs_from_media_description(section(c.body));
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->size(), c.count);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  // The third part of the rtpmap value is the channel count; the video codecs above have none and
  // read as 0.
  EXPECT_EQ(must(codecs_from_media_description(section("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n")))[0]
                .channels,
            2);
}

TEST(SdpTracks, RidsAndSimulcast) {
  // The simulcast line decides both order and pause state. The rid lines list 1 before 2, but
  // "send 2;~1" puts 2 first and marks 1 as paused.
  auto rids = get_rids(section("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rid:1 send\r\na=rid:2 send\r\na=simulcast:send 2;~1\r\n"));
  ASSERT_EQ(rids.size(), 2u);
  EXPECT_EQ(rids[0].id, "2");
  EXPECT_FALSE(rids[0].paused);
  EXPECT_EQ(rids[1].id, "1");
  EXPECT_TRUE(rids[1].paused);

  // The direction is read without regard to letter case, and what follows it is kept as the
  // parameter text.
  auto upper = must(parse_rid("3 SEND pt=96"));
  EXPECT_EQ(upper.direction, SimulcastRid::Direction::Send);
  EXPECT_EQ(upper.params, "pt=96");
  auto missing = parse_rid("4");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "RFC8851 mandates rid-syntax        = %s\"a=rid:\" rid-id SP rid-dir");
  auto wrong = parse_rid("4 both");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "RFC8851 mandates rid-dir           = %s\"send\" / %s\"recv\"");
  base::DiagCapture diag;
  // get_rids() returns no error to its caller. A line it cannot read is logged and left out, so
  // the list is empty here.
  EXPECT_TRUE(get_rids(section("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rid:4\r\n")).empty());
  EXPECT_TRUE(diag.contains("Failed to parse RID: RFC8851 mandates rid-syntax"));
}

TEST(SdpTracks, TrackDetailsOfEachSection) {
  // The lambda supplies the session lines, so each case below shows just the media section that
  // matters to it.
  auto details = [](const std::string& sections) {
    return track_details_from_sdp(
        rtc::sdp::parse("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + sections).value());
  };
  // The repair SSRC 2222 also has an msid line of its own, yet it must end up as a field of the
  // track with SSRC 1111 and not as a second track.
  const TrackDetails repaired{"0", RTPCodecType::Video, "s", "t", 1111, 2222, std::nullopt, {}};
  EXPECT_EQ(details("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=ssrc-group:FID 1111 2222\r\n"
                    "a=ssrc:1111 msid:s t\r\na=ssrc:2222 msid:s t\r\n"),
            std::vector<TrackDetails>{repaired});
  // The same lines with the group at the end. By then 2222 has already been read as an ordinary
  // SSRC, so the reader has to fold it into 1111 afterwards and reach the same single record.
  EXPECT_EQ(details("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=ssrc:1111 msid:s t\r\n"
                    "a=ssrc:2222 msid:s t\r\na=ssrc-group:FID 1111 2222\r\n"),
            std::vector<TrackDetails>{repaired});
  // The msid line alone is enough for a track when no SSRC is announced; the SSRC fields then stay
  // empty.
  EXPECT_EQ(details("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=msid:s t\r\n"),
            (std::vector<TrackDetails>{{"0", RTPCodecType::Video, "s", "t", std::nullopt, std::nullopt, std::nullopt, {}}}));
  // A section the peer marks as recvonly sends nothing, so it describes no track. The two lines
  // below show that an empty mid and a kind with a capital letter also give none.
  EXPECT_TRUE(details("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=recvonly\r\na=msid:s t\r\n").empty());
  EXPECT_TRUE(details("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:\r\na=msid:s t\r\n").empty());
  EXPECT_TRUE(details("m=Video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=msid:s t\r\n").empty());
  const auto simulcast = details(
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=msid:s t\r\na=ssrc:1 msid:s t\r\na=ssrc:2 msid:s t\r\n"
      "a=ssrc:3 msid:s t\r\na=rid:a send\r\na=rid:b send\r\na=rid:c send\r\n");
  ASSERT_EQ(simulcast.size(), 1u);
  // With send rids the three SSRC lines do not become three tracks. One record is made that lists
  // the rids in their order and leaves the SSRC open.
  EXPECT_FALSE(simulcast[0].ssrc);
  EXPECT_EQ(simulcast[0].rids, (std::vector<std::string>{"a", "b", "c"}));
  base::DiagCapture diag;
  // An SSRC that is not a number is logged and its line skipped, and as the section has no msid
  // line of its own, no track is left.
  EXPECT_TRUE(details("m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=ssrc:abc msid:s t\r\n").empty());
  EXPECT_TRUE(diag.contains("Failed to parse SSRC: invalid digit found in string"));
}

}  // namespace
}  // namespace peerlink
