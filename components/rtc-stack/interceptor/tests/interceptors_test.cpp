// The standard interceptors between a sending and a receiving chain on an emulated link.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "chain_pair.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/interceptor/sender_report_history.hpp"
#include "rtc/interceptor/twcc.hpp"

namespace rtc::interceptor {
namespace {

using namespace std::chrono_literals;
using testing::ChainPair;
using testing::video_stream;

constexpr std::uint32_t kSsrc = 0x1111;

rtp::Packet media(std::uint16_t seq, std::uint32_t timestamp, std::size_t size = 1000) {
  rtp::Packet p;
  p.header.payload_type = 102;
  p.header.ssrc = kSsrc;
  p.header.sequence_number = seq;
  p.header.timestamp = timestamp;
  p.payload.assign(size, static_cast<std::uint8_t>(seq));
  return p;
}

std::optional<std::uint16_t> rtp_seq(const base::Bytes& data) {
  if (rtp::is_rtcp(data)) return std::nullopt;
  return static_cast<std::uint16_t>(data[2] << 8 | data[3]);
}

Chain build(std::initializer_list<std::pair<std::uint32_t, Factory>> entries) {
  Registry r;
  for (const auto& [position, factory] : entries) r.add(position, factory);
  return std::move(r.build().value());
}

netsim::LinkConfig delay_only(std::chrono::milliseconds d) {
  netsim::LinkConfig c;
  c.delay = d;
  return c;
}

TEST(NackInterceptors, LostPacketIsNackedAndResentOnTheSameSsrc) {
  ChainPair pair(build({{4000, NackResponder::factory()}}), build({{7000, NackGenerator::factory()}}),
                 delay_only(20ms), delay_only(20ms));
  pair.sender.bind_local_stream(video_stream(kSsrc));
  pair.receiver.bind_remote_stream(video_stream(kSsrc));
  bool dropped = false;
  pair.drop_forward = [&](const base::Bytes& d) {
    if (rtp_seq(d) == 65535 && !dropped) return dropped = true;  // lose the first copy only
    return false;
  };
  // Sequence numbers across the wrap: 65533 .. 4.
  for (int i = 0; i < 8; ++i) {
    pair.send(media(static_cast<std::uint16_t>(65533 + i), 3000u * i));
    pair.run_until(pair.now + 10ms);
  }
  pair.run_until(pair.now + 500ms);
  EXPECT_TRUE(pair.errors.empty());
  std::set<std::uint16_t> got;
  for (const auto& [at, p] : pair.received_rtp) {
    EXPECT_EQ(p.header.ssrc, kSsrc);
    got.insert(p.header.sequence_number);
  }
  EXPECT_EQ(got.size(), 8u);
  EXPECT_TRUE(got.count(65535));
  // Asked for once: the resend arrives before the next NACK interval.
  std::size_t nacks = 0;
  for (const auto& [at, c] : pair.sender_rtcp_in) {
    for (const auto& p : c) {
      if (const auto* n = std::get_if<rtcp::TransportLayerNack>(&p)) {
        ++nacks;
        EXPECT_EQ(n->sequence_numbers(), std::vector<std::uint16_t>{65535});
      }
    }
  }
  EXPECT_EQ(nacks, 1u);
}

// A resend travels on the same SSRC with the same sequence number, so it has the same SRTP index as
// the original: it must leave byte for byte as the original did, transport-wide number included.
TEST(NackInterceptors, AResendIsByteIdenticalToTheOriginal) {
  ChainPair pair(build({{2000, TwccSender::factory()}, {3000, Pacer::factory()}, {4000, NackResponder::factory()}}),
                 build({{7000, NackGenerator::factory()}}), delay_only(20ms), delay_only(20ms));
  pair.sender.bind_local_stream(video_stream(kSsrc, 5));
  pair.receiver.bind_remote_stream(video_stream(kSsrc, 5));
  bool dropped = false;
  pair.drop_forward = [&](const base::Bytes& d) {
    if (rtp_seq(d) == 3 && !dropped) return dropped = true;
    return false;
  };
  for (std::uint16_t s = 0; s < 10; ++s) {
    pair.send(media(s, 3000u * s));
    pair.run_until(pair.now + 10ms);
  }
  pair.run_until(pair.now + 500ms);
  std::vector<base::Bytes> copies;
  std::set<std::uint16_t> numbers;
  for (const auto& [at, d] : pair.sent_wire) {
    if (rtp_seq(d) == 3) copies.push_back(d);
    if (auto seq = rtp_seq(d)) {
      auto p = rtp::Packet::unmarshal(d).value();
      auto ext = p.header.get_extension(5);
      ASSERT_TRUE(ext && ext->size() == 2);
      numbers.insert(static_cast<std::uint16_t>((*ext)[0] << 8 | (*ext)[1]));
    }
  }
  ASSERT_EQ(copies.size(), 2u);  // the lost original and its resend
  EXPECT_EQ(copies[0], copies[1]);
  // The resend took no number of its own: ten packets, ten numbers, 0..9.
  EXPECT_EQ(numbers, (std::set<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(pair.received_rtp.size(), 10u);
}

TEST(TwccInterceptors, SenderNumbersARepeatedSequenceNumberAsNewOnlyWhenItsSlotIsStale) {
  TwccSender sender;
  sender.bind_local_stream(video_stream(kSsrc, 5));
  sender.bind_local_stream(video_stream(kSsrc + 1, 5));
  const base::Instant t0 = testing::virtual_start();
  auto number_of = [&](std::uint32_t ssrc, std::uint16_t seq) {
    auto p = media(seq, 0);
    p.header.ssrc = ssrc;
    EXPECT_TRUE(sender.handle_write({t0, {}, Payload(p), {}}).ok());
    auto out = sender.poll_write();
    auto ext = as_rtp(*out)->header.get_extension(5);
    return static_cast<std::uint16_t>((*ext)[0] << 8 | (*ext)[1]);
  };
  EXPECT_EQ(number_of(kSsrc, 100), 0);
  EXPECT_EQ(number_of(kSsrc + 1, 100), 1);  // the same sequence number on another stream is another packet
  EXPECT_EQ(number_of(kSsrc, 101), 2);
  EXPECT_EQ(number_of(kSsrc, 100), 0);      // a resend keeps its number
  EXPECT_EQ(number_of(kSsrc, 102), 3);
  // 100 + 2048 shares the slot of 100 but is a new packet.
  EXPECT_EQ(number_of(kSsrc, 100 + TwccSender::kResendHistory), 4);
  EXPECT_EQ(number_of(kSsrc, 100), 5);  // and 100 is no longer known: numbered as new
}

TEST(NackInterceptors, GeneratorAsksForEverythingMissingFromItsLogAfterAJump) {
  NackGenerator generator({512, 100ms, 0, 0, 9});
  generator.bind_remote_stream(video_stream(kSsrc));
  const base::Instant t0 = testing::virtual_start();
  // 0..9, then a jump past the log's size: 600 and 602.
  for (std::uint16_t s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 600, 602}) {
    ASSERT_TRUE(generator.handle_read({t0, {}, Payload(media(s, 0)), {}}).ok());
  }
  ASSERT_TRUE(generator.handle_timeout(t0 + 100ms).ok());
  auto m = generator.poll_write();
  ASSERT_TRUE(m);
  const auto& nack = std::get<rtcp::TransportLayerNack>(as_rtcp(*m)->at(0));
  EXPECT_EQ(nack.sender_ssrc, 9u);
  EXPECT_EQ(nack.media_ssrc, kSsrc);
  std::vector<std::uint16_t> expected;
  for (std::uint16_t s = 602 - 511; s < 600; ++s) expected.push_back(s);  // the log's window
  expected.push_back(601);
  EXPECT_EQ(nack.sequence_numbers(), expected);
}

// A receiver holds the frame of a lost packet until its resend: the request leaves as soon as the gap
// shows, not on the next interval; gaps that show within the spacing of the last request wait for it
// and leave together.
// A generator bound to one video stream, read packet by packet.
struct GeneratorRig {
  NackGeneratorConfig config = [] {
    NackGeneratorConfig c;
    c.sender_ssrc = 9;
    return c;
  }();
  NackGenerator generator{config};
  const base::Instant t0 = testing::virtual_start();
  GeneratorRig() { generator.bind_remote_stream(video_stream(kSsrc)); }
  void read(std::uint16_t seq, base::Instant at) {
    ASSERT_TRUE(generator.handle_read({at, {}, Payload(media(seq, 0)), {}}).ok());
  }
};

TEST(NackInterceptors, GeneratorAsksAsSoonAsAGapShows) {
  GeneratorRig rig;
  const NackGeneratorConfig& config = rig.config;
  NackGenerator& generator = rig.generator;
  const base::Instant t0 = rig.t0;
  auto read = [&](std::uint16_t seq, base::Instant at) { rig.read(seq, at); };
  auto nacked_at = [&](base::Instant at) {
    EXPECT_EQ(generator.poll_timeout(), at);
    EXPECT_TRUE(generator.handle_timeout(at).ok());
    std::vector<std::uint16_t> seqs;
    while (auto m = generator.poll_write()) {
      for (const auto& p : *as_rtcp(*m)) {
        for (auto s : std::get<rtcp::TransportLayerNack>(p).sequence_numbers()) seqs.push_back(s);
      }
    }
    return seqs;
  };
  for (std::uint16_t s : {0, 1, 2, 3}) read(s, t0);
  EXPECT_EQ(generator.poll_timeout(), t0 + config.interval);  // nothing missing: only the interval's tick
  read(5, t0 + 1ms);
  EXPECT_EQ(nacked_at(t0 + 1ms), std::vector<std::uint16_t>{4});
  read(7, t0 + 2ms);
  read(9, t0 + 3ms);
  EXPECT_EQ(nacked_at(t0 + 1ms + config.min_spacing), (std::vector<std::uint16_t>{6, 8}));
}

// Back from an outage (a jump of many packets after half a second without any), the generator asks
// for nothing the outage lost, nor for what was missing before it; a packet lost after it is asked
// for as usual. A jump after a shorter pause is asked for in full.
TEST(NackInterceptors, NothingTheLinkLostInAnOutageIsAskedFor) {
  GeneratorRig rig;
  NackGenerator& generator = rig.generator;
  const base::Instant t0 = rig.t0;
  auto asked_by = [&](base::Instant until) {
    std::vector<std::uint16_t> seqs;
    for (auto due = generator.poll_timeout(); due && *due <= until; due = generator.poll_timeout()) {
      EXPECT_TRUE(generator.handle_timeout(*due).ok());
      while (auto m = generator.poll_write()) {
        for (const auto& p : *as_rtcp(*m)) {
          for (auto s : std::get<rtcp::TransportLayerNack>(p).sequence_numbers()) seqs.push_back(s);
        }
      }
    }
    return seqs;
  };
  for (std::uint16_t s : {0, 1, 2, 3, 5}) rig.read(s, t0);
  EXPECT_EQ(asked_by(t0 + 1ms), std::vector<std::uint16_t>{4});
  rig.read(100, t0 + 3s);  // the link was down for 3 s
  rig.read(102, t0 + 3s + 1ms);
  EXPECT_EQ(asked_by(t0 + 3s + 2ms), std::vector<std::uint16_t>{101});
  rig.read(130, t0 + 3s + 300ms);  // a pause too short for an outage
  const auto after_pause = asked_by(t0 + 3s + 301ms);
  std::set<std::uint16_t> gap(after_pause.begin(), after_pause.end());
  gap.erase(101);  // asked for again meanwhile, once a round trip passed
  ASSERT_EQ(gap.size(), 27u);
  EXPECT_EQ(*gap.begin(), 103);
  EXPECT_EQ(*gap.rbegin(), 129);
}

// A request answered by the original and then by its resend was needless: the path reorders. The
// generator learns how late the original came and waits half as long again before asking next time.
TEST(NackInterceptors, ANeedlessRequestTeachesTheGeneratorToWaitForReordering) {
  GeneratorRig rig;
  const NackGeneratorConfig& config = rig.config;
  NackGenerator& generator = rig.generator;
  const base::Instant t0 = rig.t0;
  auto read = [&](std::uint16_t seq, base::Instant at) { rig.read(seq, at); };
  read(0, t0);
  read(2, t0);
  ASSERT_EQ(generator.poll_timeout(), t0);  // nothing learnt yet: 1 is asked for at once
  ASSERT_TRUE(generator.handle_timeout(t0).ok());
  ASSERT_TRUE(generator.poll_write());
  read(1, t0 + 8ms);   // the original, 8 ms late
  EXPECT_EQ(generator.reorder_wait(), 0ms);
  read(1, t0 + 20ms);  // and the resend
  EXPECT_EQ(generator.reorder_wait(), 8ms);
  read(4, t0 + 30ms);
  EXPECT_EQ(generator.poll_timeout(), t0 + 30ms + 12ms);
}

// A packet that never comes is asked for a bounded number of times, each request once its resend
// should have come: a round trip and a half after the last (assumed at first, then taken from how
// long requested resends took), and never before the slowest of the resends lately timed could
// come. Asked again sooner, a resend that was only slow arrives twice.
TEST(NackInterceptors, GeneratorBoundsItsRequestsAndSpacesThemByTheRoundTrip) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<milliseconds> resends_took;  // earlier losses, each repaired this long after its request
    base::Duration min_gap, max_gap;
  } cases[] = {
      {"assumed 100 ms round trip", {}, 150ms, 150ms},
      // One sample: its half as the deviation, so four deviations (1200 ms) rather than 1.5 round trips.
      {"one resend took 400 ms", {400ms}, 1200ms, 1200ms},
      {"resends steadily take 20 ms", std::vector<milliseconds>(8, 20ms), 30ms, 30ms},
      // A smoothed 27 ms and a deviation of 11 ms: 72 ms, where a round trip and a half (41 ms) would
      // cross the 40 ms resends.
      {"resends take 20 or 40 ms", {20ms, 40ms, 20ms, 40ms, 20ms, 40ms, 20ms, 40ms}, 70ms, 75ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NackGeneratorConfig config;
    config.sender_ssrc = 9;
    NackGenerator generator(config);
    generator.bind_remote_stream(video_stream(kSsrc));
    base::Instant now = testing::virtual_start();
    auto read = [&](std::uint16_t seq) { ASSERT_TRUE(generator.handle_read({now, {}, Payload(media(seq, 0)), {}}).ok()); };
    // Runs the timer to `until`, returning when the next request for `seq` went out.
    auto requests_for = [&](std::uint16_t seq, base::Instant until) {
      std::vector<base::Instant> at;
      while (auto due = generator.poll_timeout()) {
        if (*due > until) break;
        now = *due;
        EXPECT_TRUE(generator.handle_timeout(now).ok());
        while (auto m = generator.poll_write()) {
          for (const auto& p : *as_rtcp(*m)) {
            const auto seqs = std::get<rtcp::TransportLayerNack>(p).sequence_numbers();
            if (std::find(seqs.begin(), seqs.end(), seq) != seqs.end()) at.push_back(now);
          }
        }
        if (!at.empty()) break;
      }
      return at;
    };
    std::uint16_t next = 0;
    read(next++);
    for (const milliseconds took : c.resends_took) {
      const std::uint16_t lost = next++;
      read(next++);
      const auto asked = requests_for(lost, now + 1s);
      ASSERT_EQ(asked.size(), 1u);
      now = asked[0] + took;
      read(lost);
    }
    const std::uint16_t never = next++;
    for (int i = 0; i < 10; ++i) read(next++);
    std::vector<base::Instant> asked;
    const base::Instant end = now + 30s;
    while (true) {
      const auto more = requests_for(never, end);
      if (more.empty()) break;
      asked.insert(asked.end(), more.begin(), more.end());
    }
    EXPECT_EQ(asked.size(), config.max_nacks_per_packet);
    for (std::size_t i = 1; i < asked.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_GE(asked[i] - asked[i - 1], c.min_gap);
      EXPECT_LE(asked[i] - asked[i - 1], c.max_gap);
    }
  }
}

// The responder resends a packet at most once per round trip (100 ms until receiver reports measure
// it), and not at all once it is older than max(500 ms, four round trips).
TEST(NackInterceptors, ResponderResendsAtMostOncePerRoundTripAndNothingStale) {
  struct Case {
    const char* name;
    std::vector<int> nack_at_ms;  // after the packet was sent
    std::size_t resends;
  } cases[] = {{"asked once", {50}, 1},
               {"asked again within a round trip", {50, 120}, 1},
               {"asked again after a round trip", {50, 160}, 2},
               {"asked for after 500 ms", {510}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NackResponder responder;
    responder.bind_local_stream(video_stream(kSsrc));
    const base::Instant t0 = testing::virtual_start();
    ASSERT_TRUE(responder.handle_write({t0, {}, Payload(media(7, 0)), {}}).ok());
    ASSERT_TRUE(responder.poll_write());
    std::size_t resends = 0;
    for (int ms : c.nack_at_ms) {
      const std::vector<std::uint16_t> seqs = {7};
      rtcp::TransportLayerNack nack{9, kSsrc, rtcp::TransportLayerNack::pairs_from(seqs)};
      ASSERT_TRUE(responder.handle_read(rtcp_message(t0 + std::chrono::milliseconds(ms), {nack})).ok());
      while (auto m = responder.poll_write()) {
        ASSERT_TRUE(as_rtp(*m));
        EXPECT_EQ(as_rtp(*m)->header.sequence_number, 7);
        EXPECT_TRUE(has_attribute(m->attributes, kRetransmissionAttribute));  // a pacer lets it pass
        ++resends;
      }
    }
    EXPECT_EQ(resends, c.resends);
    EXPECT_EQ(responder.resent(), c.resends);
    EXPECT_EQ(responder.suppressed(), c.nack_at_ms.size() - c.resends);
  }
}

TEST(NackInterceptors, StreamsWithoutNackFeedbackAreLeftAlone) {
  ChainPair pair(build({{4000, NackResponder::factory()}}), build({{7000, NackGenerator::factory()}}),
                 delay_only(20ms), delay_only(20ms));
  auto info = video_stream(kSsrc);
  info.rtcp_feedback.clear();
  pair.sender.bind_local_stream(info);
  pair.receiver.bind_remote_stream(info);
  pair.drop_forward = [](const base::Bytes& d) { return rtp_seq(d) == 2; };
  for (std::uint16_t s = 0; s < 5; ++s) pair.send(media(s, 0));
  pair.run_until(pair.now + 1s);
  EXPECT_EQ(pair.received_rtp.size(), 4u);
  EXPECT_TRUE(pair.sender_rtcp_in.empty());
}

// Sender reports every second; 2 of 100 packets lost, 25 ms each way.
TEST(ReportInterceptors, ReportFiguresAndRoundTripTimeAreRight) {
  // Receiver reports every 700 ms, so that they hold each SR for a while (DLSR above 0).
  ChainPair pair(build({{11000, SenderReportGenerator::factory()}}),
                 build({{10000, ReceiverReportGenerator::factory({700ms, 42})}}), delay_only(25ms),
                 delay_only(25ms));
  pair.sender.bind_local_stream(video_stream(kSsrc));
  pair.receiver.bind_remote_stream(video_stream(kSsrc));
  pair.drop_forward = [](const base::Bytes& d) { return rtp_seq(d) == 40 || rtp_seq(d) == 41; };
  const base::Instant start = pair.now;
  // 100 packets, one per 10 ms; every other packet's timestamp is 90 ticks (1 ms) late, so each
  // transit changes by 90 ticks and the jitter approaches 90.
  pair.source_due = start;
  std::uint16_t seq = 0;
  pair.source = [&](base::Instant now) -> std::optional<base::Instant> {
    const std::uint32_t ts = 900u * seq + (seq % 2 ? 90u : 0u);
    pair.sender.write(Message{now, {}, Payload(media(seq, ts)), {}}).ignore_error();  // an SR-only chain never fails
    ++seq;
    if (seq == 100) return std::nullopt;
    return now + 10ms;
  };
  pair.run_until(start + 2500ms);
  EXPECT_TRUE(pair.errors.empty());

  // The sender keeps its sent reports, as the interceptor stage does.
  SenderReportHistory history;
  std::size_t reports_sent = 0;
  for (const auto& [at, c] : pair.sender_rtcp_out) {
    history.on_sent(c, at);
    reports_sent += c.size();
  }
  ASSERT_GE(reports_sent, 2u);

  std::vector<std::pair<base::Instant, rtcp::ReceptionReport>> blocks;
  for (const auto& [at, c] : pair.sender_rtcp_in) {
    for (const auto& p : c) {
      if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
        ASSERT_EQ(rr->reports.size(), 1u);
        blocks.emplace_back(at, rr->reports[0]);
      }
    }
  }
  ASSERT_EQ(blocks.size(), 3u);  // 0.7, 1.4 and 2.1 s after the first arrival
  const auto& first = blocks[0].second;
  EXPECT_EQ(first.ssrc, kSsrc);
  EXPECT_EQ(first.last_sequence_number, 70u);  // packets 0..70 had arrived
  EXPECT_EQ(first.total_lost, 2);
  EXPECT_EQ(first.fraction_lost, 2 * 256 / 71);
  EXPECT_NEAR(static_cast<double>(first.jitter), 90.0 * (1 - std::pow(15.0 / 16.0, 68)), 1.0);
  EXPECT_EQ(first.last_sender_report, 0u);  // no SR yet
  const auto& second = blocks[1].second;
  EXPECT_EQ(second.last_sequence_number, 99u);
  EXPECT_EQ(second.total_lost, 2);
  EXPECT_EQ(second.fraction_lost, 0);  // nothing lost in the second interval

  // Later reports echo the newest SR; RTT = arrival - that SR's send time - DLSR = 50 ms.
  EXPECT_EQ(history.round_trip_time(first, blocks[0].first), 0.0);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    const auto& [at, block] = blocks[i];
    ASSERT_NE(block.last_sender_report, 0u);
    EXPECT_GT(block.delay, 65536u / 20);  // held for at least 50 ms
    EXPECT_NEAR(history.round_trip_time(block, at), 0.050, 0.0005);
  }
}

// Resends come on the same SSRC with the same sequence number, late by a round trip and more.
TEST(ReportInterceptors, ResendsAndDuplicatesNeitherHideLossNorAddJitter) {
  struct Arrival {
    std::uint16_t seq;
    int at_ms;
  };
  auto report_after = [](const std::vector<Arrival>& arrivals) {
    ReceiverReportGenerator rr({1s, 42});
    rr.bind_remote_stream(video_stream(kSsrc));
    const base::Instant t0 = testing::virtual_start();
    for (const auto& a : arrivals) {
      // Packets 10 ms apart in send time and in RTP time (900 ticks at 90 kHz).
      EXPECT_TRUE(rr.handle_read({t0 + std::chrono::milliseconds(a.at_ms), {}, Payload(media(a.seq, 900u * a.seq)), {}}).ok());
    }
    EXPECT_TRUE(rr.handle_timeout(t0 + 2s).ok());
    auto m = rr.poll_write();
    return std::get<rtcp::ReceiverReport>(as_rtcp(*m)->at(0)).reports.at(0);
  };
  std::vector<Arrival> clean;
  for (std::uint16_t s = 0; s < 100; ++s) clean.push_back({s, 10 * s});
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::int32_t total_lost;
  };
  std::vector<Arrival> repaired, duplicated, lost;
  for (const auto& a : clean) {
    if (a.seq != 10 && a.seq != 20) repaired.push_back(a);
    if (a.seq != 10) lost.push_back(a);
    duplicated.push_back(a);
  }
  repaired.push_back({10, 10 * 10 + 300});  // resent after a NACK, 300 ms late
  repaired.push_back({20, 10 * 20 + 450});
  for (std::uint16_t s = 30; s < 40; ++s) duplicated.push_back({s, 10 * s + 200});  // resent though they had arrived
  const Case cases[] = {{"clean", clean, 0}, {"two repaired by resends", repaired, 0},
                        {"ten duplicates", duplicated, 0}, {"one lost", lost, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = report_after(c.arrivals);
    EXPECT_EQ(block.total_lost, c.total_lost);
    EXPECT_EQ(block.last_sequence_number, 99u);
    EXPECT_EQ(block.jitter, 0u);  // every packet that advanced the sequence kept its spacing
  }
}

TEST(SenderReportHistory, RoundTripTimeIsZeroWithoutAMatchOrWhenTheDelayExceedsTheElapsedTime) {
  const base::Instant t0 = testing::virtual_start();
  SenderReportHistory history;
  for (std::uint32_t i = 1; i <= 5; ++i) history.on_sent(kSsrc, i * 100, t0 + std::chrono::seconds(i));
  struct Case {
    const char* name;
    rtcp::ReceptionReport block;
    base::Instant at;
    double rtt;
  };
  const Case cases[] = {
      {"newest kept", {kSsrc, 0, 0, 0, 0, 500, 65536 / 2}, t0 + 5600ms, 0.1},
      {"fourth newest kept", {kSsrc, 0, 0, 0, 0, 200, 0}, t0 + 2250ms, 0.25},
      {"fifth newest evicted", {kSsrc, 0, 0, 0, 0, 100, 0}, t0 + 1250ms, 0},
      {"lsr 0", {kSsrc, 0, 0, 0, 0, 0, 0}, t0 + 6s, 0},
      {"other ssrc", {kSsrc + 1, 0, 0, 0, 0, 500, 0}, t0 + 6s, 0},
      {"delay beyond elapsed", {kSsrc, 0, 0, 0, 0, 500, 65536}, t0 + 5500ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(history.round_trip_time(c.block, c.at), c.rtt, 1e-4);
  }
}

TEST(ReportInterceptors, SenderReportCountsPacketsOctetsAndExtrapolatesRtpTime) {
  ChainPair pair(build({{11000, SenderReportGenerator::factory()}}), Chain(), delay_only(5ms), delay_only(5ms));
  pair.sender.bind_local_stream(video_stream(kSsrc));
  pair.send(media(1, 1000, 100));
  pair.send(media(2, 1000, 300));
  pair.run_until(pair.now + 1001ms);
  ASSERT_EQ(pair.sender_rtcp_out.size(), 1u);
  const auto& sr = std::get<rtcp::SenderReport>(pair.sender_rtcp_out[0].second.at(0));
  EXPECT_EQ(sr.packet_count, 2u);
  EXPECT_EQ(sr.octet_count, 400u);
  EXPECT_EQ(sr.rtp_time, 1000u + 90000u);  // one second after the last packet at 90 kHz
}

TEST(TwccInterceptors, FeedbackReportsEveryTransportSequenceNumber) {
  ChainPair pair(build({{2000, TwccSender::factory()}}), build({{8000, TwccReceiver::factory()}}), delay_only(30ms),
                 delay_only(30ms));
  pair.sender.bind_local_stream(video_stream(kSsrc, 5));
  pair.receiver.bind_remote_stream(video_stream(kSsrc, 5));
  pair.drop_forward = [](const base::Bytes& d) { return rtp_seq(d) == 17 || rtp_seq(d) == 18; };
  for (std::uint16_t s = 0; s < 300; ++s) {
    pair.send(media(s, 0, 200));
    pair.run_until(pair.now + 2ms);
  }
  pair.run_until(pair.now + 300ms);
  EXPECT_TRUE(pair.errors.empty());
  for (const auto& [at, p] : pair.received_rtp) {
    auto ext = p.header.get_extension(5);
    ASSERT_TRUE(ext && ext->size() == 2);
    EXPECT_EQ(((*ext)[0] << 8 | (*ext)[1]), p.header.sequence_number);  // one transport number per packet
  }
  std::map<std::uint16_t, bool> reported;
  std::int64_t last_arrival_us = 0;
  std::vector<std::int64_t> arrivals(300, -1);
  for (const auto& [at, c] : pair.sender_rtcp_in) {
    for (const auto& p : c) {
      const auto* fb = std::get_if<rtcp::TransportLayerCc>(&p);
      ASSERT_NE(fb, nullptr);
      std::int64_t t = fb->reference_time * rtcp::kTwccReferenceTickUs;
      for (std::size_t i = 0; i < fb->packets.size(); ++i) {
        const auto seq = static_cast<std::uint16_t>(fb->base_sequence_number + i);
        EXPECT_FALSE(reported.count(seq)) << "reported twice: " << seq;
        reported[seq] = fb->packets[i].received;
        if (fb->packets[i].received) {
          t += fb->packets[i].delta * rtcp::kTwccDeltaTickUs;
          arrivals[seq] = t;
          last_arrival_us = t;
        }
      }
    }
  }
  ASSERT_EQ(reported.size(), 300u);
  for (std::uint16_t s = 0; s < 300; ++s) EXPECT_EQ(reported[s], s != 17 && s != 18) << s;
  // Arrivals are 2 ms apart, as the packets were sent.
  EXPECT_EQ(arrivals[299] - arrivals[0], 299 * 2000);
  EXPECT_GT(last_arrival_us, 0);
}

// Packets that overtake each other (jitter) must not be reported lost for good, and feedback after
// a held timer must still fit the path's datagrams.
TEST(TwccInterceptors, LateArrivalsAreReportedReceivedAndFeedbackStaysUnderTheSizeLimit) {
  TwccReceiver receiver({100ms, 7});
  receiver.bind_remote_stream(video_stream(kSsrc, 5));
  const base::Instant t0 = testing::virtual_start();
  auto arrive = [&](std::uint16_t transport, base::Instant at) {
    auto p = media(transport, 0, 100);
    const std::uint8_t value[2] = {static_cast<std::uint8_t>(transport >> 8), static_cast<std::uint8_t>(transport)};
    ASSERT_TRUE(p.header.set_extension(5, value).ok());
    ASSERT_TRUE(receiver.handle_read({at, {}, Payload(p), {}}).ok());
    ASSERT_TRUE(receiver.poll_read());
  };
  std::map<std::uint16_t, std::vector<bool>> reports;  // every status each number got, in order
  std::size_t packets = 0;
  auto collect = [&](base::Instant at) {
    ASSERT_TRUE(receiver.handle_timeout(at).ok());
    while (auto m = receiver.poll_write()) {
      const auto& compound = *as_rtcp(*m);
      EXPECT_LE(rtcp::marshal(compound).size(), kMaxFeedbackBytes);
      ++packets;
      for (const auto& p : compound) {
        const auto& fb = std::get<rtcp::TransportLayerCc>(p);
        for (std::size_t i = 0; i < fb.packets.size(); ++i) {
          reports[static_cast<std::uint16_t>(fb.base_sequence_number + i)].push_back(fb.packets[i].received);
        }
      }
    }
  };
  // 0..19, with 7 and 12 held back past the first feedback.
  for (std::uint16_t n = 0; n < 20; ++n) {
    if (n != 7 && n != 12) arrive(n, t0 + std::chrono::milliseconds(n));
  }
  collect(t0 + 100ms);
  arrive(12, t0 + 110ms);
  arrive(7, t0 + 120ms);
  arrive(7, t0 + 121ms);  // a duplicate is reported once
  collect(t0 + 200ms);
  EXPECT_EQ(reports[7], (std::vector<bool>{false, true}));
  EXPECT_EQ(reports[12], (std::vector<bool>{false, true}));
  for (std::uint16_t n : {0, 6, 8, 19}) EXPECT_EQ(reports[n], std::vector<bool>{true}) << n;

  // Timers held for seconds over 1000 arrivals a second: however the numbers and gaps fall, the
  // feedback is split into datagrams under the limit and reports every number once.
  struct Held {
    const char* name;
    bool (*lost)(std::uint16_t);
    int (*spacing_ms)(std::uint16_t);  // before this arrival
  } held[] = {
      {"dense, with large gaps", [](std::uint16_t) { return false; }, [](std::uint16_t n) { return n % 50 == 0 ? 3 : 1; }},
      {"every third lost", [](std::uint16_t n) { return n % 3 == 0; }, [](std::uint16_t) { return 1; }},
      {"every other lost, two-byte deltas", [](std::uint16_t n) { return n % 2 == 0; }, [](std::uint16_t) { return 70; }},
      {"runs of 500 lost", [](std::uint16_t n) { return n % 1000 < 500; }, [](std::uint16_t) { return 1; }},
  };
  std::uint16_t first = 20;
  base::Instant at = t0 + 200ms;
  for (const auto& h : held) {
    SCOPED_TRACE(h.name);
    const std::size_t before = packets;
    const std::uint16_t end = static_cast<std::uint16_t>(first + 3000);
    for (std::uint16_t n = first; n < end; ++n) {
      at += std::chrono::milliseconds(h.spacing_ms(n));
      if (!h.lost(n) || n == end - 1) arrive(n, at);
    }
    at += 100ms;
    collect(at);
    EXPECT_GT(packets - before, 1u);  // split over several datagrams
    for (std::uint16_t n = first; n < end; ++n) {
      ASSERT_EQ(reports[n], std::vector<bool>{!h.lost(n) || n == end - 1}) << n;
    }
    first = end;
  }
}

TEST(PacerInterceptor, PacesRtpAtTheRateFollowsTheTargetAndDropsBeyondItsQueue) {
  PacerConfig config;
  config.initial_bps = 1'000'000;
  Pacer pacer(config);
  const base::Instant t0 = testing::virtual_start();
  for (std::uint16_t s = 0; s < 4200; ++s) ASSERT_TRUE(pacer.handle_write(Message{t0, {}, Payload(media(s, 0, 1238)), {}}).ok());
  EXPECT_EQ(pacer.queued(), 4096u);  // the first left at once
  EXPECT_EQ(pacer.dropped(), 4200u - 4097u);
  ASSERT_TRUE(pacer.poll_write());
  EXPECT_FALSE(pacer.poll_write());
  // RTCP is never held.
  ASSERT_TRUE(pacer.handle_write(rtcp_message(t0, {rtcp::PictureLossIndication{1, 2}})).ok());
  EXPECT_TRUE(pacer.poll_write());
  // 1250 bytes at 1 Mbit/s: one packet per 10 ms.
  EXPECT_EQ(pacer.poll_timeout(), t0 + 10ms);
  ASSERT_TRUE(pacer.handle_timeout(t0 + 100ms).ok());
  int released = 0;
  while (auto m = pacer.poll_write()) {
    EXPECT_EQ(m->now, t0 + 100ms);  // stamped with the instant it left
    ++released;
  }
  EXPECT_EQ(released, 10);  // late by 90 ms with a backlog: everything due by then leaves
  pacer.handle_event(t0, TargetBitrateChanged{2'000'000});
  EXPECT_DOUBLE_EQ(pacer.rate_bps(), 3'000'000);
}

// With a queue-time bound no packet waits longer than the bound: a backlog that the rate would take
// longer to send leaves faster, spread over the bound rather than at once, and one the rate sends in
// time keeps the rate. The gauge shows what waits.
TEST(PacerInterceptor, AQueueTimeBoundRaisesTheRateForABacklogThatWouldWaitLonger) {
  struct Case {
    const char* name;
    std::optional<base::Duration> bound;
    std::uint16_t packets;  // 1250 bytes each, all at once: 10 ms apiece at 1 Mbit/s
    std::chrono::milliseconds last_leaves_by;
    std::chrono::milliseconds half_gone_after;  // not before: the backlog is paced, not burst
  } cases[] = {
      {"no bound: the rate alone", std::nullopt, 100, 990ms, 490ms},
      {"a backlog beyond the bound leaves within it", 200ms, 100, 200ms, 90ms},
      {"a backlog within the bound keeps the rate", 200ms, 10, 90ms, 40ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacerConfig config;
    config.initial_bps = 1'000'000;
    config.max_queue_time = c.bound;
    config.gauge = std::make_shared<PacerGauge>();
    Pacer pacer(config);
    EXPECT_DOUBLE_EQ(config.gauge->rate_bps.load(), 1'000'000);
    const base::Instant t0 = testing::virtual_start();
    for (std::uint16_t s = 0; s < c.packets; ++s) ASSERT_TRUE(pacer.handle_write({t0, {}, Payload(media(s, 0, 1238)), {}}).ok());
    std::vector<base::Instant> left;
    auto drain = [&] {
      while (auto m = pacer.poll_write()) left.push_back(m->now);
    };
    drain();
    EXPECT_EQ(config.gauge->queued_packets.load(), c.packets - left.size());
    EXPECT_EQ(config.gauge->queued_bytes.load(), pacer.queued_bytes());
    EXPECT_EQ(pacer.queued_bytes(), 1250u * (c.packets - left.size()));
    for (int round = 0; round < 1000; ++round) {
      const auto due = pacer.poll_timeout();
      if (!due || *due > t0 + 2s) break;
      ASSERT_TRUE(pacer.handle_timeout(*due).ok());
      drain();
    }
    ASSERT_EQ(left.size(), c.packets);
    EXPECT_LE(left.back(), t0 + c.last_leaves_by);
    EXPECT_GE(left[c.packets / 2], t0 + c.half_gone_after);
    EXPECT_EQ(config.gauge->queued_packets.load(), 0u);
    EXPECT_EQ(config.gauge->queued_bytes.load(), 0u);
  }
}

// With a burst allowance and the estimator's word that the path has headroom, a key frame that the
// pacing rate would spread wider than the burst window leaves within the window, at no more than the
// burst's multiple of the rate, and still spread out; a frame the rate sends within the window keeps
// the rate, and without headroom (or without the allowance) everything keeps it. A frame that comes
// behind a burst is not held: it leaves with the burst's rate, right after it.
TEST(PacerInterceptor, WithHeadroomABurstLeavesWithinTheBurstWindow) {
  struct Case {
    const char* name;
    bool allowance;
    std::vector<bool> headroom;  // the estimator's verdicts, in order
    std::uint16_t packets;       // 1250 bytes each, all at once: 10 ms apiece at 1 Mbit/s
    std::chrono::milliseconds last_leaves_by;
    std::chrono::milliseconds last_not_before;
  } cases[] = {
      {"headroom: a key frame leaves within the window", true, {true}, 12, 40ms, 30ms},
      // The first packet leaves before the others come, at the rate (10 ms); the rest at four times it.
      {"headroom: at most four times the rate", true, {true}, 40, 106ms, 100ms},
      {"headroom: a small frame keeps the rate", true, {true}, 3, 20ms, 19ms},
      {"no headroom: the rate", true, {false}, 12, 110ms, 109ms},
      {"headroom taken back: the rate", true, {true, false}, 12, 110ms, 109ms},
      {"no allowance: the rate", false, {true}, 12, 110ms, 109ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacerConfig config;
    config.initial_bps = 1'000'000;
    config.headroom = 1.0;
    config.max_catch_up = base::Duration::zero();
    if (c.allowance) config.burst = PacerBurst{40ms, 4.0};
    Pacer pacer(config);
    const base::Instant t0 = testing::virtual_start();
    for (bool h : c.headroom) pacer.handle_event(t0, TargetBitrateChanged{1'000'000, h});
    EXPECT_DOUBLE_EQ(pacer.rate_bps(), 1'000'000);
    std::vector<base::Instant> left;
    auto drain = [&] {
      while (auto m = pacer.poll_write()) left.push_back(m->now);
    };
    auto run_until = [&](base::Instant end) {
      while (auto due = pacer.poll_timeout()) {
        if (*due > end) break;
        ASSERT_TRUE(pacer.handle_timeout(*due).ok());
        drain();
      }
    };
    for (std::uint16_t s = 0; s < c.packets; ++s) ASSERT_TRUE(pacer.handle_write({t0, {}, Payload(media(s, 0, 1238)), {}}).ok());
    drain();
    run_until(t0 + 2s);
    ASSERT_EQ(left.size(), c.packets);
    EXPECT_LE(left.back(), t0 + c.last_leaves_by);
    EXPECT_GE(left.back(), t0 + c.last_not_before);
    EXPECT_GE(left[c.packets / 2], t0 + (c.last_not_before * (c.packets / 2)) / (c.packets - 1));  // spread out
  }
  // A frame that comes while a key frame leaves within the window goes right behind it.
  PacerConfig config;
  config.initial_bps = 1'000'000;
  config.headroom = 1.0;
  config.max_catch_up = base::Duration::zero();
  config.burst = PacerBurst{40ms, 4.0};
  Pacer pacer(config);
  const base::Instant t0 = testing::virtual_start();
  pacer.handle_event(t0, TargetBitrateChanged{1'000'000, true});
  for (std::uint16_t s = 0; s < 12; ++s) ASSERT_TRUE(pacer.handle_write({t0, {}, Payload(media(s, 0, 1238)), {}}).ok());
  std::vector<std::pair<std::uint16_t, base::Instant>> left;
  auto drain = [&] {
    while (auto m = pacer.poll_write()) left.emplace_back(as_rtp(*m)->header.sequence_number, m->now);
  };
  drain();
  bool added = false;
  while (auto due = pacer.poll_timeout()) {
    if (!added && *due >= t0 + 16ms) {
      ASSERT_TRUE(pacer.handle_write({t0 + 16ms, {}, Payload(media(100, 1, 1238)), {}}).ok());
      added = true;
      continue;
    }
    ASSERT_TRUE(pacer.handle_timeout(*due).ok());
    drain();
  }
  ASSERT_EQ(left.size(), 13u);
  EXPECT_EQ(left.back().first, 100);
  EXPECT_LE(left.back().second, t0 + 56ms);  // within the window of its own arrival
}

// A resend waits behind other resends only, not behind the backlog of a key frame: the receiver holds
// its frame (and the frames after it) until the resend arrives.
TEST(PacerInterceptor, ResendsPassTheBacklog) {
  PacerConfig config;
  config.initial_bps = 1'000'000;  // 1250 bytes: one packet per 10 ms
  Pacer pacer(config);
  const base::Instant t0 = testing::virtual_start();
  const Attributes resend{Attribute{kRetransmissionAttribute, 1.0}};
  for (std::uint16_t s = 0; s < 20; ++s) ASSERT_TRUE(pacer.handle_write(Message{t0, {}, Payload(media(s, 0, 1238)), {}}).ok());
  ASSERT_TRUE(pacer.handle_write(Message{t0 + 1ms, {}, Payload(media(900, 0, 1238)), resend}).ok());
  ASSERT_TRUE(pacer.handle_write(Message{t0 + 2ms, {}, Payload(media(901, 0, 1238)), resend}).ok());
  std::vector<std::uint16_t> order;
  for (base::Instant t = t0; order.size() < 5; t += 10ms) {
    ASSERT_TRUE(pacer.handle_timeout(t).ok());
    while (auto m = pacer.poll_write()) order.push_back(as_rtp(*m)->header.sequence_number);
  }
  EXPECT_EQ(order, (std::vector<std::uint16_t>{0, 900, 901, 1, 2}));
}

// A timer that fires late loses no sending time while packets wait; after silence a burst is still
// spread out from the moment it arrives.
TEST(PacerInterceptor, LateTimersKeepTheRateAndSilenceGivesNoCredit) {
  struct Case {
    const char* name;
    std::chrono::microseconds timer_grid;
  } cases[] = {{"exact timer", 0us}, {"15.6 ms timer", 15'625us}, {"50 ms timer", 50'000us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacerConfig config;
    config.initial_bps = 1'000'000;  // 1250-byte packets: one per 10 ms, 100 per second
    Pacer pacer(config);
    const base::Instant t0 = testing::virtual_start();
    // Two seconds of a steady backlog: 1000 packets queued at once.
    for (std::uint16_t s = 0; s < 1000; ++s) ASSERT_TRUE(pacer.handle_write({t0, {}, Payload(media(s, 0, 1238)), {}}).ok());
    std::size_t released = 0;
    base::Instant now = t0;
    auto drain = [&] {
      while (pacer.poll_write()) ++released;
    };
    drain();
    while (auto due = pacer.poll_timeout()) {
      if (*due > t0 + 2s) break;
      now = *due;
      if (c.timer_grid.count() > 0) {
        const auto grid = std::chrono::duration_cast<base::Duration>(c.timer_grid);
        now = base::Instant{((due->time_since_epoch() + grid - base::Duration{1}) / grid) * grid};
      }
      ASSERT_TRUE(pacer.handle_timeout(now).ok());
      drain();
    }
    // 2 s at 100 packets per second, whatever the timer's resolution (one grid step of slack).
    EXPECT_GE(released, 195u);
    EXPECT_LE(released, 201u);
  }
  // After a second of silence, ten packets at once: the first leaves, the rest are paced from there
  // with no more than the idle pacer's 5 ms of credit.
  PacerConfig config;
  config.initial_bps = 1'000'000;
  Pacer pacer(config);
  const base::Instant t0 = testing::virtual_start();
  ASSERT_TRUE(pacer.handle_write({t0, {}, Payload(media(0, 0, 1238)), {}}).ok());
  ASSERT_TRUE(pacer.poll_write());
  const base::Instant later = t0 + 1s;
  for (std::uint16_t s = 1; s <= 10; ++s) ASSERT_TRUE(pacer.handle_write({later, {}, Payload(media(s, 0, 1238)), {}}).ok());
  int at_once = 0;
  while (pacer.poll_write()) ++at_once;
  EXPECT_EQ(at_once, 1);
  EXPECT_EQ(pacer.poll_timeout(), later + 5ms);
}

}  // namespace
}  // namespace rtc::interceptor
