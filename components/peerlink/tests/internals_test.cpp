// Candidate forms, DTLS transport start, stream ids of the channel registry, the default interceptors,
// binding of remote streams, RTX repair, configuration changes and what the logs may carry.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "core_probe.hpp"
#include "media_handlers.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using namespace std::chrono_literals;
using testing::CoreProbe;
using testing::build_peer;
using testing::kH264;
using testing::must;

// Parses each line, turns it into a candidate record and writes it out again. The second row shows
// what writing normalises: the missing "candidate:" prefix is added and "UDP" becomes "udp", while
// the related address and port survive.
TEST(Candidates, ConversionsAndLines) {
  struct Case {
    const char* line;
    const char* written;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host"},
      {"2 1 UDP 1694498815 203.0.113.5 40000 typ srflx raddr 192.0.2.1 rport 5000",
       "candidate:2 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 192.0.2.1 rport 5000"},
      {"3 1 tcp 1518280447 192.0.2.1 9 typ host tcptype passive", "candidate:3 1 tcp 1518280447 192.0.2.1 9 typ host tcptype passive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ice = must(rtc::ice::parse_candidate_line(rtc::ice::strip_candidate_prefix(c.line)));
    const RTCIceCandidate record = RTCIceCandidate::from_ice_candidate(ice);
    const auto init = must(record.to_json());
    EXPECT_EQ(init.candidate, c.written);
    // The mid is present but empty and the line index is 0, not unset, whereas the username
    // fragment and the URL stay unset. Code that tests for presence sees the difference.
    EXPECT_EQ(init.sdp_mid, std::string());
    EXPECT_EQ(init.sdp_mline_index, 0);
    EXPECT_FALSE(init.username_fragment);
    EXPECT_FALSE(init.url);
  }
  // A default record has no candidate type, so writing it must fail instead of producing a line
  // that cannot be parsed.
  RTCIceCandidate unknown;
  auto failed = unknown.to_json();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "unknown candidate type");
}

TEST(Candidates, GatheringEndsOnceAndTcpActiveRemotesAreIgnored) {
  const auto now = base::monotonic_now();
  auto offerer = build_peer(now);
  must(offerer.create_data_channel("control"));
  auto pc = build_peer(now);
  must(pc.set_remote_description(must(RTCSessionDescription::offer(must(offerer.create_offer()).sdp)), now));
  // Empties the queue of what the remote description caused, so the count below covers just the
  // end of gathering.
  while (pc.poll_event()) {
  }
  // An empty candidate string marks the end of the local candidates. It must move gathering to
  // Complete with a single state event.
  must(pc.add_local_candidate(RTCIceCandidateInit{"", {}, {}, {}, {}}));
  int gathering = 0;
  while (auto e = pc.poll_event()) gathering += std::holds_alternative<IceGatheringStateChange>(*e);
  EXPECT_EQ(gathering, 1);
  EXPECT_EQ(pc.ice_gathering_state(), RTCIceGatheringState::Complete);
  base::DiagCapture diag;
  // An active TCP candidate is not an error: the call succeeds, a diagnostic line is written and
  // the candidate list stays empty. A caller cannot tell from the status that it was dropped.
  must(pc.add_ice_candidate(RTCIceCandidateInit{"candidate:3 1 tcp 1518280447 192.0.2.9 9 typ host tcptype active", {}, {}, {}, {}}));
  EXPECT_TRUE(pc.remote_candidates().empty());
  EXPECT_TRUE(diag.contains("Ignoring remote candidate with tcpType active: "));
  must(pc.add_ice_candidate(RTCIceCandidateInit{"candidate:3 1 tcp 1518280447 192.0.2.9 9 typ host tcptype passive", {}, {}, {}, {}}));
  // The remote statistics record the candidate without a URL.
  const auto report = pc.get_stats(now);
  const auto remotes = report.all_of<RemoteCandidateStats>();
  // The count differs from remote_candidates() by design of the check: the statistics entry is
  // made before the TCP type is looked at.
  ASSERT_EQ(remotes.size(), 2u);  // the TCP active one is recorded, then ignored
  for (const auto* r : remotes) EXPECT_FALSE(r->url);
}

