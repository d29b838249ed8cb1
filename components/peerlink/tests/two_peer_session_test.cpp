// Two peer connections over the emulated network: negotiation, data channels both ways in every
// reliability mode, media with SRTP, NACK, statistics, ICE restart, rollback, a wrong fingerprint,
// loss, and the end of the association.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"

#include "two_peers.hpp"

namespace peerlink::testing {
namespace {

using namespace std::chrono_literals;

RTCDataChannelMessage text(const std::string& s) { return RTCDataChannelMessage{true, base::Bytes(s.begin(), s.end())}; }

// open_control() negotiates with one "control" channel and returns it once both ends are open.
RTCDataChannel open_control(TwoPeers& net, RTCDataChannelId& peer_id) {
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  if (!net.run_until([&] { return !net.b.events_of<OnOpen>().empty() && channel.ready_state() == RTCDataChannelState::Open; },
                     10s)) {
    throw std::runtime_error("control channel did not open");
  }
  peer_id = net.b.events_of<OnOpen>().front().id;
  return channel;
}

TEST(TwoPeerSession, NegotiatesAndEchoesOnADataChannelBothWays) {
  TwoPeers net;
  RTCDataChannelId peer_id = 0;
  auto channel = open_control(net, peer_id);
  ASSERT_TRUE(net.both_connected());
  const auto opened = net.b.events_of<OnOpen>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].by_peer);
  auto peer_channel = net.b.pc.data_channel(peer_id);
  ASSERT_TRUE(peer_channel);
  EXPECT_EQ(peer_channel->label(), "control");
  // The answer said setup:active, so A is the DTLS server and uses odd stream ids.
  EXPECT_EQ(net.a.pc.dtls_role(), rtc::dtls::DtlsRole::Server);
  EXPECT_EQ(channel.stream_id(), 1);

  must(channel.send(text("ping"), net.now));
  ASSERT_TRUE(net.run_until([&] { return !net.b.channel_texts(peer_id).empty(); }, 5s));
  must(peer_channel->send(text("pong"), net.now));
  ASSERT_TRUE(net.run_until([&] { return !net.a.channel_texts(channel.id()).empty(); }, 5s));
  EXPECT_EQ(net.b.channel_texts(peer_id), std::vector<std::string>{"ping"});
  EXPECT_EQ(net.a.channel_texts(channel.id()), std::vector<std::string>{"pong"});
  ASSERT_TRUE(net.run_until([&] { return channel.buffered_amount() == 0 && peer_channel->buffered_amount() == 0; }, 5s));
}

TEST(TwoPeerSession, EveryReliabilityModeCarriesMessagesBothWays) {
  struct Mode {
    const char* label;
    RTCDataChannelInit init;
  };
  RTCDataChannelInit unordered;
  unordered.ordered = false;
  RTCDataChannelInit no_retransmits;
  no_retransmits.ordered = false;
  no_retransmits.max_retransmits = 0;
  RTCDataChannelInit lifetime;
  lifetime.max_packet_life_time = 500;
  RTCDataChannelInit negotiated;
  negotiated.negotiated = 40;
  const std::vector<Mode> modes = {{"reliable", {}},
                                   {"unordered", unordered},
                                   {"no-retransmits", no_retransmits},
                                   {"lifetime", lifetime},
                                   {"negotiated", negotiated}};
  TwoPeers net;
  net.gather();
  std::vector<RTCDataChannel> local;
  for (const auto& m : modes) local.push_back(must(net.a.pc.create_data_channel(m.label, m.init)));
  // A negotiated channel is made by both sides with the agreed id.
  must(net.b.pc.create_data_channel("negotiated", negotiated));
  net.negotiate();
  ASSERT_TRUE(net.run_until([&] {
    return std::all_of(local.begin(), local.end(), [](auto& c) { return c.ready_state() == RTCDataChannelState::Open; }) &&
           net.b.events_of<OnOpen>().size() == modes.size();
  }, 10s));

  for (std::size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(modes[i].label);
    const std::string label = modes[i].label;
    std::optional<RTCDataChannel> remote;
    for (const auto& open : net.b.events_of<OnOpen>()) {
      auto c = net.b.pc.data_channel(open.id);
      if (c && c->label() == label) remote = c;
    }
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->ordered(), modes[i].init.ordered);
    EXPECT_EQ(remote->stream_id(), local[i].stream_id());
    for (int n = 0; n < 20; ++n) {
      must(local[i].send(text(label + "-a" + std::to_string(n)), net.now));
      must(remote->send(text(label + "-b" + std::to_string(n)), net.now));
    }
    ASSERT_TRUE(net.run_until([&] {
      return net.b.channel_texts(remote->id()).size() == 20 && net.a.channel_texts(local[i].id()).size() == 20;
    }, 5s));
    auto got = net.b.channel_texts(remote->id());
    if (!modes[i].init.ordered) std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int n = 0; n < 20; ++n) want.push_back(label + "-a" + std::to_string(n));
    if (!modes[i].init.ordered) std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// The host side (B) answers a receive-only video offer with its H.264 track.
