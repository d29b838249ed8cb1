// The handler chain: pass order and error policy with fake stages, the demultiplexer and SRTP stage
// rules, the statistics store, and the data-channel limits between two peers.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core_probe.hpp"
#include "handler_chain.hpp"
#include "ice_handlers.hpp"
#include "rtc/datachannel/dcep.hpp"
#include "srtp_handler.hpp"
#include "two_peers.hpp"

namespace peerlink {
namespace {

using namespace std::chrono_literals;
using testing::CoreProbe;
using testing::must;

// Reads the payload back as text. std::get throws std::bad_variant_access when the message holds
// another alternative, so the fake stages can handle RawPacket records and nothing else.
std::string tag_of(const TaggedMessage& m) {
  const auto& b = std::get<RawPacket>(m.message).bytes;
  return std::string(b.begin(), b.end());
}
// The inverse of tag_of(): the tag's characters become the datagram's bytes. Time and transport
// are fillers, since the fake stages do not look at them.
TaggedMessage tagged(const std::string& tag) {
  return TaggedMessage{base::Instant{}, TransportContext::placeholder(), RawPacket{base::Bytes(tag.begin(), tag.end())}};
}

// A stage that logs what it sees, can split a record in two, and fails on one tag.
class FakeStage final : public Handler {
 public:
  // The stage keeps a reference to the log, not a copy, so the log must outlive it. The three
  // stages of a FakeChain append to one vector, which is what makes the order between stages
  // visible.
  FakeStage(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  const char* name() const override { return name_.c_str(); }
  // Reads and writes share take() and differ in the queue that receives the result, so split and
  // fail_on act the same in both directions.
  base::Status handle_read(TaggedMessage m, HandlerContext&) override { return take(std::move(m), read_out_); }
  base::Status handle_write(TaggedMessage m, HandlerContext&) override { return take(std::move(m), write_out_); }
  base::Status handle_event(PipelineEvent e, HandlerContext&) override {
    log_.push_back(name_ + ":event");
    event_out_.push_back(std::move(e));
    return {};
  }
  // The call is logged before the failure is decided, so the log shows that a stage was reached
  // even when it returned an error.
  base::Status handle_timeout(base::Instant, HandlerContext&) override {
    log_.push_back(name_ + ":timeout");
    if (fail_timeout) return base::internal_error(name_ + " timer");
    return {};
  }
  std::optional<base::Instant> poll_timeout(const HandlerContext&) const override { return deadline; }

  std::string split;      // a record with this tag becomes <tag>1 and <tag>2
  std::string fail_on;    // a record with this tag fails
  bool fail_timeout = false;
  std::optional<base::Instant> deadline;

 private:
  // The log entry comes first, then the failure check, then the split. A failing record is put in
  // no queue, so later stages cannot see it. With split set to "x", the record "x" is replaced by
  // "x1" and "x2" and does not itself go on.
  base::Status take(TaggedMessage m, std::deque<TaggedMessage>& out) {
    const std::string tag = tag_of(m);
    log_.push_back(name_ + ":" + tag);
    if (tag == fail_on) return base::invalid_input("boom");
    if (tag == split) {
      out.push_back(tagged(tag + "1"));
      out.push_back(tagged(tag + "2"));
      return {};
    }
    out.push_back(std::move(m));
    return {};
  }
  // Owned here so that the pointer name() returns stays valid for as long as the stage lives.
  std::string name_;
  std::vector<std::string>& log_;
};

struct FakeChain {
  // Declaration order matters: chain is initialised by make(), which hands out references to log
  // and fills s, so both must come before chain. Destruction runs the other way round, so the
  // stages go before the log they refer to.
  std::vector<std::string> log;
  FakeStage* s[3];
  HandlerChain chain;
  HandlerContext ctx;
  FakeChain() : chain(make()) {}
  std::vector<std::unique_ptr<Handler>> make() {
    std::vector<std::unique_ptr<Handler>> stages;
    for (int i = 0; i < 3; ++i) {
      auto stage = std::make_unique<FakeStage>("S" + std::to_string(i), log);
      // The raw pointer lets a test set split, fail_on and the timer fields later. Ownership goes
      // with the vector into the chain, so s[i] is valid only while the chain keeps its stages.
      s[i] = stage.get();
      stages.push_back(std::move(stage));
    }
    return stages;
  }
};

TEST(HandlerChain, EveryRecordPassesAStageBeforeAnyReachesTheNext) {
  FakeChain f;
  f.s[0]->split = "x";
  auto out = f.chain.run_read(tagged("x"), f.ctx);
  // S1 handles both halves before S2 sees either. Passing each record all the way down first would
  // log S1:x1, S2:x1, S1:x2, S2:x2 instead.
  EXPECT_EQ(f.log, (std::vector<std::string>{"S0:x", "S1:x1", "S1:x2", "S2:x1", "S2:x2"}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(tag_of(out[0]), "x1");

  f.log.clear();
  std::deque<TaggedMessage> writes;
  writes.push_back(tagged("a"));
  writes.push_back(tagged("b"));
  // run_write() takes the records out of the caller's queue, so the queue is empty afterwards.
  // Writes visit the stages from last to first, again finishing both records at one stage before
  // moving on.
  EXPECT_EQ(f.chain.run_write(writes, f.ctx).size(), 2u);
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(f.log, (std::vector<std::string>{"S2:a", "S2:b", "S1:a", "S1:b", "S0:a", "S0:b"}));

  f.log.clear();
  std::deque<PipelineEvent> pending;
  pending.push_back(PipelineEvent{base::Instant{}, SelectedCandidatePairChange{}});
  EXPECT_EQ(f.chain.run_event(pending, f.ctx).size(), 1u);
  EXPECT_EQ(f.log, (std::vector<std::string>{"S1:event", "S2:event"}));  // the demultiplexer has no events
}

TEST(HandlerChain, AStageErrorDropsOnlyItsRecordAndIsLoggedOnce) {
  FakeChain f;
  f.s[0]->split = "x";
  // S0 turns "x" into "x1" and "x2", and S1 then refuses the first half. The second half must
  // still come out of the chain, so an error may not end the pass.
  f.s[1]->fail_on = "x1";
  base::DiagCapture diag;
  auto out = f.chain.run_read(tagged("x"), f.ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tag_of(out[0]), "x2");
  const auto lines = diag.lines();
  // The chain itself reports the error, because the pass returns records and no status. The one
  // line names the stage, the operation and the error text.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "peerlink::peer_connection::handler: S1.handle_read got error: boom");
}

TEST(HandlerChain, TimeoutsReachEveryStageAndTheFirstErrorIsReturned) {
  FakeChain f;
  f.s[0]->fail_timeout = true;
  // Two stages fail so that the test can tell which error is returned. The one from S0 wins, and
  // the log shows that S1 and S2 were still called after it.
  f.s[1]->fail_timeout = true;
  auto status = f.chain.handle_timeout(base::Instant{}, f.ctx);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "S0 timer");
  EXPECT_EQ(f.log, (std::vector<std::string>{"S0:timeout", "S1:timeout", "S2:timeout"}));
  const base::Instant t0{};
  // The later stage gets the later deadline, so the earliest time must be found by comparing and
  // not by position. S0 has no deadline and must not count as one.
  f.s[2]->deadline = t0 + 5s;
  f.s[1]->deadline = t0 + 3s;
  EXPECT_EQ(f.chain.poll_timeout(f.ctx), t0 + 3s);
}

TEST(Demultiplexer, TheFirstByteChoosesTheStage) {
  StatsAccumulator stats;
  HandlerContext ctx;
  ctx.stats = &stats;
  DemuxerHandler demux;
  struct Case {
    std::uint8_t first;
    std::size_t kind;  // index in PipelineMessage
  };
  // These are positions of alternatives in the PipelineMessage variant. Reordering the variant
  // changes them, and the table below must then follow.
  const std::size_t stun = 1, dtls = 2, srtp = 5;
  // The rows sit on both sides of each boundary: 20 to 63 is DTLS, 128 to 191 is SRTP, and the
  // tested values outside those two ranges go to the STUN side, including 64, 127, 192 and 255.
  const Case cases[] = {{0, stun},   {19, stun},   {20, dtls},  {63, dtls}, {64, stun},
                        {127, stun}, {128, srtp},  {191, srtp}, {192, stun}, {255, stun}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    must(demux.handle_read(TaggedMessage{base::Instant{}, TransportContext::placeholder(), RawPacket{{c.first, 1, 2}}}, ctx));
    auto out = demux.poll_read(ctx);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->message.index(), c.kind);
  }
  base::DiagCapture diag;
  // An empty datagram has no first byte to choose by. The call still returns ok, but nothing is
  // queued and one line is logged.
  must(demux.handle_read(TaggedMessage{base::Instant{}, TransportContext::placeholder(), RawPacket{}}, ctx));
  EXPECT_FALSE(demux.poll_read(ctx));
  EXPECT_EQ(diag.lines().size(), 1u);
  // The ten table rows and the empty datagram make 11 packets. The rows carry 3 bytes each, so the
  // byte count is 10 * 3 + 0 = 30.
  EXPECT_EQ(stats.transport.packets_received, 11u);  // the empty one is counted too
  EXPECT_EQ(stats.transport.bytes_received, 30u);
  // On the way out only byte-level messages become datagrams.
  must(demux.handle_write(TaggedMessage{base::Instant{}, TransportContext::placeholder(), StunPacket{{1, 2}}}, ctx));
  // Writing a data-channel message here is not an error, but it yields no datagram. The second
  // poll below is therefore empty, and packets_sent stays at 1 for the STUN packet.
  must(demux.handle_write(TaggedMessage{base::Instant{}, TransportContext::placeholder(), DataChannelMessage{}}, ctx));
  auto sent = demux.poll_write(ctx);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<RawPacket>(sent->message));
  EXPECT_FALSE(demux.poll_write(ctx));
  EXPECT_EQ(stats.transport.packets_sent, 1u);
}

TEST(IceStage, NothingButStunPassesBeforeAPairIsSelected) {
  auto pc = testing::build_peer(base::monotonic_now());
  CoreProbe core(pc);
  auto ctx = core.context();
  IceHandler ice;
  must(ice.handle_read(TaggedMessage{base::Instant{}, TransportContext::placeholder(), DtlsRecord{{22, 1}}}, ctx));
  // A record that arrives too early is dropped with an ok status, so the empty queue is the sole
  // sign of it. The write below behaves the same way.
  EXPECT_FALSE(ice.poll_read(ctx));
  must(ice.handle_write(TaggedMessage{base::Instant{}, TransportContext::placeholder(), DtlsRecord{{22, 1}}}, ctx));
  EXPECT_FALSE(ice.poll_write(ctx));
  EXPECT_EQ(ice_protocol_from_str("UDP"), RTCIceProtocol::Udp);
  EXPECT_EQ(ice_protocol_from_str("Tcp"), RTCIceProtocol::Tcp);
  // Letter case is ignored, but the rest must match exactly: a trailing space is enough to make
  // the protocol Unspecified.
  EXPECT_EQ(ice_protocol_from_str("udp "), RTCIceProtocol::Unspecified);
}

TEST(SrtpStage, MediaBeforeTheHandshakeFailsWithItsText) {
  SrtpHandler srtp;
  HandlerContext ctx;
  auto message = [](PipelineMessage m) { return TaggedMessage{base::Instant{}, TransportContext::placeholder(), std::move(m)}; };
  struct Case {
    const char* name;
    bool read;
    PipelineMessage message;
    const char* error_prefix;
  };
  std::vector<Case> cases;
  // The first two rows carry the same second byte, 0xC8, which is 200. With 3 bytes the datagram
  // is treated as RTP, with 4 bytes as RTCP, so the length takes part in the choice. The third row
  // shows that 0xE0 counts as RTP even at 4 bytes.
  cases.push_back({"3-byte datagram", true, SrtpPacket{{0x80, 0xC8, 0}}, "remote_srtp_context is not set yet for rtp_packet"});
  cases.push_back({"sender report", true, SrtpPacket{{0x80, 200, 0, 6}}, "remote_srtp_context is not set yet for rtcp_packet"});
  cases.push_back({"second byte 0xE0", true, SrtpPacket{{0x80, 0xE0, 0, 6}}, "remote_srtp_context is not set yet for rtp_packet"});
  // An empty list has its own error, which is reported although the outbound context is missing
  // too. The next row, with one packet, gets as far as the context check.
  cases.push_back({"empty rtcp list", false, DecodedMedia{std::vector<rtc::rtcp::Packet>{}}, "empty rtcp_packets"});
  cases.push_back({"outbound rtcp", false, DecodedMedia{std::vector<rtc::rtcp::Packet>{rtc::rtcp::PictureLossIndication{1, 2}}},
                   "local_srp_context is not set yet for rtcp_packet"});
  cases.push_back({"outbound rtp", false, DecodedMedia{rtc::rtp::Packet{}}, "local_srtp_context is not set yet for rtp_packet"});
  cases.push_back({"track packet", false, TrackPacket{"t", rtc::rtp::Packet{}}, "application level track message should never reach here"});
  // The loop takes rows by non-const reference because the message is moved out of each one, so a
  // row can be used once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = c.read ? srtp.handle_read(message(std::move(c.message)), ctx)
                         : srtp.handle_write(message(std::move(c.message)), ctx);
    ASSERT_FALSE(status.ok());
    // rfind() with position 0 can match at the start alone, which makes this a prefix test; the
    // message may go on after the expected text.
    EXPECT_EQ(status.error().message.rfind(c.error_prefix, 0), 0u) << status.error().message;
  }
  // Data-channel traffic passes unchanged.
  must(srtp.handle_read(message(DtlsRecord{{22}}), ctx));
  EXPECT_TRUE(srtp.poll_read(ctx));
}

TEST(Statistics, IdsEntriesAndSelectors) {
  StatsAccumulator s;
  s.inbound_entry(1234, RTPCodecType::Video, "t", "0", 1235, std::nullopt, 0);
  s.register_codec(StatsAccumulator::Direction::Receive, 1234, testing::kH264, 102);
  s.inbound_entry(99, RTPCodecType::Video, "t", "0", std::nullopt, std::nullopt, 0);
  // The same codec and payload type in the same direction share one entry, so the two receive
  // registrations give one codec record. The send registration has no stream that refers to it and
  // is removed by retain_referenced_codecs().
  s.register_codec(StatsAccumulator::Direction::Receive, 99, testing::kH264, 102);
  s.register_codec(StatsAccumulator::Direction::Send, 7, testing::kH264, 102);  // no outbound record for 7
  s.retain_referenced_codecs();
  ASSERT_EQ(s.codecs.size(), 1u);
  EXPECT_EQ(s.codecs.begin()->first, "RTCCodec_RTCTransport_recv_PT102");
  EXPECT_EQ(s.find_inbound(1234)->codec_id, "RTCCodec_RTCTransport_recv_PT102");
  // 1235 was given as the repair stream of 1234 above, so looking it up leads back to the primary
  // SSRC.
  EXPECT_EQ(s.rtx_primary(1235), 1234u);

  const auto now = base::monotonic_now();
  const auto all = s.build_report(now, std::nullopt);
  const auto* inbound = all.find("RTCInboundRTPStream_video_1234");
  ASSERT_NE(inbound, nullptr);
  EXPECT_EQ(inbound->type(), RTCStatsType::InboundRtp);
  // The inbound record and the remote outbound record point at each other by id, and both ids are
  // built from the kind and the SSRC.
  EXPECT_EQ(std::get<InboundRtpStats>(inbound->data).remote_id, "RTCRemoteOutboundRTPStream_video_1234");
  const auto* remote = all.find("RTCRemoteOutboundRTPStream_video_1234");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(std::get<RemoteOutboundRtpStats>(remote->data).local_id, "RTCInboundRTPStream_video_1234");
  // The test feeds in no sender report, and the remote timestamp is then the time passed to
  // build_report().
  EXPECT_EQ(std::get<RemoteOutboundRtpStats>(remote->data).remote_timestamp, now);

  EXPECT_TRUE(s.build_report(now, StatsSelector{StatsSelector::Side::Sender, 0}).empty());
  const auto receiver = s.build_report(now, StatsSelector{StatsSelector::Side::Receiver, 0});
  // A receiver's report takes in what its streams depend on, the transport and the codec, but
  // leaves out the record of the whole connection. An index without streams gives an empty report.
  EXPECT_NE(receiver.find("RTCTransport"), nullptr);
  EXPECT_NE(receiver.find("RTCCodec_RTCTransport_recv_PT102"), nullptr);
  EXPECT_EQ(receiver.find("RTCPeerConnection"), nullptr);
  EXPECT_TRUE(s.build_report(now, StatsSelector{StatsSelector::Side::Receiver, 1}).empty());

  s.data_channel_entry(3, "control", "").state = 2;
  s.data_channel_entry(3, "other", "x");  // an existing record keeps its label
  EXPECT_EQ(s.data_channels.at(3).label, "control");
  EXPECT_NE(s.build_report(now, std::nullopt).find("RTCDataChannel_3"), nullptr);
}

// --- Data channels between two peers

RTCDataChannelMessage bytes(std::size_t n, std::uint8_t fill = 7) { return RTCDataChannelMessage{false, base::Bytes(n, fill)}; }

struct Connected {
  testing::TwoPeers net;
  std::optional<RTCDataChannel> channel;
  RTCDataChannelId peer_id = 0;
  explicit Connected(SettingEngine a = testing::fast_settings(), SettingEngine b = testing::fast_settings())
      : net({}, std::move(a), std::move(b)) {
    net.gather();
    channel = must(net.a.pc.create_data_channel("control"));
    net.negotiate();
    // Both ends must be ready: the peer has announced the channel, and this side's handle has
    // become Open. Waiting for one of them would let a test start while the other is still
    // pending.
    if (!net.run_until([&] { return !net.b.events_of<OnOpen>().empty() && channel->ready_state() == RTCDataChannelState::Open; }, 10s)) {
      // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
      // constructor, so failure is an exception.
      throw std::runtime_error("no channel");
    }
    peer_id = net.b.events_of<OnOpen>().front().id;
  }
};

TEST(DataChannels, TheReadBudgetHoldsAtMost256MessagesAndLosesNone) {
  Connected c;
  c.net.b.read_channels = false;
  // Each message carries its index in two bytes, low byte first, because 300 values do not fit in
  // one. Index 299 is sent as 43 and 1, and is read back below as 43 + 256 * 1.
  for (int i = 0; i < 300; ++i) must(c.channel->send(RTCDataChannelMessage{false, {static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)}}, c.net.now));
  // The predicate is never true, so this runs for the full 2 seconds and gives everything time to
  // arrive while nobody reads.
  c.net.run_until([] { return false; }, 2s);
  CoreProbe core(c.net.b.pc);
  // Of the 300 messages 256 are held for the reader and 44 have to wait further down, where their
  // stream is parked. Once reading resumes, all arrive in order and the stream is released.
  EXPECT_EQ(core.pipeline().data_channel_read_length(), 256u);
  EXPECT_EQ(core.pipeline().sctp().parked_streams(), 1u);
  c.net.b.read_channels = true;
  ASSERT_TRUE(c.net.run_until([&] { return c.net.b.channel_messages.size() == 300; }, 5s));
  for (int i = 0; i < 300; ++i) {
    const auto& m = std::get<DataChannelPayload>(c.net.b.channel_messages[i].payload).message.data;
    ASSERT_EQ(m[0] + 256 * m[1], i);
  }
  EXPECT_EQ(core.pipeline().sctp().parked_streams(), 0u);
}