TEST(DtlsTransportStart, RolesCertificatesAndProfiles) {
  using R = rtc::dtls::DtlsRole;
  // Builds a transport that has not been started. An empty profile list leaves the choice to the
  // defaults, and an Unspecified answering role means the setting has no say in the role.
  auto make = [](std::vector<std::uint16_t> profiles = {}, R answering = R::Unspecified) {
    DtlsTransportSettings s;
    s.crypto_provider = rtc::dtls::openssl_crypto_provider();
    s.srtp_protection_profiles = std::move(profiles);
    s.answering_dtls_role = answering;
    return must(DtlsTransport::create(std::move(s)));
  };
  // Nothing but start() runs here, so no peer certificate arrives to be compared with this
  // fingerprint and its value does not matter.
  const std::vector<rtc::dtls::Fingerprint> any = {{"sha-256", "00"}};
  struct Case {
    R remote;
    R answering;
    bool controlling;
    R expected;
  };
  // An explicit remote role decides first and this side takes the opposite one, even against the
  // answering role, as the last row shows. With a remote Auto the answering role is used when set;
  // otherwise the controlling side becomes Server and the controlled side Client.
  const Case cases[] = {{R::Client, R::Unspecified, true, R::Server}, {R::Server, R::Unspecified, false, R::Client},
                        {R::Auto, R::Unspecified, true, R::Server},   {R::Auto, R::Unspecified, false, R::Client},
                        {R::Auto, R::Client, true, R::Client},        {R::Client, R::Client, true, R::Server}};
  for (const auto& c : cases) {
    SCOPED_TRACE(rtc::dtls::to_string(c.remote) + " " + rtc::dtls::to_string(c.answering));
    auto t = make({}, c.answering);
    must(t.start(c.controlling, RemoteDtlsParameters{c.remote, any}));
    EXPECT_EQ(t.role, c.expected);
    EXPECT_EQ(t.state, RTCDtlsTransportState::Connecting);
    // A transport starts once. The second call has the same arguments, so the state left by the
    // first is the sole reason for the refusal.
    auto again = t.start(c.controlling, RemoteDtlsParameters{c.remote, any});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "attempted to start DTLSTransport that is not in new state");
  }
  // The unsupported list passes create() and is refused by start(), so a wrong profile setting
  // shows up late, when the transport starts.
  auto only_nine = make({9});
  auto refused = only_nine.start(true, RemoteDtlsParameters{R::Auto, any});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "crypto: crypto provider openssl supports none of the configured SRTP protection profiles");
  // The DTLS replay window of a peer connection's settings reaches the handshake configuration,
  // which keeps only the default size: the answerer starts its transports on the offer.
  for (const std::uint64_t window : {0, 64, 1024}) {
    SCOPED_TRACE(window);
    const auto now = base::monotonic_now();
    auto offerer = build_peer(now);
    must(offerer.create_data_channel("control"));
    const auto offer = must(offerer.create_offer());
    SettingEngine s = testing::fast_settings();
    s.dtls_replay_window = window;
    auto answerer = build_peer(now, std::move(s));
    // The error surfaces here, since setting the remote offer is what starts the answerer's
    // transport. Building the peer with the same window raises nothing.
    auto started = answerer.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), now);
    // Windows of 0 and 64 are both accepted, and 1024 is refused instead of being quietly reduced
    // to 64.
    if (window == 1024) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message, "dtls: a replay window of 1024 records is not supported (the record layer keeps 64)");
    } else {
      EXPECT_TRUE(started.ok()) << started.error().message;
    }
  }
  auto none = make();
  // create() generates a certificate when none is given, so the list has to be emptied by hand to
  // reach this check.
  none.certificates.clear();
  auto no_certificate = none.start(true, RemoteDtlsParameters{R::Auto, any});
  ASSERT_FALSE(no_certificate.ok());
  EXPECT_EQ(no_certificate.error().message, "no certificate");
  // The refused start leaves the state at New, so the state check would not turn away another
  // attempt.
  EXPECT_EQ(none.state, RTCDtlsTransportState::New);
  // A generated certificate is valid until 4096-01-01.
  const auto generated = make();
  EXPECT_EQ(generated.certificates[0].expires, rtc::dtls::CertificateParams::kDefaultNotAfter);
}