struct MediaSession {
  TwoPeers net;
  std::uint32_t ssrc = 0x1234ABCD;
  std::optional<RTCRtpSender> sender;
  std::uint16_t next_seq = 0;

  explicit MediaSession(SettingEngine receiver = fast_settings(), const RegistryEdit& sender_interceptors = {})
      : net({}, std::move(receiver), fast_settings(), sender_interceptors) {
    net.gather();
    must(net.a.pc.create_data_channel("control"));
    must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video, RTCRtpTransceiverInit{RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
    auto offer = must(net.a.pc.create_offer());
    must(net.a.pc.set_local_description(offer, net.now));
    must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
    MediaStreamTrack track{"ov-video-stream", "ov-video-track", "ov-video", RTPCodecType::Video, {}, {}};
    RTCRtpEncodingParameters encoding;
    encoding.ssrc = ssrc;
    encoding.codec = kH264;
    track.encodings.push_back(encoding);
    sender = must(net.b.pc.add_track(track));
    auto answer = must(net.b.pc.create_answer());
    must(net.b.pc.set_local_description(answer, net.now));
    must(net.a.pc.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), net.now));
    net.trickle();
    if (!net.run_until([&] { return net.both_connected() && net.b.pc.dtls_state() == RTCDtlsTransportState::Connected; }, 10s)) {
      throw std::runtime_error("media session did not connect");
    }
  }

  void send(std::size_t payload_bytes = 100) {
    rtc::rtp::Packet p;
    p.header.payload_type = 102;
    p.header.ssrc = ssrc;
    p.header.sequence_number = next_seq;
    p.header.timestamp = 3000u * next_seq;
    p.header.marker = true;
    p.payload.assign(payload_bytes, static_cast<std::uint8_t>(next_seq));
    ++next_seq;
    must(sender->write_rtp(std::move(p), net.now));
    net.drain();
  }

  std::vector<std::uint16_t> received_sequences() const {
    std::vector<std::uint16_t> out;
    for (const auto& m : net.a.media) {
      if (const auto* rtp = std::get_if<RtpPacketMessage>(&m.payload)) out.push_back(rtp->packet.header.sequence_number);
    }
    return out;
  }
};

TEST(TwoPeerSession, RtpOnATrackArrivesProtectedAndBoundToTheRemoteTrack) {
  MediaSession s;
  s.net.record = true;
  for (int i = 0; i < 10; ++i) s.send();
  ASSERT_TRUE(s.net.run_until([&] { return s.received_sequences().size() == 10; }, 5s));
  const auto& first = std::get<RtpPacketMessage>(s.net.a.media.front().payload);
  EXPECT_EQ(first.track_id, "ov-video-track");
  EXPECT_EQ(first.packet.payload, base::Bytes(100, 0));
  // On the wire the payload is encrypted: no datagram carries the plain 100 zero bytes.
  for (const auto& d : s.net.sent_by_b) {
    EXPECT_EQ(std::search(d.begin(), d.end(), first.packet.payload.begin(), first.packet.payload.end()), d.end());
  }
  const auto tracks = s.net.a.events_of<RTCTrackEventInit>();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].ssrc, s.ssrc);
  EXPECT_EQ(tracks[0].track_id, "ov-video-track");
  EXPECT_EQ(tracks[0].stream_ids, std::vector<std::string>{"ov-video-stream"});
}

// An interceptor nearest the wire that asks for the departure of every RTP packet it passes and
// records the reports it is given.
class DepartureProbe final : public rtc::interceptor::Interceptor {
 public:
  explicit DepartureProbe(std::vector<std::pair<std::uint64_t, base::Instant>>& reports) : reports_(reports) {}
  base::Status handle_write(rtc::interceptor::Message message) override {
    if (const auto* p = rtc::interceptor::as_rtp(message)) {
      message.attributes.push_back({rtc::interceptor::kDepartureAttribute, 1000.0 + p->header.sequence_number});
    }
    write_out_.push_back(std::move(message));
    return {};
  }
  void handle_departure(std::uint64_t id, base::Instant at) override { reports_.emplace_back(id, at); }

 private:
  std::vector<std::pair<std::uint64_t, base::Instant>>& reports_;
};