TEST(DataChannels, AMessageOverTheNegotiatedSizeIsRefusedAtSend) {
  Connected c;
  EXPECT_EQ(c.net.a.pc.max_message_size(), 65536u);
  auto too_big = c.channel->send(bytes(65537), c.net.now);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "outbound packet larger than maximum message size");
  // The refusal happens before anything is queued, so the failed send leaves no bytes behind. A
  // message of exactly 65536 bytes is still accepted.
  EXPECT_EQ(c.channel->buffered_amount(), 0u);
  must(c.channel->send(bytes(65536), c.net.now));
  must(c.channel->send(RTCDataChannelMessage{true, {}}, c.net.now));  // empty text travels as one zero byte
  ASSERT_TRUE(c.net.run_until([&] { return c.net.b.channel_messages.size() == 2; }, 5s));
  EXPECT_EQ(std::get<DataChannelPayload>(c.net.b.channel_messages[0].payload).message.data.size(), 65536u);
  const auto& empty = std::get<DataChannelPayload>(c.net.b.channel_messages[1].payload).message;
  // The receiver turns the placeholder byte back into an empty text, so the application does not
  // see it.
  EXPECT_TRUE(empty.is_string);
  EXPECT_TRUE(empty.data.empty());
}

// The message size limit is the peer's max-message-size capped by this side's own limit (here the
// largest, 262144); a data section that names none means 65536, and one that names 0 leaves this
// side's limit.
TEST(DataChannels, TheLimitFollowsThePeersMaxMessageSizeAnd65536WhenItNamesNone) {
  struct Row {
    const char* name;
    std::optional<std::string> line;  // the answer's max-message-size line; none: left out
    std::uint32_t limit;
  };
  const Row rows[] = {
      {"no max-message-size", std::nullopt, 65536},
      {"a smaller size", "a=max-message-size:100000", 100000},
      {"zero", "a=max-message-size:0", 262144},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SettingEngine largest = testing::fast_settings();
    largest.sctp_force_max_message_size = true;
    testing::TwoPeers net({}, largest);
    must(net.a.pc.create_data_channel("control"));
    net.negotiate({}, {}, [&](std::string sdp) {
      const std::string own = "a=max-message-size:65536\r\n";
      const auto at = sdp.find(own);
      // If the expected line is not there, the edit would do nothing and the row would test the
      // wrong thing, so the test stops here.
      if (at == std::string::npos) throw std::runtime_error("no max-message-size line");
      return sdp.replace(at, own.size(), r.line ? *r.line + "\r\n" : "");
    });
    EXPECT_EQ(net.a.pc.max_message_size(), r.limit);
  }
}