TEST(ChannelRegistry, StreamIdsFollowTheDtlsRole) {
  // Registers one channel for each element, assigns stream ids for the role and returns the ids in
  // the registry's order. An element with a value stands for a negotiated channel that brings its
  // own id; an empty one has to be given an id.
  auto ids = [](rtc::dtls::DtlsRole role, std::vector<std::optional<std::uint16_t>> negotiated,
                std::optional<std::uint16_t> limit, base::Status* status = nullptr) {
    DataChannelRegistry r;
    for (auto n : negotiated) {
      DataChannelEntry e;
      e.stream_id = n;
      e.negotiated = n.has_value();
      r.register_channel(std::move(e));
    }
    auto s = r.assign_stream_ids(role, limit);
    if (status) *status = s;
    std::vector<std::optional<std::uint16_t>> out;
    for (const auto& [id, e] : r.entries()) out.push_back(e.stream_id);
    return out;
  };
  using V = std::vector<std::optional<std::uint16_t>>;
  // The client takes even ids and the server odd ones, so both sides can open channels at the same
  // time without choosing the same stream.
  EXPECT_EQ(ids(rtc::dtls::DtlsRole::Client, {{}, {}, {}}, {}), (V{0, 2, 4}));
  EXPECT_EQ(ids(rtc::dtls::DtlsRole::Server, {{}, {}, {}}, {}), (V{1, 3, 5}));
  // The id 2 is taken by the negotiated channel, so the other two get 0 and then 4. An id already
  // in use is passed over, not treated as a clash.
  EXPECT_EQ(ids(rtc::dtls::DtlsRole::Client, {2, {}, {}}, {}), (V{2, 0, 4}));
  base::Status status;
  // With a limit of 3 the first channel gets 0 and the second, whose next even id is 2, is
  // refused. The first keeps its id although the call as a whole fails, so a failed assignment can
  // be partial.
  EXPECT_EQ(ids(rtc::dtls::DtlsRole::Client, {{}, {}}, 3, &status), (V{0, std::nullopt}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "Max Data Channel ID");
  // Auto means the role is not settled, so it is unknown whether even or odd ids apply and nothing
  // can be assigned.
  ids(rtc::dtls::DtlsRole::Auto, {{}}, {}, &status);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "data channel stream identifier has not been assigned yet");

  // A channel opened by the remote side is Open as soon as its open message is accepted. The
  // channel type makes it unordered, and both reliability limits stay unset on the record.
  auto unordered = accept_channel(
      7, 50, rtc::datachannel::encode(rtc::datachannel::DataChannelOpen{rtc::datachannel::ChannelType::PartialReliableTimedUnordered, 256, 100, "x", ""}));
  ASSERT_TRUE(unordered.ok());
  EXPECT_FALSE(unordered->ordered);
  EXPECT_FALSE(unordered->max_packet_lifetime);
  EXPECT_FALSE(unordered->max_retransmits);
  EXPECT_EQ(unordered->ready_state, RTCDataChannelState::Open);
}

// No association exists in this test, so each result comes from the local state of the channel and
// the checks made when one is created.
TEST(ChannelRegistry, OperationsBeforeTheAssociation) {
  auto pc = build_peer(base::monotonic_now());
  auto channel = must(pc.create_data_channel("control"));
  auto early = channel.send(RTCDataChannelMessage{true, {'x'}}, base::monotonic_now());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "data channel is not open yet");
  must(channel.close());
  // Closing twice is allowed and the second call succeeds too. After that, sending reports a
  // closed channel instead of one that is not open yet.
  must(channel.close());
  auto late = channel.send(RTCDataChannelMessage{true, {'x'}}, base::monotonic_now());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "data channel closed");
  RTCDataChannelInit both;
  both.max_packet_life_time = 10;
  both.max_retransmits = 1;
  auto refused = pc.create_data_channel("x", both);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "both max_packet_life_time and max_retransmits was set");
  RTCDataChannelInit long_protocol;
  // One byte over the limit: the open message carries the protocol's length in 16 bits, so 65535
  // is the largest that can be sent.
  long_protocol.protocol.assign(65536, 'p');
  auto too_long = pc.create_data_channel("x", long_protocol);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "protocol is larger then 65535 bytes");
}