// A departure an interceptor asks for travels with its packet through SRTP to the datagram, and the
// driver's report of it comes back to the interceptor; nothing else asks for one.
TEST(TwoPeerSession, AnInterceptorLearnsWhenItsPacketsReachedTheSocket) {
  std::vector<std::pair<std::uint64_t, base::Instant>> reports;
  MediaSession s(fast_settings(), [&](rtc::interceptor::Registry& r) {
    r.add(1, [&]() -> base::Result<std::unique_ptr<rtc::interceptor::Interceptor>> {
      return std::unique_ptr<rtc::interceptor::Interceptor>(new DepartureProbe(reports));
    });
  });
  s.net.departures_of_b.clear();
  reports.clear();  // RTCP of the set-up is no RTP: nothing asked
  std::vector<base::Instant> sent_at;
  for (int i = 0; i < 5; ++i) {
    s.net.now += 10ms;
    sent_at.push_back(s.net.now);
    s.send();
  }
  ASSERT_TRUE(s.net.run_until([&] { return s.received_sequences().size() == 5; }, 5s));
  const std::vector<std::uint64_t> expected{1000, 1001, 1002, 1003, 1004};
  EXPECT_EQ(s.net.departures_of_b, expected);  // one per RTP datagram; none for DTLS, SCTP, STUN or RTCP
  ASSERT_EQ(reports.size(), 5u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].first, expected[i]);
    EXPECT_EQ(reports[i].second, sent_at[i]);  // the fixture reports each one as it takes it
  }
}

TEST(TwoPeerSession, NackRecoversALostPacket) {
  MediaSession s;
  bool dropped = false;
  s.net.b.drop_sent = [&](const base::Bytes& d) {
    // SRTP keeps the RTP header in the clear: drop sequence number 5 once.
    const bool media = d.size() > 12 && d[0] >= 128 && d[0] <= 191 && (d[1] & 0x7F) == 102;
    if (!media || dropped || ((d[2] << 8) | d[3]) != 5) return false;
    dropped = true;
    return true;
  };
  for (int i = 0; i < 10; ++i) s.send();
  ASSERT_TRUE(s.net.run_until([&] {
    auto seqs = s.received_sequences();
    return std::find(seqs.begin(), seqs.end(), 5) != seqs.end();
  }, 3s));
  EXPECT_TRUE(dropped);
  const auto report = s.net.a.pc.get_stats(s.net.now);
  const auto* inbound = report.find("RTCInboundRTPStream_video_" + std::to_string(s.ssrc));
  ASSERT_NE(inbound, nullptr);
  EXPECT_GE(std::get<InboundRtpStats>(inbound->data).nack_count, 1u);
}

// The receiver's SRTP replay window is the one its settings name (0 keeps 64): a packet that comes
// 100 behind the newest, as a late resend does, is taken within a window of 1024 and refused within
// the default one.
TEST(TwoPeerSession, TheSettingsReplayWindowDecidesWhetherALatePacketIsTaken) {
  struct Row {
    const char* name;
    std::uint64_t window;
    bool taken;
  };
  const Row rows[] = {{"the default window", 0, false}, {"a window of 1024", 1024, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SettingEngine receiver = fast_settings();
    receiver.srtp_replay_window = r.window;
    MediaSession s(receiver);
    // Every copy of sequence number 0 is lost on the way (resends too); the first is kept back.
    std::optional<base::Bytes> late;
    s.net.b.drop_sent = [&](const base::Bytes& d) {
      const bool media = d.size() > 12 && d[0] >= 128 && d[0] <= 191 && (d[1] & 0x7F) == 102;
      if (!media || ((d[2] << 8) | d[3]) != 0) return false;
      if (!late) late = d;
      return true;
    };
    for (int i = 0; i <= 100; ++i) s.send();
    ASSERT_TRUE(s.net.run_until([&] { return s.received_sequences().size() == 100; }, 5s));
    ASSERT_TRUE(late);
    s.net.inject(s.net.a, *late);
    s.net.run_until([] { return false; }, 100ms);
    const auto seqs = s.received_sequences();
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 0), r.taken ? 1 : 0);
  }
}

// stats_entry() is the entry `id` of a report made now (an empty record when the report has none).
template <class T>
T stats_entry(RTCPeerConnection& pc, base::Instant now, const std::string& id) {
  const auto report = pc.get_stats(now);
  const auto* entry = report.find(id);
  return entry != nullptr ? std::get<T>(entry->data) : T{};
}