TEST(DataChannels, AMalformedMessageIsSkippedAndTheOthersArrive) {
  Connected c;
  CoreProbe a(c.net.a.pc);
  const std::uint16_t stream = *c.channel->stream_id();
  must(c.channel->send(RTCDataChannelMessage{true, {'1'}}, c.net.now));
  // A second DATA_CHANNEL_OPEN on an open stream is a protocol error at the receiver.
  a.pipeline().handle_write(TaggedMessage{c.net.now, TransportContext::placeholder(),
                                        DataChannelMessage{1, stream, 50, rtc::datachannel::encode(rtc::datachannel::DataChannelOpen{}), false}});
  must(c.channel->send(RTCDataChannelMessage{true, {'2'}}, c.net.now));
  // The capture can start after the bad message was written, since the error arises at the
  // receiver, when run_until() lets it read.
  base::DiagCapture diag;
  ASSERT_TRUE(c.net.run_until([&] { return c.net.b.channel_texts(c.peer_id).size() == 2; }, 5s));
  EXPECT_EQ(c.net.b.channel_texts(c.peer_id), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(diag.contains("DataChannelHandler.handle_read got error"));
}

TEST(DataChannels, PeerOpenedChannelsAreCappedAndARefusedOneIsReleased) {
  SettingEngine b = testing::fast_settings();
  b.max_peer_opened_channels = 5;
  Connected c(testing::fast_settings(), b);
  std::vector<RTCDataChannel> more;
  // The control channel already takes one of the five places. Extras 0 to 3 fill the rest, and
  // extras 4 and 5 are refused, which gives two closes here and two errors at the peer.
  for (int i = 0; i < 6; ++i) more.push_back(must(c.net.a.pc.create_data_channel("extra" + std::to_string(i))));
  c.net.drain();
  ASSERT_TRUE(c.net.run_until([&] { return c.net.a.events_of<OnClose>().size() == 2; }, 5s));
  EXPECT_EQ(c.net.b.events_of<OnOpen>().size(), 5u);
  EXPECT_EQ(c.net.b.events_of<PeerConnectionError>().size(), 2u);
  EXPECT_EQ(more[4].ready_state(), RTCDataChannelState::Closed);
  EXPECT_EQ(more[5].ready_state(), RTCDataChannelState::Closed);

  // The owner refuses a channel the peer opened: its entry and stream are released on both sides.
  auto refused = c.net.b.pc.data_channel(c.net.b.events_of<OnOpen>()[1].id);
  ASSERT_TRUE(refused);
  const auto id = refused->id();
  must(refused->close());
  ASSERT_TRUE(c.net.run_until([&] { return c.net.a.events_of<OnClose>().size() == 3; }, 5s));
  EXPECT_FALSE(c.net.b.pc.data_channel(id));
  EXPECT_EQ(more[0].ready_state(), RTCDataChannelState::Closed);
  // The freed slot lets the peer open another one.
  auto again = must(c.net.a.pc.create_data_channel("again"));
  ASSERT_TRUE(c.net.run_until([&] { return again.ready_state() == RTCDataChannelState::Open; }, 5s));
}

TEST(DataChannels, AChannelWithoutAnAckClosesAtItsDeadlineOnce) {
  SettingEngine a = testing::fast_settings();
  a.data_channel_open_timeout = 2s;
  Connected c(a);
  // The peer stops receiving, so the open request for "late" gets no acknowledgement. The control
  // channel was opened before this and is not subject to the deadline any more.
  c.net.b.deliver = false;
  auto late = must(c.net.a.pc.create_data_channel("late"));
  const auto start = c.net.now;
  ASSERT_TRUE(c.net.run_until([&] { return late.ready_state() == RTCDataChannelState::Closed; }, 5s));
  EXPECT_GE(c.net.now - start, 2s);
  c.net.b.deliver = true;
  // Delivery is back on and the full 5 seconds pass, so anything that arrives late has its chance
  // to cause a second close event.
  c.net.run_until([] { return false; }, 5s);
  int closes = 0;
  for (const auto& e : c.net.a.events_of<OnClose>()) closes += e.id == late.id();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(c.channel->ready_state(), RTCDataChannelState::Open);
}

TEST(Candidates, RemoteRelaysAreRefusedWithAnErrorEvent) {
  auto pc = testing::build_peer(base::monotonic_now());
  auto early = pc.add_ice_candidate(RTCIceCandidateInit{"candidate:1 1 udp 1 192.0.2.9 4000 typ host", {}, {}, {}, {}});
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message, "remote description is not set");
  auto offerer = testing::build_peer(base::monotonic_now());
  must(offerer.create_data_channel("control"));
  must(pc.set_remote_description(must(RTCSessionDescription::offer(must(offerer.create_offer()).sdp)), base::monotonic_now()));
  // The relay is refused through an event and not through the returned status, so this call
  // succeeds. The bare "candidate:" below also succeeds and adds nothing, and a line without that
  // prefix is read as a candidate, which leaves one remote candidate.
  must(pc.add_ice_candidate(RTCIceCandidateInit{
      "candidate:3 1 udp 16777215 203.0.113.9 3478 typ relay raddr 198.51.100.1 rport 4000", {}, {}, {}, {}}));
  must(pc.add_ice_candidate(RTCIceCandidateInit{"candidate:", {}, {}, {}, {}}));
  must(pc.add_ice_candidate(RTCIceCandidateInit{"1 1 udp 2130706431 192.0.2.9 4000 typ host", {}, {}, {}, {}}));
  EXPECT_EQ(pc.remote_candidates().size(), 1u);
  // The loop below empties the event queue and remembers whether one of the events was an error.
  bool refused = false;
  while (auto e = pc.poll_event()) refused = refused || std::holds_alternative<PeerConnectionError>(*e);
  EXPECT_TRUE(refused);
  auto bad = pc.add_ice_candidate(RTCIceCandidateInit{"candidate:1 1 udp", {}, {}, {}, {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "candidate: too few fields");
}

}  // namespace
}  // namespace peerlink