// Registering the defaults has two results: interceptors at fixed positions in the returned
// registry, and feedback types and header extensions added to the engine itself. The engine must
// hold its codecs beforehand for them to receive the feedback entries.
TEST(DefaultInterceptors, RegistrationsAndTheirOrder) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  must(e.register_codec(RTCRtpCodecParameters{"audio/opus", 48000, 2, "", {}, 111}, RTPCodecType::Audio));
  auto registry = must(register_default_interceptors(rtc::interceptor::Registry{}, e));
  EXPECT_EQ(registry.positions(), (std::vector<std::uint32_t>{4000, 7000, 8000, 10000, 11000}));
  // Video gets the NACK, picture loss and transport-wide feedback; audio gets just the
  // transport-wide one.
  EXPECT_EQ(e.video_codecs()[0].rtcp_feedback,
            (std::vector<RTCRtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_EQ(e.audio_codecs()[0].rtcp_feedback, (std::vector<RTCRtcpFeedback>{{"transport-cc", ""}}));
  std::vector<std::string> uris;
  for (const auto& x : e.header_extensions()) uris.push_back(x.uri);
  EXPECT_EQ(uris, (std::vector<std::string>{"urn:ietf:params:rtp-hdrext:sdes:mid",
                                            "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                            "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                                            std::string(rtc::interceptor::kTransportCcUri)}));
  EXPECT_TRUE(registry.build().ok());

  MediaEngine full;
  // Uses up the header extension ids, so the extensions the defaults need find none free and the
  // registration reports it.
  for (int i = 0; i < 16; ++i) must(full.register_header_extension("urn:x:" + std::to_string(i), RTPCodecType::Video));
  auto failed = register_default_interceptors(rtc::interceptor::Registry{}, full);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "no header extension ID was free to use(this means the maximum of 15 extensions have been registered)");
}

// A peer connection whose interceptor stage runs (as after the handshake), with one video transceiver.
struct MediaStages {
  // Members are initialised in the order they are declared, and core is built from pc, so pc has
  // to stay first.
  RTCPeerConnection pc;
  CoreProbe core;
  HandlerContext ctx;
  explicit MediaStages(MediaEngine engine)
      : pc(must(RTCConfigurationBuilder().with_media_engine(std::move(engine)).build(base::monotonic_now()))),
        core(pc) {
    must(pc.add_transceiver_from_kind(RTPCodecType::Video));
    // No description is negotiated in this fixture, so the track id that the events and packets
    // are checked against is set by hand.
    core.transceivers()[0].receiver->track_id = "remote-track";
    ctx = core.context();
    // The event goes straight to the stage in place of a real handshake. The loop after it drops
    // whatever the stage emits in reply, so that feed() sees just what its own packet caused.
    must(core.pipeline().interceptor_stage().handle_event(PipelineEvent{base::Instant{}, DtlsHandshakeComplete{}}, ctx));
    while (core.pipeline().interceptor_stage().poll_event(ctx)) {
    }
  }
  // Passes one packet through the interceptor stage and returns the track events it raised. The
  // queue is emptied in the process, so other events are dropped and the next call starts with
  // none left over.
  std::vector<RTCTrackEventInit> feed(rtc::rtp::Packet p) {
    must(core.pipeline().interceptor_stage().handle_read(media_message(base::Instant{}, TransportContext::placeholder(), std::move(p)), ctx));
    std::vector<RTCTrackEventInit> tracks;
    while (auto e = core.pipeline().interceptor_stage().poll_event(ctx)) {
      if (auto* r = std::get_if<PeerConnectionEventRecord>(&e->kind)) {
        if (auto* t = std::get_if<RTCTrackEventInit>(&r->event)) tracks.push_back(*t);
      }
    }
    return tracks;
  }
};

