// The repeated packets a session's transport reports, over two minutes of a lossy link: the peer
// connections built as the transport builds them (the host's congestion stack, the NACK interceptors,
// the replay window), on a virtual clock, and their statistics reduced as the transport reduces them.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "link_stats.hpp"
#include "negotiation_tasks.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "session_peer.hpp"
#include "two_peers.hpp"

namespace transport {
namespace {

using namespace std::chrono_literals;
using peerlink::testing::must;
using peerlink::testing::TwoPeers;

bool is_video(const base::Bytes& d) {
  return d.size() > 12 && (d[0] & 0xC0) == 0x80 && (d[1] & 0x7F) == kH264PayloadType;
}
std::uint16_t sequence_of(const base::Bytes& d) { return static_cast<std::uint16_t>((d[2] << 8) | d[3]); }

// A host streaming at 60 frames a second to a controller through 10 % loss each way (10 ms, up to 2
// ms of jitter that keeps the order), as the engine bench's lossy scenarios do, for two minutes: its
// encoder follows the congestion estimate, which the loss brings down from 4 Mbit/s to its floor,
// with a key frame of eight frames' worth every two seconds. A resend asked for again before it could
// come arrives twice: the stack keeps those below one packet in 200, and the transport reports every
// copy that came twice, here with 20 more that the network delivered again at the end.
TEST(LossyLink, TheTransportReportsEveryRepeatAndRepeatsStayRare) {
  const CongestionTuning tuning = *TransportConfig::loopback().tuning;
  auto gcc = std::make_shared<GccStats>();
  auto gauge = std::make_shared<rtc::interceptor::PacerGauge>();
  const TwoPeers::Builder build = [&](base::Instant now, bool offerer) {
    PeerSetup setup;
    setup.role = offerer ? TransportRole::Controller : TransportRole::Host;
    if (!offerer) {
      setup.tuning = tuning;
      setup.gcc_stats = gcc;
      setup.pacer_gauge = gauge;
    }
    return must(build_session_peer(must(session_peer_media(setup)), {}, now));
  };
  netsim::LinkConfig link;
  link.delay = 10ms;
  link.jitter = 2ms;
  link.keep_order = true;
  link.loss = 0.10;
  link.seed = 61;
  TwoPeers net(build, link);

  // The controller offers its channel and a receive-only video transceiver; the host answers with its
  // track.
  net.gather();
  must(net.a.pc.create_data_channel("control"));
  must(net.a.pc.add_transceiver_from_kind(peerlink::RTPCodecType::Video,
                                          peerlink::RTCRtpTransceiverInit{peerlink::RTCRtpTransceiverDirection::Recvonly, {}, {}, {}}));
  auto offer = must(net.a.pc.create_offer());
  must(net.a.pc.set_local_description(offer, net.now));
  must(net.b.pc.set_remote_description(must(peerlink::RTCSessionDescription::offer(offer.sdp)), net.now));
  constexpr std::uint32_t kSsrc = 0x0A0B0C0D;
  peerlink::MediaStreamTrack track{kVideoStreamId, kVideoTrackId, kVideoTrackLabel, peerlink::RTPCodecType::Video, {}, {}};
  peerlink::RTCRtpEncodingParameters encoding;
  encoding.ssrc = kSsrc;
  encoding.codec.mime_type = kH264MimeType;
  encoding.codec.clock_rate = kH264ClockRate;
  encoding.codec.sdp_fmtp_line = kH264Fmtp;
  track.encodings.push_back(encoding);
  auto sender = must(net.b.pc.add_track(track));
  auto answer = must(net.b.pc.create_answer());
  must(net.b.pc.set_local_description(answer, net.now));
  must(net.a.pc.set_remote_description(must(peerlink::RTCSessionDescription::answer(answer.sdp)), net.now));
  net.trickle();
  ASSERT_TRUE(net.run_until([&] { return net.both_connected() && net.b.pc.dtls_state() == peerlink::RTCDtlsTransportState::Connected; },
                            10s));

  std::deque<base::Bytes> latest;  // the video datagrams the host sent last, as they left it
  net.b.drop_sent = [&](const base::Bytes& d) {
    if (is_video(d)) {
      latest.push_back(d);
      if (latest.size() > 100) latest.pop_front();
    }
    return false;
  };
  std::uint16_t seq = 0;
  std::uint64_t sent = 0;
  double budget = 0;  // bytes the host's rate allows now
  for (std::uint32_t frame = 0; frame < 120 * 60; ++frame) {
    const double per_frame = static_cast<double>(gcc->available_bandwidth().value_or(tuning.initial_bps)) / 8 / 60;
    budget += per_frame;
    const bool key = frame % 120 == 0;
    const int packets = key ? std::max(2, static_cast<int>(8 * per_frame / 1100)) : static_cast<int>(budget / 1100);
    budget -= 1100.0 * packets;
    for (int i = 0; i < packets; ++i) {
      rtc::rtp::Packet p;
      p.header.payload_type = kH264PayloadType;
      p.header.ssrc = kSsrc;
      p.header.sequence_number = seq++;
      p.header.timestamp = 1500 * frame;
      p.header.marker = i + 1 == packets;
      p.payload.assign(1100, static_cast<std::uint8_t>(frame));
      must(sender.write_rtp(std::move(p), net.now));
      ++sent;
    }
    net.drain();
    net.run_until([] { return false; }, 16'667us);
  }
  net.run_until([] { return false; }, 1s);  // the last repairs

  std::set<std::uint16_t> received;
  for (const auto& m : net.a.media) {
    if (const auto* rtp = std::get_if<peerlink::RtpPacketMessage>(&m.payload)) received.insert(rtp->packet.header.sequence_number);
  }
  std::uint64_t copies = 0;
  for (const auto& d : latest) {
    if (copies == 20) break;
    if (!received.contains(sequence_of(d))) continue;
    net.inject(net.a, d);
    ++copies;
  }
  ASSERT_EQ(copies, 20u);

  const auto report = net.a.pc.get_stats(net.now);
  const auto* inbound = report.find("RTCInboundRTPStream_video_" + std::to_string(kSsrc));
  ASSERT_NE(inbound, nullptr);
  const std::uint64_t repeats = std::get<peerlink::InboundRtpStats>(inbound->data).packets_duplicated;
  BitrateSample sample;
  node::TransportStats stats;
  reduce_link_report(link_report(report), net.now, sample, stats);
  EXPECT_EQ(stats.packets_duplicated, repeats);
  ASSERT_GE(repeats, copies);
  EXPECT_LE((repeats - copies) * 200, sent) << repeats - copies << " of " << sent << " came twice";
  EXPECT_GE(received.size(), sent - sent / 100) << "lost for good";
}

}  // namespace
}  // namespace transport