// Feedback about a stream counts on both of its ends: the receiver's inbound statistics count what it
// sent, the sender's outbound statistics what it received.
TEST(TwoPeerSession, FeedbackCountsOnBothEndsOfItsStream) {
  struct Case {
    const char* name;
    rtc::rtcp::Packet (*feedback)(std::uint32_t ssrc);
    std::uint32_t nacks, plis, firs;
  };
  const Case cases[] = {
      {"a picture loss indication",
       [](std::uint32_t ssrc) -> rtc::rtcp::Packet { return rtc::rtcp::PictureLossIndication{1, ssrc}; }, 0, 1, 0},
      {"a full intra request",
       [](std::uint32_t ssrc) -> rtc::rtcp::Packet { return rtc::rtcp::FullIntraRequest{1, 0, {{ssrc, 1}}}; }, 0, 0, 1},
      {"a negative acknowledgement",
       [](std::uint32_t ssrc) -> rtc::rtcp::Packet { return rtc::rtcp::TransportLayerNack{1, ssrc, {{3, 0}}}; }, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSession s;
    for (int i = 0; i < 5; ++i) s.send();
    ASSERT_TRUE(s.net.run_until([&] { return s.received_sequences().size() == 5; }, 5s));
    auto receiver = s.net.a.pc.transceiver(0).receiver();
    ASSERT_TRUE(receiver);
    must(receiver->write_rtcp({c.feedback(s.ssrc)}, s.net.now));
    const std::string ssrc = std::to_string(s.ssrc);
    auto outbound = [&] { return stats_entry<OutboundRtpStats>(s.net.b.pc, s.net.now, "RTCOutboundRTPStream_video_" + ssrc); };
    ASSERT_TRUE(s.net.run_until([&] { return outbound().nack_count + outbound().pli_count + outbound().fir_count > 0; },
                                2s));
    s.net.run_until([] { return false; }, 100ms);  // nothing more comes
    const auto inbound = stats_entry<InboundRtpStats>(s.net.a.pc, s.net.now, "RTCInboundRTPStream_video_" + ssrc);
    EXPECT_EQ(inbound.nack_count, c.nacks);
    EXPECT_EQ(inbound.pli_count, c.plis);
    EXPECT_EQ(inbound.fir_count, c.firs);
    EXPECT_EQ(outbound().nack_count, c.nacks);
    EXPECT_EQ(outbound().pli_count, c.plis);
    EXPECT_EQ(outbound().fir_count, c.firs);
  }
}

// A packet that comes again (a resend that crossed its original) is refused by SRTP's replay check
// and counted on its stream, without a log line for each: on a lossy path they come by the hundred.
// A packet that fails authentication is no repeat, even on a known stream: it is said in the log and
// not counted.
TEST(TwoPeerSession, ARepeatedPacketIsCountedOnItsStreamNotLogged) {
  struct Row {
    const char* name;
    bool forge;  // the copy is sent with a sequence number it was not protected with
    std::uint64_t duplicated;
    bool logged;
  };
  const Row rows[] = {{"a packet that came twice more", false, 2, false},
                      {"a forged packet of the stream", true, 0, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MediaSession s;
    std::optional<base::Bytes> copy;
    s.net.b.drop_sent = [&](const base::Bytes& d) {
      const bool media = d.size() > 12 && d[0] >= 128 && d[0] <= 191 && (d[1] & 0x7F) == 102;
      if (media && ((d[2] << 8) | d[3]) == 2 && !copy) copy = d;
      return false;
    };
    for (int i = 0; i < 5; ++i) s.send();
    ASSERT_TRUE(s.net.run_until([&] { return s.received_sequences().size() == 5; }, 5s));
    ASSERT_TRUE(copy);
    if (r.forge) (*copy)[2] = 0x03;  // sequence number 770: ahead of the window, so only its tag refuses it
    base::DiagCapture diag;
    s.net.inject(s.net.a, *copy);
    s.net.inject(s.net.a, *copy);
    s.net.run_until([] { return false; }, 100ms);
    EXPECT_EQ(s.received_sequences().size(), 5u);
    const auto report = s.net.a.pc.get_stats(s.net.now);
    const auto* inbound = report.find("RTCInboundRTPStream_video_" + std::to_string(s.ssrc));
    ASSERT_NE(inbound, nullptr);
    EXPECT_EQ(std::get<InboundRtpStats>(inbound->data).packets_duplicated, r.duplicated);
    EXPECT_EQ(std::get<InboundRtpStats>(inbound->data).packets_received, 5u);
    EXPECT_EQ(diag.contains("srtp: authentication failed"), r.logged);
    EXPECT_FALSE(diag.contains("replayed")) << (diag.lines().empty() ? "" : diag.lines().front());
  }
}

TEST(TwoPeerSession, StatisticsNameEveryObjectOfTheSession) {
  MediaSession s;
  for (int i = 0; i < 5; ++i) s.send();
  ASSERT_TRUE(s.net.run_until([&] { return s.received_sequences().size() == 5; }, 5s));
  s.net.run_until([] { return false; }, 1500ms);  // a round of sender and receiver reports

  const auto a = s.net.a.pc.get_stats(s.net.now);
  const auto b = s.net.b.pc.get_stats(s.net.now);
  const std::string ssrc = std::to_string(s.ssrc);
  for (const char* id : {"RTCPeerConnection", "RTCTransport", "RTCCodec_RTCTransport_recv_PT102"}) {
    EXPECT_NE(a.find(id), nullptr) << id;
  }
  EXPECT_NE(a.find("RTCInboundRTPStream_video_" + ssrc), nullptr);
  EXPECT_NE(a.find("RTCRemoteOutboundRTPStream_video_" + ssrc), nullptr);
  EXPECT_NE(b.find("RTCOutboundRTPStream_video_" + ssrc), nullptr);
  EXPECT_NE(b.find("RTCRemoteInboundRTPStream_video_" + ssrc), nullptr);
  EXPECT_NE(b.find("RTCCodec_RTCTransport_send_PT102"), nullptr);

  const auto& transport = std::get<TransportStats>(a.find("RTCTransport")->data);
  EXPECT_EQ(transport.tls_version, "DTLS 1.2");
  EXPECT_EQ(transport.srtp_cipher, "SRTP_AEAD_AES_128_GCM");
  EXPECT_EQ(transport.dtls_state, static_cast<std::uint8_t>(RTCDtlsTransportState::Connected));
  EXPECT_NE(a.find(transport.selected_candidate_pair_id), nullptr);
  EXPECT_NE(a.find(transport.local_certificate_id), nullptr);
  ASSERT_EQ(transport.remote_certificate_id.rfind("remote-certificate-", 0), 0u);
  EXPECT_NE(a.find(transport.remote_certificate_id), nullptr);
  EXPECT_FALSE(a.all_of<LocalCandidateStats>().empty());
  EXPECT_FALSE(a.all_of<RemoteCandidateStats>().empty());
  const auto& pair = std::get<CandidatePairStats>(a.find(transport.selected_candidate_pair_id)->data);
  EXPECT_TRUE(pair.nominated);
  EXPECT_GT(pair.packets_received, 0u);

  const auto& outbound = std::get<OutboundRtpStats>(b.find("RTCOutboundRTPStream_video_" + ssrc)->data);
  EXPECT_EQ(outbound.packets_sent, 5u);
  const auto& remote_inbound = std::get<RemoteInboundRtpStats>(b.find("RTCRemoteInboundRTPStream_video_" + ssrc)->data);
  EXPECT_GE(remote_inbound.reports_received, 1u);
  EXPECT_EQ(std::get<InboundRtpStats>(a.find("RTCInboundRTPStream_video_" + ssrc)->data).packets_received, 5u);
  EXPECT_NE(a.find("RTCDataChannel_0"), nullptr);
}

// A restart asked for with restart_ice() (as the transport's driver does) is carried by the next
// offer, made without options, as one asked for in the offer's options is.
TEST(TwoPeerSession, IceRestartKeepsTheSessionWorking) {
  for (const bool through_restart_ice : {true, false}) {
    SCOPED_TRACE(through_restart_ice ? "restart_ice()" : "the offer's options");
    TwoPeers net;
    RTCDataChannelId peer_id = 0;
    auto channel = open_control(net, peer_id);
    const auto before = net.a.pc.local_ice_parameters();
    const auto answerer_before = net.b.pc.local_ice_parameters();
    if (through_restart_ice) {
      net.a.pc.restart_ice();
      net.negotiate();
    } else {
      net.negotiate(RTCOfferOptions{true});
    }
    EXPECT_NE(net.a.pc.local_ice_parameters().username_fragment, before.username_fragment);
    EXPECT_EQ(net.b.pc.remote_ice_parameters()->username_fragment, net.a.pc.local_ice_parameters().username_fragment);
    // The offer's new credentials renew the answerer's own, and the offerer takes them from the answer.
    EXPECT_NE(net.b.pc.local_ice_parameters().username_fragment, answerer_before.username_fragment);
    EXPECT_NE(net.b.pc.local_ice_parameters().password, answerer_before.password);
    EXPECT_EQ(net.a.pc.remote_ice_parameters()->username_fragment, net.b.pc.local_ice_parameters().username_fragment);
    must(channel.send(text("after restart"), net.now));
    ASSERT_TRUE(net.run_until([&] { return net.b.channel_texts(peer_id).size() == 1; }, 10s));
    ASSERT_TRUE(net.run_until([&] { return net.a.pc.ice_connection_state() == RTCIceConnectionState::Connected ||
                                           net.a.pc.ice_connection_state() == RTCIceConnectionState::Completed; }, 10s));
    EXPECT_TRUE(net.both_connected());
  }
}

TEST(TwoPeerSession, RollbackReturnsToStableAndNegotiationStillSucceeds) {
  TwoPeers net;
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  // A local offer withdrawn.
  auto offer = must(net.a.pc.create_offer());
  must(net.a.pc.set_local_description(offer, net.now));
  must(net.a.pc.set_local_description(RTCSessionDescription::rollback(), net.now));
  EXPECT_EQ(net.a.pc.signaling_state(), RTCSignalingState::Stable);
  EXPECT_FALSE(net.a.pc.pending_local_description());
  // A remote offer withdrawn: the transceivers it made go away.
  must(net.a.pc.add_transceiver_from_kind(RTPCodecType::Video));
  offer = must(net.a.pc.create_offer());
  must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
  EXPECT_EQ(net.b.pc.transceiver_count(), 1u);
  must(net.b.pc.set_remote_description(RTCSessionDescription::rollback(), net.now));
  EXPECT_EQ(net.b.pc.signaling_state(), RTCSignalingState::Stable);
  EXPECT_EQ(net.b.pc.transceiver_count(), 0u);
  EXPECT_FALSE(net.b.pc.remote_description());

  net.negotiate();
  ASSERT_TRUE(net.run_until([&] { return channel.ready_state() == RTCDataChannelState::Open; }, 10s));
  EXPECT_TRUE(net.both_connected());
}

// with_a_wrong_fingerprint() changes one hexadecimal digit of a description's fingerprint.
std::string with_a_wrong_fingerprint(std::string sdp) {
  const auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
  sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  return sdp;
}

TEST(TwoPeerSession, AWrongFingerprintNeverConnects) {
  TwoPeers net;
  net.gather();
  must(net.a.pc.create_data_channel("control"));
  net.negotiate({}, {}, with_a_wrong_fingerprint);
  net.run_until([&] { return net.a.pc.connection_state() == RTCPeerConnectionState::Failed; }, 20s);
  EXPECT_EQ(net.a.pc.connection_state(), RTCPeerConnectionState::Failed);
  EXPECT_EQ(net.a.pc.dtls_state(), RTCDtlsTransportState::Failed);
  net.run_until([] { return false; }, 5s);
  EXPECT_FALSE(net.a.connected());
  EXPECT_FALSE(net.b.connected());
  EXPECT_TRUE(net.b.events_of<OnOpen>().empty());
}

// The transport statistics follow DTLS to its end: failed when the peer's certificate does not match
// its fingerprint, closed when this side closes and when the peer does.
TEST(TwoPeerSession, TheTransportStatisticsShowWhereDtlsEnded) {
  enum class End { None, WrongFingerprint, ClosedHere, ClosedByThePeer };
  struct Case {
    const char* name;
    End end;
    RTCDtlsTransportState state;  // A's
  };
  const Case cases[] = {{"connected", End::None, RTCDtlsTransportState::Connected},
                        {"a wrong fingerprint", End::WrongFingerprint, RTCDtlsTransportState::Failed},
                        {"closed here", End::ClosedHere, RTCDtlsTransportState::Closed},
                        {"closed by the peer", End::ClosedByThePeer, RTCDtlsTransportState::Closed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoPeers net;
    net.gather();
    must(net.a.pc.create_data_channel("control"));
    if (c.end == End::WrongFingerprint) {
      net.negotiate({}, {}, with_a_wrong_fingerprint);
    } else {
      net.negotiate();
      ASSERT_TRUE(net.run_until([&] { return net.a.pc.dtls_state() == RTCDtlsTransportState::Connected &&
                                             net.b.pc.dtls_state() == RTCDtlsTransportState::Connected; }, 10s));
    }
    if (c.end == End::ClosedHere) must(net.a.pc.close(net.now));
    if (c.end == End::ClosedByThePeer) must(net.b.pc.close(net.now));
    net.run_until([&] { return net.a.pc.dtls_state() == c.state; }, 20s);
    EXPECT_EQ(net.a.pc.dtls_state(), c.state);
    EXPECT_EQ(stats_entry<TransportStats>(net.a.pc, net.now, "RTCTransport").dtls_state,
              static_cast<std::uint8_t>(c.state));
  }
}

TEST(TwoPeerSession, TenPercentLossStillConnectsAndOpensTheChannel) {
  netsim::LinkConfig lossy;
  lossy.delay = 20ms;
  lossy.loss = 0.10;
  TwoPeers net(lossy);
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  ASSERT_TRUE(net.run_until([&] { return net.both_connected() && channel.ready_state() == RTCDataChannelState::Open &&
                                         !net.b.events_of<OnOpen>().empty(); },
                            60s));
  // Traffic keeps flowing, as in a session: the stack repairs losses by fast retransmission (a lost
  // last chunk alone waits for its wall-clock retransmission check, which a virtual clock outruns).
  const RTCDataChannelId peer_id = net.b.events_of<OnOpen>().front().id;
  bool arrived = false;
  for (int n = 0; n < 600 && !arrived; ++n) {
    must(channel.send(text("message " + std::to_string(n)), net.now));
    arrived = net.run_until([&] { return !net.b.channel_texts(peer_id).empty(); }, 100ms);
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(net.b.channel_texts(peer_id).front(), "message 0");
}

// A peer that dies mid-session (its process killed: it answers nothing and sends nothing) leaves the
// other side's link silent, and the other side's connection goes disconnected, which the session
// shows as interrupted, soon after: at most 3.5 s after the death, whenever it falls between two
// consent checks (each side checks every second and gives consent 3 s). Checked every 2 s and given
// 5 s, a death just after a check was seen only 5 s later.
TEST(TwoPeerSession, ADeadPeerIsSeenDisconnectedWithinSecondsWheneverItDies) {
  netsim::LinkConfig link;
  link.delay = 10ms;
  base::Duration worst{0};
  for (int phase_ms = 0; phase_ms < 2000; phase_ms += 250) {
    SCOPED_TRACE(phase_ms);
    TwoPeers net(link, SettingEngine{}, SettingEngine{});
    RTCDataChannelId peer_id = 0;
    open_control(net, peer_id);
    net.run_until([] { return false; }, 10s + std::chrono::milliseconds(phase_ms));  // a while into the session
    ASSERT_TRUE(net.both_connected());
    const base::Instant died = net.now;
    net.b.deliver = false;
    net.b.drop_sent = [](const base::Bytes&) { return true; };
    ASSERT_TRUE(net.run_until([&] { return net.a.pc.connection_state() == RTCPeerConnectionState::Disconnected; }, 30s));
    worst = std::max(worst, net.now - died);
  }
  EXPECT_LE(worst, 3500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
}

// The shorter consent bound does not take a live but lossy link for a dead one: at 10 % loss each way
// no side goes disconnected in two minutes.
TEST(TwoPeerSession, ALiveLinkAtTenPercentLossNeverLooksSilent) {
  netsim::LinkConfig lossy;
  lossy.delay = 20ms;
  lossy.loss = 0.10;
  TwoPeers net(lossy, SettingEngine{}, SettingEngine{});
  RTCDataChannelId peer_id = 0;
  open_control(net, peer_id);
  const auto silent = [&] {
    for (const Peer* p : {&net.a, &net.b}) {
      for (const auto& change : p->events_of<PeerConnectionStateChange>()) {
        if (change.state == RTCPeerConnectionState::Disconnected) return true;
      }
    }
    return false;
  };
  net.record = true;
  EXPECT_FALSE(net.run_until(silent, 120s));
  EXPECT_TRUE(net.both_connected());
  // The consent checks and their answers went on all the while (STUN messages begin with 0 or 1).
  const auto stun = std::count_if(net.sent_by_a.begin(), net.sent_by_a.end(),
                                  [](const base::Bytes& d) { return !d.empty() && d[0] < 2; });
  EXPECT_GE(stun, 200);
}

// The DTLS client dials the SCTP port that the peer's description names (RFC 8841 lets the two ends
// differ), not its own: a description naming a port the peer does not listen on never gets the
// association up, whichever side dials.
TEST(TwoPeerSession, TheDtlsClientDialsThePortThePeersDescriptionNames) {
  struct Case {
    const char* name;
    rtc::dtls::DtlsRole answerer;  // the answerer's DTLS role
    const char* offer_port_seen_by_b;
    const char* answer_port_seen_by_a;
    bool opens;
  } cases[] = {{"both name 5000", rtc::dtls::DtlsRole::Client, "5000", "5000", true},
               {"answerer dials the 5001 the offer names", rtc::dtls::DtlsRole::Client, "5001", "5000", false},
               {"offerer dials the 5002 the answer names", rtc::dtls::DtlsRole::Server, "5000", "5002", false},
               {"the server's own port is unaffected", rtc::dtls::DtlsRole::Server, "5001", "5000", true}};
  auto with_port = [](std::string sdp, const std::string& port) {
    const auto at = sdp.find("a=sctp-port:5000");
    if (at == std::string::npos) throw std::runtime_error("no sctp-port line");
    return sdp.replace(at, 16, "a=sctp-port:" + port);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingEngine answering = fast_settings();
    answering.answering_dtls_role = c.answerer;
    TwoPeers net({}, fast_settings(), answering);
    net.gather();
    auto channel = must(net.a.pc.create_data_channel("control"));
    net.negotiate({}, [&](std::string sdp) { return with_port(std::move(sdp), c.offer_port_seen_by_b); },
                  [&](std::string sdp) { return with_port(std::move(sdp), c.answer_port_seen_by_a); });
    const bool opened = net.run_until(
        [&] { return channel.ready_state() == RTCDataChannelState::Open && !net.b.events_of<OnOpen>().empty(); }, 5s);
    EXPECT_EQ(opened, c.opens);
    EXPECT_TRUE(net.both_connected());  // ICE and DTLS are up either way
  }
}

// The answerer's transports start with the remote offer, and the offerer reaches it as soon as it has
// the answer: DTLS may be done before the answerer applies its own answer, which starts SCTP. The
// answerer, the DTLS client, then opens the association at once, and the channels open.
TEST(TwoPeerSession, AHandshakeDoneBeforeTheAnswerIsAppliedLocallyStillOpensTheChannels) {
  TwoPeers net;
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  auto offer = must(net.a.pc.create_offer());
  must(net.a.pc.set_local_description(offer, net.now));
  must(net.b.pc.set_remote_description(must(RTCSessionDescription::offer(offer.sdp)), net.now));
  auto answer = must(net.b.pc.create_answer());
  must(net.a.pc.set_remote_description(must(RTCSessionDescription::answer(answer.sdp)), net.now));
  net.trickle();
  ASSERT_TRUE(net.run_until([&] { return net.a.pc.dtls_state() == RTCDtlsTransportState::Connected &&
                                         net.b.pc.dtls_state() == RTCDtlsTransportState::Connected; }, 10s));
  ASSERT_EQ(net.b.pc.dtls_role(), rtc::dtls::DtlsRole::Client);
  net.run_until([] { return false; }, 1s);
  // The offerer's association listens, the answerer has none yet: neither is up.
  for (const Peer* p : {&net.a, &net.b}) {
    EXPECT_EQ(p->pc.sctp_state(), RTCSctpTransportState::Connecting);
    EXPECT_FALSE(p->pc.sctp_max_channels());
  }
  EXPECT_NE(channel.ready_state(), RTCDataChannelState::Open);

  must(net.b.pc.set_local_description(answer, net.now));
  ASSERT_TRUE(net.run_until([&] {
    return channel.ready_state() == RTCDataChannelState::Open && !net.b.events_of<OnOpen>().empty();
  }, 10s));
  EXPECT_EQ(net.b.pc.sctp_state(), RTCSctpTransportState::Connected);
}

// SCTP packets are sized to what one DTLS record carries within the DTLS MTU of 1200 bytes, on both
// ends: the answerer (the DTLS client) opens its association before the handshake is done, when that
// size is not known yet, and must take it up at the handshake's end. A larger datagram is dropped by
// any path with a 1200-byte MTU, and every full packet of a long message with it.
TEST(TwoPeerSession, NoDatagramOfALongMessageExceedsTheDtlsMtu) {
  TwoPeers net;
  RTCDataChannelId peer_id = 0;
  auto channel = open_control(net, peer_id);
  ASSERT_EQ(net.b.pc.dtls_role(), rtc::dtls::DtlsRole::Client);
  auto peer_channel = net.b.pc.data_channel(peer_id);
  ASSERT_TRUE(peer_channel);
  net.record = true;
  const std::string a_long(20'000, 'a'), b_long(20'000, 'b');
  must(channel.send(text(a_long), net.now));
  must(peer_channel->send(text(b_long), net.now));
  ASSERT_TRUE(net.run_until([&] {
    return net.b.channel_texts(peer_id).size() == 1 && net.a.channel_texts(channel.id()).size() == 1;
  }, 5s));
  EXPECT_EQ(net.b.channel_texts(peer_id).front(), a_long);
  EXPECT_EQ(net.a.channel_texts(channel.id()).front(), b_long);
  for (const auto* sent : {&net.sent_by_a, &net.sent_by_b}) {
    SCOPED_TRACE(sent == &net.sent_by_a ? "sent by the DTLS server" : "sent by the DTLS client");
    ASSERT_GE(sent->size(), 17u);  // 20 000 bytes need that many full packets
    std::size_t largest = 0;
    for (const auto& d : *sent) largest = std::max(largest, d.size());
    EXPECT_LE(largest, 1200u);
  }
}

// The SCTP transport's state and channel limit: connecting with no limit until the association is
// up, then connected with the streams both ends allow (1024 each), and closed once it ends, on the
// side that closed and on the peer.
TEST(TwoPeerSession, TheSctpStateAndChannelLimitFollowTheAssociation) {
  TwoPeers net;
  for (const Peer* p : {&net.a, &net.b}) {
    EXPECT_EQ(p->pc.sctp_state(), RTCSctpTransportState::Connecting);
    EXPECT_FALSE(p->pc.sctp_max_channels());
  }
  RTCDataChannelId peer_id = 0;
  open_control(net, peer_id);
  for (const Peer* p : {&net.a, &net.b}) {
    EXPECT_EQ(p->pc.sctp_state(), RTCSctpTransportState::Connected);
    EXPECT_EQ(p->pc.sctp_max_channels(), std::optional<std::uint16_t>(1024));
  }
  must(net.b.pc.close(net.now));
  EXPECT_EQ(net.b.pc.sctp_state(), RTCSctpTransportState::Closed);
  ASSERT_TRUE(net.run_until([&] { return net.a.pc.sctp_state() == RTCSctpTransportState::Closed; }, 5s));
}

TEST(TwoPeerSession, TheAssociationEndingClosesEveryChannel) {
  TwoPeers net;
  net.gather();
  std::vector<RTCDataChannel> channels;
  for (const char* label : {"control", "input-fast", "input-reliable", "cursor"}) {
    channels.push_back(must(net.a.pc.create_data_channel(label)));
  }
  net.negotiate();
  ASSERT_TRUE(net.run_until([&] { return net.b.events_of<OnOpen>().size() == 4; }, 10s));
  must(net.b.pc.close(net.now));
  ASSERT_TRUE(net.run_until([&] { return net.a.events_of<OnClose>().size() == 4; }, 5s));
  for (auto& c : channels) EXPECT_EQ(c.ready_state(), RTCDataChannelState::Closed);
  EXPECT_EQ(net.b.events_of<OnClose>().size(), 4u);
  EXPECT_EQ(net.b.pc.connection_state(), RTCPeerConnectionState::Closed);
  EXPECT_TRUE(net.b.pc.close(net.now).ok());
  EXPECT_EQ(net.b.events_of<PeerConnectionStateChange>().back().state, RTCPeerConnectionState::Closed);
}

}  // namespace
}  // namespace peerlink::testing