// The sequence number is left at its default of 0, which the primary stream row of the RTX test
// relies on.
rtc::rtp::Packet packet(std::uint32_t ssrc, std::uint8_t pt, base::Bytes payload = {1, 2, 3}) {
  rtc::rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.payload_type = pt;
  p.payload = std::move(payload);
  return p;
}

TEST(InterceptorStage, ASoleTransceiverAdoptsTheFirstStreamOnly) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  MediaStages s(std::move(e));
  // The payload type is looked at before the SSRC is bound: 96 is not registered and leaves no
  // trace, so the same SSRC can still be bound by the next packet, whose type 102 is known.
  EXPECT_TRUE(s.feed(packet(77, 96)).empty());  // no codec for the payload type: passes unbound
  const auto first = s.feed(packet(77, 102));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ssrc, 77u);
  EXPECT_EQ(first[0].track_id, "remote-track");
  // The stream is already bound, so a second packet of it must not announce the track again.
  EXPECT_TRUE(s.feed(packet(77, 102)).empty());
  EXPECT_TRUE(s.feed(packet(78, 102)).empty());  // the receiver has its encoding now
  EXPECT_EQ(s.core.transceivers()[0].receiver->encodings.size(), 1u);
  // Binding the stream also makes its inbound statistics record, which later packets are counted
  // in.
  EXPECT_NE(s.core.stats().find_inbound(77), nullptr);
}

// An interceptor with a timer always due, which counts the ticks it gets.
class TickCounter final : public rtc::interceptor::Interceptor {
 public:
  // The interceptor is made inside the registry's factory, out of the test's reach, so the count
  // is shared through a pointer that both hold.
  explicit TickCounter(std::shared_ptr<int> ticks) : ticks_(std::move(ticks)) {}
  base::Status handle_timeout(base::Instant) override {
    ++*ticks_;
    return {};
  }
  std::optional<base::Instant> poll_timeout() const override { return base::Instant{}; }

 private:
  std::shared_ptr<int> ticks_;
};

// The chain's timers (reports, NACK, the estimator) have nothing to do before DTLS has completed:
// the stage neither asks for a wake-up nor ticks the chain until then.
TEST(InterceptorStage, TheChainsTimersStayOffUntilDtlsCompletes) {
  auto ticks = std::make_shared<int>(0);
  rtc::interceptor::Registry registry;
  registry.add(1, [ticks]() -> base::Result<std::unique_ptr<rtc::interceptor::Interceptor>> {
    return std::unique_ptr<rtc::interceptor::Interceptor>(new TickCounter(ticks));
  });
  auto pc = must(RTCConfigurationBuilder().with_interceptor_registry(std::move(registry)).build(base::monotonic_now()));
  CoreProbe core(pc);
  HandlerContext ctx = core.context();
  auto& stage = core.pipeline().interceptor_stage();
  EXPECT_FALSE(stage.poll_timeout(ctx));
  // Calls the stage although it asked for no wake-up, because a connection can tick its stages for
  // some other timer. The chain must not notice it.
  must(stage.handle_timeout(base::Instant{}, ctx));
  EXPECT_EQ(*ticks, 0);
  must(stage.handle_event(PipelineEvent{base::Instant{}, DtlsHandshakeComplete{}}, ctx));
  // Once the handshake event has passed, the stage reports the interceptor's own due time, and the
  // next timeout reaches it exactly once.
  EXPECT_EQ(stage.poll_timeout(ctx), base::Instant{});
  must(stage.handle_timeout(base::Instant{}, ctx));
  EXPECT_EQ(*ticks, 1);
}

// A remote video track announced with neither SSRC nor rid.
RTCSessionDescription remote_video_without_ssrc() {
  // The values have to agree with the test below: mid 0 is the one set on the transceiver by hand,
  // 102 is the payload type of the registered codec, and "s t" gives the stream and track ids it
  // expects.
  return must(RTCSessionDescription::offer(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=msid:s t\r\na=sendonly\r\n"
      "a=rtpmap:102 H264/90000\r\n"));
}

// The lone transceiver receives such a track with one encoding without SSRC, which the first stream
// fills; beside another transceiver the track cannot be placed.
TEST(InterceptorStage, ATrackWithoutSsrcOrRidGivesTheLoneTransceiverOneEncodingToFill) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  MediaStages s(std::move(e));
  s.core.transceivers()[0].mid = "0";
  // Starts reception directly from the description, without a full offer and answer, so the
  // transceiver must already have its mid.
  must(s.core.start_rtp(remote_video_without_ssrc()));
  auto& r = *s.core.transceivers()[0].receiver;
  EXPECT_EQ(r.track_id, "t");
  EXPECT_EQ(r.stream_id, "s");
  ASSERT_EQ(r.encodings.size(), 1u);
  EXPECT_FALSE(r.encodings[0].ssrc);
  EXPECT_TRUE(r.encodings[0].rid.empty());
  // The packet fills the waiting encoding instead of adding a second one. With that encoding
  // taken, SSRC 78 finds no place and raises no event.
  const auto first = s.feed(packet(77, 102));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ssrc, 77u);
  ASSERT_EQ(r.encodings.size(), 1u);
  EXPECT_EQ(r.encodings[0].ssrc, 77u);
  EXPECT_TRUE(s.feed(packet(78, 102)).empty());

  // Adding a transceiver can move the elements of the list, so the reference r must not be used
  // after this line.
  must(s.pc.add_transceiver_from_kind(RTPCodecType::Video));
  auto refused = s.core.start_rtp(remote_video_without_ssrc());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "no trackStreams found for SSRC");
}

// RTCP about a stream this side sends (a loss report, a key-frame request) goes to the sending track;
// RTCP about a received stream to the receiving one; RTCP about no known stream goes nowhere.
TEST(EndpointStage, RtcpGoesToTheTrackOfTheStreamItIsAbout) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  MediaStages s(std::move(e));
  // The encoding is given no SSRC, so the connection chooses one, and the loop below reads it back
  // from whichever transceiver got the sender.
  must(s.pc.add_track(MediaStreamTrack{"s", "local-track", "l", RTPCodecType::Video, {RTCRtpEncodingParameters{}}, {}}));
  std::optional<std::uint32_t> sent;
  for (const auto& t : s.core.transceivers()) {
    if (t.sender) sent = t.sender->track.encodings.at(0).ssrc;
  }
  ASSERT_TRUE(sent);
  // Taken after add_track(), since growing the transceiver list could move its elements and leave
  // an earlier reference dangling.
  auto& r = *s.core.transceivers()[0].receiver;
  r.set_ssrc_bindings({SsrcBinding{"", 1, std::nullopt, std::nullopt}});
  r.set_encoding_by_ssrc(kH264, 1);
  EndpointHandler endpoint;
  struct Case {
    const char* name;
    std::uint32_t about;
    std::optional<std::string> track;
  };
  const Case cases[] = {
      {"a local sender's stream", *sent, "local-track"},
      {"a received stream", 1, "remote-track"},
      {"an unknown stream", *sent + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second number is the stream the request is about and decides the route. The first, 99,
    // is the sender of the RTCP packet; it matches no stream here and must not matter.
    std::vector<rtc::rtcp::Packet> pli{rtc::rtcp::PictureLossIndication{99, c.about}};
    must(endpoint.handle_read(media_message(base::Instant{}, TransportContext::placeholder(), std::move(pli)), s.ctx));
    auto out = endpoint.poll_read(s.ctx);
    // For the unknown stream the read still succeeds and just nothing comes out, so stray RTCP is
    // dropped without an error.
    ASSERT_EQ(out.has_value(), c.track.has_value());
    if (out) EXPECT_EQ(std::get<TrackPacket>(out->message).track_id, *c.track);
  }
}

TEST(EndpointStage, RtxPacketsAreRepairedIntoTheirPrimaryStream) {
  MediaEngine e;
  must(e.register_codec(kH264, RTPCodecType::Video));
  // The apt parameter links payload type 103 to the primary type 102. The upper-case "RTX" also
  // checks that the codec name is compared without regard to case.
  must(e.register_codec(RTCRtpCodecParameters{"video/RTX", 90000, 0, "apt=102", {}, 103}, RTPCodecType::Video));
  MediaStages s(std::move(e));
  auto& r = *s.core.transceivers()[0].receiver;
  // Registers SSRC 2 as the repair stream of SSRC 1, which is how a packet from 2 finds the stream
  // it belongs to.
  r.set_ssrc_bindings({SsrcBinding{"", 1, 2, std::nullopt}});
  r.set_encoding_by_ssrc(kH264, 1);
  EndpointHandler endpoint;
  struct Case {
    const char* name;
    rtc::rtp::Packet in;
    bool delivered;
    std::uint16_t sequence;
    std::size_t payload;
  };
  // An RTX payload begins with the original sequence number, high byte first: {0, 5} is 5 with no
  // data left, and {1, 0, 9, 9} is 1 * 256 + 0 = 256 with two bytes left. One byte is too short to
  // hold the number, and type 104 has no primary type, so both are dropped. A primary packet
  // passes unchanged.
  const Case cases[] = {
      {"two bytes of original sequence", packet(2, 103, {0, 5}), true, 5, 0},
      {"original sequence and data", packet(2, 103, {1, 0, 9, 9}), true, 256, 2},
      {"one byte", packet(2, 103, {7}), false, 0, 0},
      {"unknown primary payload type", packet(2, 104, {0, 5}), false, 0, 0},
      {"the primary stream itself", packet(1, 102, {4, 4}), true, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(endpoint.handle_read(media_message(base::Instant{}, TransportContext::placeholder(), c.in), s.ctx));
    auto out = endpoint.poll_read(s.ctx);
    ASSERT_EQ(out.has_value(), c.delivered);
    if (!out) continue;
    const auto& track = std::get<TrackPacket>(out->message);
    EXPECT_EQ(track.track_id, "remote-track");
    const auto& p = std::get<rtc::rtp::Packet>(track.packet);
    // Every delivered packet must look like the primary stream, with SSRC 1 and type 102, whether
    // it came in on the repair stream or not.
    EXPECT_EQ(p.header.ssrc, 1u);
    EXPECT_EQ(p.header.payload_type, 102);
    EXPECT_EQ(p.header.sequence_number, c.sequence);
    EXPECT_EQ(p.payload.size(), c.payload);
  }
}

TEST(Configuration, ChangesKeepWhatCannotChange) {
  auto pc = build_peer(base::monotonic_now());
  // Setting the same configuration again is accepted, so the policies are compared by value and
  // naming them once more is no change.
  EXPECT_TRUE(pc.set_configuration(pc.configuration()).ok());
  struct Case {
    const char* name;
    std::function<void(RTCConfiguration&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"bundle policy", [](RTCConfiguration& c) { c.bundle_policy = RTCBundlePolicy::MaxBundle; }, "bundle policy cannot be modified"},
      {"rtcp mux policy", [](RTCConfiguration& c) { c.rtcp_mux_policy = RTCRtcpMuxPolicy::Require; }, "rtcp mux policy cannot be modified"},
      {"peer identity", [](RTCConfiguration& c) { c.peer_identity = "someone"; }, "peerIdentity cannot be modified"},
      {"bad server", [](RTCConfiguration& c) { c.ice_servers = {RTCIceServer{{"turn:192.0.2.1"}, "", ""}}; },
       "turn server credentials required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the connection's present configuration and alters one field, so the
    // error can come from that field alone.
    RTCConfiguration next = pc.configuration();
    c.change(next);
    auto status = pc.set_configuration(next);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
  }
  RTCConfiguration servers = pc.configuration();
  servers.ice_servers = {RTCIceServer{{"stun:192.0.2.1:3478"}, "", ""}};
  // Servers are among the things that may change while the connection lives, and the stored
  // configuration must show the new list.
  must(pc.set_configuration(servers));
  EXPECT_EQ(pc.configuration().ice_servers.size(), 1u);
  // Against a set bundle policy, an unspecified one is a change too.
  RTCConfiguration bundled;
  bundled.bundle_policy = RTCBundlePolicy::Balanced;
  auto other = build_peer(base::monotonic_now(), testing::fast_settings(), bundled);
  auto status = other.set_configuration(RTCConfiguration{});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "bundle policy cannot be modified");
}

TEST(Logs, CarryNoPayloadsCredentialsOrDescriptions) {
  // Capturing starts before the peers exist, so lines written while they are built and gather
  // candidates are examined too.
  base::DiagCapture diag;
  testing::TwoPeers net;
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  ASSERT_TRUE(net.run_until([&] { return channel.ready_state() == RTCDataChannelState::Open; }, 10s));
  // The payload is a text that occurs nowhere else in the test, so finding it in a line proves
  // that a message body was logged.
  must(channel.send(RTCDataChannelMessage{true, base::Bytes{'s', 'e', 'c', 'r', 'e', 't', '-', 't', 'e', 'x', 't'}}, net.now));
  // Waits until the other side has the message, so that both the sending and the receiving path
  // have had their chance to log it.
  ASSERT_TRUE(net.run_until([&] { return !net.b.channel_messages.empty(); }, 5s));
  // A garbage datagram and a refused candidate make error lines too.
  net.inject(net.b, base::Bytes{0x17, 0xfe, 0xfd, 0, 1, 2, 3});
  must(net.b.pc.close(net.now));
  // The condition is never true, so this runs the network for the whole second and lets the close
  // and the bad datagram produce their lines.
  net.run_until([] { return false; }, 1s);
  const auto pwd = net.a.pc.local_ice_parameters().password;
  for (const auto& line : diag.lines()) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(base::contains_sdp_material(line));
    EXPECT_EQ(line.find("secret-text"), std::string::npos);
    EXPECT_EQ(line.find(pwd), std::string::npos);
  }
  // Without any captured line the loop above would pass without checking anything.
  EXPECT_FALSE(diag.lines().empty());
}

// The DTLS client makes its association while its handshake runs (not before it starts: the socket
// would hold up the ICE checks), so that the handshake's end only sends the INIT; the channel opens
// as before.
TEST(SctpStage, TheDtlsClientOpensItsAssociationWhileItsHandshakeRuns) {
  netsim::LinkConfig link;
  // The delay spreads the handshake over several steps of the simulated network, so the
  // association can be seen while the handshake is still running.
  link.delay = 10ms;
  testing::TwoPeers net(link);
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  CoreProbe a(net.a.pc), b(net.b.pc);
  ASSERT_NE(a.dtls().role, b.dtls().role);
  // Which peer becomes the DTLS client is left to the negotiation, so the test looks it up instead
  // of assuming that the offerer is the server.
  CoreProbe& client = a.dtls().role == rtc::dtls::DtlsRole::Client ? a : b;
  CoreProbe& server = a.dtls().role == rtc::dtls::DtlsRole::Client ? b : a;
  std::vector<rtc::dtls::DtlsState> states;  // the client's DTLS state whenever its association is seen
  bool server_ahead = false;
  // The condition doubles as a probe: it is evaluated again as the network advances, and records
  // the client's state each time its association exists. It ends the run when the channel is open
  // on one side and announced on the other.
  ASSERT_TRUE(net.run_until([&] {
    if (client.pipeline().sctp().has_association()) {
      const auto& endpoint = client.dtls().endpoint;
      // A missing endpoint is recorded as New, so an association made before the handshake starts
      // would put New at the front and fail the check below.
      states.push_back(endpoint ? endpoint->state() : rtc::dtls::DtlsState::New);
    }
    if (server.pipeline().sctp().has_association() && server.dtls().state != RTCDtlsTransportState::Connected) {
      server_ahead = true;
    }
    return channel.ready_state() == RTCDataChannelState::Open && !net.b.events_of<OnOpen>().empty();
  }, 10s));
  ASSERT_FALSE(states.empty());
  // The first sighting must fall within the handshake and the last after it, so the association
  // made early is still there once the handshake has completed.
  EXPECT_EQ(states.front(), rtc::dtls::DtlsState::Connecting);
  EXPECT_EQ(states.back(), rtc::dtls::DtlsState::Connected);
  EXPECT_FALSE(server_ahead);  // the server makes its own as its handshake completes, as before
}

}  // namespace
}  // namespace peerlink
