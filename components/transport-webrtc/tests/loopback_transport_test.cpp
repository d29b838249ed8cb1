// Two transports in one process over loopback UDP: negotiation, the five channels both ways, video
// with frame ids, link statistics, ICE restart and close.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "h264_rtp.hpp"
#include "video_framing.hpp"
#include "protocol/wire_codec.hpp"
#include "transport_pair.hpp"

namespace transport {
namespace {

using node::ChannelKind;
using node::TransportEvent;
using testing::TransportPair;

base::Bytes wire(const protocol::ControlMessage& message) { return protocol::encode_wire(message).value(); }

protocol::ControlMessage chat(std::uint64_t id, std::string body) {
  return protocol::ControlMessage::Chat{protocol::ChatMessage{id, id, protocol::ChatSender::User, std::move(body)}};
}

std::vector<TransportEvent::Message> messages(const std::vector<TransportEvent>& events) {
  return TransportPair::of<TransportEvent::Message>(events);
}

struct Connected : ::testing::Test {
  void SetUp() override {
    pair.negotiate();
    ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); })) << "the channels did not open";
  }
  TransportPair pair;
};

TEST_F(Connected, ChannelsOpenOnceAndStatesReachConnected) {
  // Chat opens on its own, outside the four that make ChannelsReady.
  const auto chat_open = [](const std::vector<TransportEvent>& events) {
    const auto opened = TransportPair::of<TransportEvent::ChannelOpen>(events);
    return std::find(opened.begin(), opened.end(), TransportEvent::ChannelOpen{ChannelKind::Chat}) != opened.end();
  };
  ASSERT_TRUE(pair.wait_until([&] { return chat_open(pair.controller_events) && chat_open(pair.host_events); }));
  for (const auto* events : {&pair.controller_events, &pair.host_events}) {
    EXPECT_EQ(TransportPair::of<TransportEvent::ChannelsReady>(*events).size(), 1u);
    EXPECT_TRUE(TransportPair::of<TransportEvent::Error>(*events).empty());
    const auto states = TransportPair::of<TransportEvent::StateChanged>(*events);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().state, node::TransportState::Connected);
    // Every queued channel and chat opened.
    const auto opened = TransportPair::of<TransportEvent::ChannelOpen>(*events);
    for (std::uint8_t kind = 0; kind < 5; ++kind) {
      EXPECT_NE(std::find(opened.begin(), opened.end(), TransportEvent::ChannelOpen{static_cast<ChannelKind>(kind)}),
                opened.end())
          << int(kind);
    }
  }
  EXPECT_EQ(TransportPair::of<TransportEvent::VideoTrackReady>(pair.host_events).size(), 1u);
  EXPECT_EQ(TransportPair::of<TransportEvent::VideoTrackReady>(pair.host_events)[0].sdp, pair.answer);
  EXPECT_FALSE(TransportPair::of<TransportEvent::LocalCandidate>(pair.controller_events).empty());
  for (const auto& c : TransportPair::of<TransportEvent::LocalCandidate>(pair.controller_events)) {
    EXPECT_TRUE(c.candidate.starts_with("candidate:")) << c.candidate;
    EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;  // loopback only
  }
  EXPECT_EQ(testing::threads_named("ov-transport"), 4);
}

TEST_F(Connected, MessagesTravelBothWaysOnEveryChannel) {
  const ChannelKind kinds[] = {ChannelKind::Control, ChannelKind::InputFast, ChannelKind::InputReliable,
                               ChannelKind::Cursor, ChannelKind::Chat};
  for (int round = 0; round < 3; ++round) {
    for (const ChannelKind kind : kinds) {
      const auto body = std::to_string(static_cast<int>(kind)) + "/" + std::to_string(round);
      ASSERT_TRUE(pair.controller->send_on_channel(kind, wire(chat(round, "c" + body))).ok());
      ASSERT_TRUE(pair.host->send_on_channel(kind, wire(chat(round, "h" + body))).ok());
    }
  }
  ASSERT_TRUE(pair.wait_until([&] {
    return messages(pair.controller_events).size() == 15 && messages(pair.host_events).size() == 15;
  })) << messages(pair.controller_events).size() << " " << messages(pair.host_events).size();
  for (const auto& [events, from] : {std::pair{&pair.host_events, 'c'}, std::pair{&pair.controller_events, 'h'}}) {
    for (const ChannelKind kind : kinds) {
      std::vector<std::string> bodies;
      for (const auto& m : messages(*events)) {
        if (m.channel == kind) bodies.push_back(m.message.get_if<protocol::ControlMessage::Chat>()->message.body);
      }
      const auto k = std::to_string(static_cast<int>(kind));
      std::vector<std::string> expected;
      for (int round = 0; round < 3; ++round) expected.push_back(std::string(1, from) + k + "/" + std::to_string(round));
      // Ordered channels keep the order; unordered ones deliver all three on a loss-free loopback.
      if (kind == ChannelKind::InputFast || kind == ChannelKind::Cursor) std::sort(bodies.begin(), bodies.end());
      EXPECT_EQ(bodies, expected) << "kind " << k << " from " << from;
    }
  }
}

// A message handed over before its channel opens waits and goes once the channel opens: on the
// controller the channels exist from construction and hold what their writers sent until they open;
// on the host no channel exists until the peer announces it, and the messages wait in the queues.
// Nothing else is sent afterwards that could carry them along.
TEST(LoopbackTransport, MessagesSentBeforeTheChannelsOpenGoOutWhenTheyOpen) {
  TransportPair pair;
  const ChannelKind kinds[] = {ChannelKind::Control, ChannelKind::InputFast, ChannelKind::InputReliable,
                               ChannelKind::Cursor, ChannelKind::Chat};
  for (const ChannelKind kind : kinds) {
    const auto k = static_cast<std::uint64_t>(kind);
    ASSERT_TRUE(pair.controller->send_on_channel(kind, wire(chat(k, "early from the controller"))).ok());
    ASSERT_TRUE(pair.host->send_on_channel(kind, wire(chat(k, "early from the host"))).ok());
  }
  pair.negotiate();
  ASSERT_TRUE(pair.wait_until([&] {
    return messages(pair.host_events).size() == std::size(kinds) && messages(pair.controller_events).size() == std::size(kinds);
  })) << messages(pair.host_events).size() << " reached the host, " << messages(pair.controller_events).size()
      << " the controller";
  for (const auto& [events, body] : {std::pair{&pair.host_events, "early from the controller"},
                                     std::pair{&pair.controller_events, "early from the host"}}) {
    for (const auto& m : messages(*events)) {
      EXPECT_EQ(m.message, chat(static_cast<std::uint64_t>(m.channel), body));
    }
  }
}

TEST_F(Connected, ALargeMessageOnControlArrivesWhole) {
  const std::string big(60'000, 'x');
  ASSERT_TRUE(pair.controller->send_on_channel(ChannelKind::Control, wire(chat(1, big))).ok());
  ASSERT_TRUE(pair.wait_until([&] { return messages(pair.host_events).size() == 1; }));
  EXPECT_EQ(messages(pair.host_events)[0].message, chat(1, big));
}

base::Bytes access_unit(std::uint8_t first_type, std::size_t size, std::uint8_t fill) {
  base::Bytes au{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};  // SPS, PPS
  if ((first_type & 0x1F) != kNalIdr) au.clear();
  au.insert(au.end(), {0, 0, 0, 1, first_type});
  for (std::size_t i = 0; i < size; ++i) au.push_back(static_cast<std::uint8_t>(fill + i % 7 + 1));
  return au;
}

TEST_F(Connected, VideoFramesArriveInOrderWithIdsAndKeyFrameMarks) {
  std::vector<node::ReceivedVideoFrame> received;
  std::vector<base::Bytes> sent;
  for (std::uint64_t id = 1; id <= 12; ++id) {
    const bool key = id % 5 == 1;
    sent.push_back(access_unit(key ? 0x65 : 0x41, key ? 40'000 : 3'000 + id, static_cast<std::uint8_t>(id)));
    ASSERT_TRUE(pair.host->send_video({sent.back(), 1000 + id, id * 16'666'667, key}).ok());
    // The receiver keeps the newest four frames: read as they come.
    ASSERT_TRUE(pair.wait_until([&] {
      while (auto f = pair.controller->poll_video()) received.push_back(std::move(*f));
      return received.size() == id;
    })) << "frame " << id;
  }
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].frame_id, 1001 + i);
    EXPECT_EQ(received[i].keyframe, i % 5 == 0);
    EXPECT_EQ(received[i].data, sent[i]);
    EXPECT_EQ(received[i].lost_packets, 0u);
    EXPECT_EQ(received[i].rtp_timestamp, rtp_timestamp_90khz((i + 1) * 16'666'667));
  }
  auto refused = pair.controller->send_video({sent[0], 1, 0, true});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "video track not established (host role only)");
}

// Video through 5 % loss each way on a 20 ms round trip: the receiver holds each frame with a hole
// until the packets it asked for again arrive, so the frames come out whole and in order (with a
// loss this rate, a frame of ten packets has a hole two times in five).
TEST(LoopbackTransport, VideoThroughLossArrivesWholeFromResends) {
  using namespace std::chrono_literals;
  netsim::LinkConfig link;
  link.delay = 10ms;
  link.loss = 0.05;
  link.seed = 31;
  TransportConfig controller = TransportConfig::loopback(), host = TransportConfig::loopback();
  controller.emulated_link = link;
  link.seed = 32;
  host.emulated_link = link;
  TransportPair pair(controller, host);
  pair.negotiate();
  ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); }, 30s));
  constexpr std::uint64_t kFrames = 120;
  std::vector<base::Bytes> sent;
  std::vector<node::ReceivedVideoFrame> received;
  std::uint64_t lost_reported = 0;
  auto take = [&] {
    while (auto f = pair.controller->poll_video()) {
      lost_reported += f->lost_packets;
      if (!f->data.empty()) received.push_back(std::move(*f));
    }
  };
  for (std::uint64_t id = 1; id <= kFrames; ++id) {
    // The first slice of each picture starts at macroblock 0 (the byte after the NAL header).
    base::Bytes au = access_unit(id == 1 ? 0x65 : 0x41, 11'000, static_cast<std::uint8_t>(id));
    au[id == 1 ? 21 : 5] = 0x88;
    sent.push_back(au);
    ASSERT_TRUE(pair.host->send_video({std::move(au), id, id * 16'666'667, id == 1}).ok());
    pair.wait_until([&] {
      take();
      return false;
    }, 16ms);
  }
  pair.wait_until([&] {
    take();
    return !received.empty() && received.back().frame_id == kFrames;
  }, 5s);
  // Every frame that came out is whole, in order. A few are given up: those whose resends were lost
  // as well, and on a loaded machine those whose resend came after the receiver stopped waiting (at
  // load 20 on six cores about one in ten). Without repair two frames in five would be lost.
  EXPECT_GE(received.size(), kFrames * 4 / 5);
  std::uint64_t last = 0;
  for (const auto& f : received) {
    ASSERT_TRUE(f.frame_id);
    EXPECT_GT(*f.frame_id, last);
    last = *f.frame_id;
    EXPECT_EQ(f.data, sent[*f.frame_id - 1]) << "frame " << *f.frame_id;
  }
  EXPECT_LE(lost_reported, 30u);
}

// ChosenLosses: the rule of the host's link that loses five packets early in each key frame (the
// 10th, 20th, ... 50th of its large video packets) and every resend of one of them until 70 more of
// the frame's packets have left. The link keeps their order, so a resend that gets through comes
// over 64 packets behind the newest the receiver has.
class ChosenLosses {
 public:
  // next_frame(): the large packets from now on belong to a new key frame.
  void next_frame() {
    std::lock_guard lock(mutex_);
    frame_start_ = positions_.size();
  }
  bool drop(base::ByteView d) {
    const bool video = d.size() >= kLargePacket && (d[0] & 0xC0) == 0x80 && (d[1] & 0x7F) == kVideoPayloadType;
    if (!video) return false;
    std::lock_guard lock(mutex_);
    const auto seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);  // in the clear under SRTP
    const std::size_t at = positions_.try_emplace(seq, positions_.size() + 1).first->second;
    if (at <= frame_start_) return false;  // an earlier frame's
    const std::size_t position = at - frame_start_;
    if (position % 10 != 0 || position > 50 || positions_.size() >= at + kBehind) return false;
    ++dropped_;
    return true;
  }
  std::size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  static constexpr std::size_t kLargePacket = 1000;  // bytes; a small frame's packets are far smaller
  static constexpr std::uint8_t kVideoPayloadType = 102;
  static constexpr std::size_t kBehind = 70;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::size_t> positions_;  // by sequence number: its place among the large packets
  std::size_t frame_start_ = 0;                     // large packets before the current key frame
  std::size_t dropped_ = 0;
};

// A key frame of hundreds of packets whose early packets are lost and come again only after 70
// more of the frame's packets: SRTP takes each resend only because the receiver's replay window
// spans what the sender keeps for resending. With the default window of 64 every one of them is
// refused as too old, whenever it comes, and no key frame comes out whole. Small frames go at 60 a
// second before and after the key frame, as a host's stream does, so that the receiver knows where
// the stream is.
//
// Both ends run in this one process: on a loaded machine the whole process can stall longer than
// the receiver's repair wait while the key frame leaves (its packets cost both ends much work at
// once; stalls of half a second were seen at load 20), and the receiver gives the frame up, as it
// must after such a stall. A host answers that with a new key frame, and so does the test, a few
// times, each losing the same packets of its frame.
TEST(LoopbackTransport, AKeyFrameOfHundredsOfPacketsIsRepairedFromResendsFarBehind) {
  using namespace std::chrono_literals;
  auto losses = std::make_shared<ChosenLosses>();
  netsim::LinkConfig lossy;
  lossy.delay = 10ms;
  lossy.drop = [losses](base::ByteView d) { return losses->drop(d); };
  netsim::LinkConfig clean;
  clean.delay = 10ms;
  TransportConfig controller = TransportConfig::loopback(), host = TransportConfig::loopback();
  controller.emulated_link = clean;
  host.emulated_link = lossy;
  host.tuning = CongestionTuning{12'000'000, 300'000, 12'000'000};
  TransportPair pair(controller, host);
  pair.negotiate();
  ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); }));
  const base::Bytes key = [] {
    base::Bytes au = access_unit(0x65, 300'000, 7);
    au[21] = 0x88;  // the slice starts at macroblock 0
    return au;
  }();
  std::optional<std::uint64_t> key_id;
  std::optional<node::ReceivedVideoFrame> received;
  std::string instead;  // what came out in the place of the key frame last sent
  auto take = [&] {
    while (auto f = pair.controller->poll_video()) {
      if (!key_id || received || !instead.empty()) continue;
      // Frames come out in order. A loss notice, or a frame after the key frame, tells that the key
      // frame was given up, or its first packets (the key frame may still come out from its first
      // slice on, without the parameter sets before it).
      if (f->frame_id == key_id && f->lost_packets == 0) {
        received = std::move(*f);
      } else if (f->data.empty() || f->lost_packets > 0 || f->frame_id >= key_id) {
        instead = "frame " + (f->frame_id ? std::to_string(*f->frame_id) : std::string("without id")) + " of " +
                  std::to_string(f->data.size()) + " bytes after " + std::to_string(f->lost_packets) + " lost";
      }
    }
    return received.has_value() || !instead.empty();
  };
  std::uint64_t id = 0;
  auto send_small = [&] {
    ++id;
    base::Bytes au = access_unit(id == 1 ? 0x65 : 0x41, 100, static_cast<std::uint8_t>(id));
    au[id == 1 ? 21 : 5] = 0x88;
    ASSERT_TRUE(pair.host->send_video({std::move(au), id, id * 16'666'667, id == 1}).ok());
  };
  // stream_until() sends a small frame every 16 ms until `until` (with `decided`, or until the key
  // frame came out or was given up).
  auto stream_until = [&](base::Instant until, bool decided) {
    while (base::monotonic_now() < until && !(take() && decided)) {
      send_small();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - base::monotonic_now());
      pair.wait_until(take, std::clamp<std::chrono::milliseconds>(left, 0ms, 16ms));
    }
  };
  base::DiagCapture diag;  // the receiver's stages log each packet they refuse
  // Read as a session reads them now and then, the link's statistics give the receiver the path's
  // round trip, the least its repair wait allows for a resend.
  ASSERT_TRUE(pair.controller->stats().ok());
  stream_until(base::monotonic_now() + 300ms, false);
  std::vector<std::string> given_up;
  for (int attempt = 0; attempt < 5 && !received; ++attempt) {
    if (!instead.empty()) {
      // The link settles before the next key frame, as it does between a host's key frames.
      given_up.push_back(instead);
      instead.clear();
      key_id.reset();
      stream_until(base::monotonic_now() + 1s, false);
    }
    losses->next_frame();
    key_id = ++id;
    ASSERT_TRUE(pair.host->send_video({key, id, id * 16'666'667, true}).ok());
    stream_until(base::monotonic_now() + 10s, true);
  }
  if (!instead.empty()) given_up.push_back(instead);
  EXPECT_GE(losses->dropped(), 5u);
  const auto lines = diag.lines();
  const auto too_old = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("older than the replay window") != std::string::npos;
  });
  EXPECT_EQ(too_old, 0) << "resends refused as too old";
  std::string attempts;
  for (const auto& g : given_up) attempts += "\n  given up: " + g;
  ASSERT_TRUE(received) << "no key frame came out whole" << attempts;
  EXPECT_EQ(received->data, key);
}

// The waker tells a resting caller that something arrived, once for a frame and again for an event;
// a transport whose waker is removed keeps working.
TEST_F(Connected, TheWakerRunsForEachReceivedFrameAndEvent) {
  std::atomic<int> wakes{0};
  pair.controller->set_waker([&] { ++wakes; });
  ASSERT_TRUE(pair.host->send_video({access_unit(0x65, 5'000, 1), 1, 16'666'667, true}).ok());
  std::optional<node::ReceivedVideoFrame> frame;
  ASSERT_TRUE(pair.wait_until([&] { return (frame = pair.controller->poll_video()).has_value(); }));
  ASSERT_TRUE(pair.wait_until([&] { return wakes.load() >= 1; }));
  const int after_frame = wakes.load();
  ASSERT_TRUE(pair.host->send_on_channel(ChannelKind::Control, wire(chat(4, "wake"))).ok());
  ASSERT_TRUE(pair.wait_until([&] { return messages(pair.controller_events).size() == 1; }));
  ASSERT_TRUE(pair.wait_until([&] { return wakes.load() > after_frame; }));
  pair.controller->set_waker(nullptr);
  ASSERT_TRUE(pair.host->send_on_channel(ChannelKind::Control, wire(chat(5, "quiet"))).ok());
  ASSERT_TRUE(pair.wait_until([&] { return messages(pair.controller_events).size() == 2; }));
}

TEST_F(Connected, LinkStatisticsOnBothSidesAndTheHostsEstimate) {
  // Video from the host gives the controller's feedback something to report on.
  std::uint64_t id = 0;
  std::optional<node::TransportStats> host_stats;
  ASSERT_TRUE(pair.wait_until(
      [&] {
        pair.host->send_video({access_unit(0x41, 8000, 3), ++id, id * 16'666'667, false}).ignore_error();
        while (pair.controller->poll_video()) {
        }
        auto stats = pair.host->stats();
        if (!stats.ok()) return false;
        host_stats = *stats;
        return host_stats->available_bandwidth_bps.has_value() && host_stats->bytes_sent.value_or(0) > 0;
      },
      std::chrono::seconds(10)));
  EXPECT_GT(*host_stats->available_bandwidth_bps, 0u);
  ASSERT_TRUE(host_stats->rtt_ms);
  EXPECT_GE(*host_stats->rtt_ms, 0.0);
  EXPECT_NE(host_stats->local_candidate.find("127.0.0.1:"), std::string::npos) << host_stats->local_candidate;
  EXPECT_TRUE(host_stats->local_candidate.ends_with(" host")) << host_stats->local_candidate;
  EXPECT_FALSE(host_stats->relay_in_use);
  EXPECT_GT(host_stats->counters.rtp_packets_sent, 0u);
  // What waits in the host's pacer, and the rate the estimate gives it; the controller paces nothing.
  const auto backlog = pair.host->send_backlog();
  ASSERT_TRUE(backlog);
  EXPECT_GT(backlog->pacing_bps, 0.0);
  EXPECT_FALSE(pair.controller->send_backlog());

  // The host's figures can be ready before the controller has taken in the first packets.
  base::Result<node::TransportStats> controller_stats = base::state_error("no stats yet");
  ASSERT_TRUE(pair.wait_until(
      [&] {
        while (pair.controller->poll_video()) {
        }
        controller_stats = pair.controller->stats();
        return controller_stats.ok() && controller_stats->bytes_received.value_or(0) > 0 &&
               controller_stats->counters.rtp_packets_received > 0;
      },
      std::chrono::seconds(10)));
  EXPECT_FALSE(controller_stats->available_bandwidth_bps);
  EXPECT_FALSE(controller_stats->congestion);
  EXPECT_GT(controller_stats->counters.rtp_packets_received, 0u);
  auto again = pair.controller->stats();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->recv_bitrate_kbps);  // the second call has a previous sample
}

// ice_ufrags() lists a description's a=ice-ufrag values, one per section.
std::vector<std::string> ice_ufrags(const std::string& sdp) {
  std::vector<std::string> out;
  for (auto at = sdp.find("a=ice-ufrag:"); at != std::string::npos; at = sdp.find("a=ice-ufrag:", at + 1)) {
    const auto start = at + std::string_view("a=ice-ufrag:").size();
    out.push_back(sdp.substr(start, sdp.find("\r\n", start) - start));
  }
  return out;
}

// The restart renews the credentials of both sides: the controller's offer carries new ones, and the
// host, seeing them change, renews its own in the answer.
TEST_F(Connected, IceRestartAndRenegotiationKeepTheChannels) {
  const auto offered_before = ice_ufrags(pair.offer);
  const auto answered_before = ice_ufrags(pair.answer);
  ASSERT_FALSE(offered_before.empty());
  ASSERT_FALSE(answered_before.empty());
  ASSERT_TRUE(pair.controller->restart_ice().ok());
  pair.negotiate();
  const auto offered_after = ice_ufrags(pair.offer);
  const auto answered_after = ice_ufrags(pair.answer);
  ASSERT_EQ(offered_after.size(), offered_before.size());
  ASSERT_EQ(answered_after.size(), answered_before.size());
  for (std::size_t i = 0; i < offered_after.size(); ++i) EXPECT_NE(offered_after[i], offered_before[i]) << "offer " << i;
  for (std::size_t i = 0; i < answered_after.size(); ++i) EXPECT_NE(answered_after[i], answered_before[i]) << "answer " << i;
  ASSERT_TRUE(pair.controller->send_on_channel(ChannelKind::Control, wire(chat(9, "after restart"))).ok());
  ASSERT_TRUE(pair.wait_until([&] { return messages(pair.host_events).size() == 1; }));
  EXPECT_EQ(messages(pair.host_events)[0].message, chat(9, "after restart"));
  EXPECT_EQ(TransportPair::of<TransportEvent::VideoTrackReady>(pair.host_events).size(), 2u);
}

TEST(LoopbackTransport, CloseIsPromptAndLeavesNoThreads) {
  {
    TransportPair pair;
    pair.negotiate();
    ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); }));
    const auto started = std::chrono::steady_clock::now();
    pair.controller->close();
    pair.controller->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    auto offer = pair.controller->compose_offer();
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(offer.error().message, "compose_offer failed: compose_offer: transport is closing");
    // The host sees the channels close or the connection go, and keeps answering.
    ASSERT_TRUE(pair.wait_until([&] {
      for (const auto& s : TransportPair::of<TransportEvent::StateChanged>(pair.host_events)) {
        if (s.state == node::TransportState::Disconnected || s.state == node::TransportState::Failed ||
            s.state == node::TransportState::Closed) {
          return true;
        }
      }
      return false;
    }, std::chrono::seconds(30)));
  }
  EXPECT_EQ(testing::threads_left_named("ov-transport"), 0);
}

TEST(LoopbackTransport, DroppedWhileChannelsStillOpenLeavesNothingRunning) {
  for (int i = 0; i < 4; ++i) {
    {
      TransportPair pair;
      pair.negotiate();
      ASSERT_TRUE(pair.wait_until([&] { return pair.both_ready(); }));
      // Released at once: chat may still be opening, video and statistics timers are armed.
    }
    EXPECT_EQ(testing::threads_left_named("ov-transport"), 0);
  }
}

// Both ends send through an emulated link with 10 % loss and a 20 ms round trip. The four channels
// (two of them unordered without retransmissions) open in every attempt, whichever set-up packet the
// link loses.
TEST(LoopbackTransport, EveryChannelOpensThroughTenPercentLoss) {
  using namespace std::chrono_literals;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    netsim::LinkConfig link;
    link.delay = 10ms;
    link.loss = 0.10;
    link.seed = seed;
    TransportConfig controller = TransportConfig::loopback(), host = TransportConfig::loopback();
    controller.emulated_link = link;
    link.seed += 1000;
    host.emulated_link = link;
    TransportPair pair(controller, host);
    pair.negotiate();
    EXPECT_TRUE(pair.wait_until([&] { return pair.both_ready(); }, 30s));
  }
  EXPECT_EQ(testing::threads_left_named("ov-transport"), 0);
}

TEST(LoopbackTransport, ConstructionChecksComeFirst) {
  TransportConfig config = TransportConfig::loopback();
  config.ice_server_urls = {"turn:127.0.0.1:3478"};
  auto built = WebRtcTransport::create(TransportRole::Host, config);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "TURN server configured (turn:127.0.0.1:3478): relay is forbidden in MVP (invariant 4)");
  config = TransportConfig::loopback();
  config.bind_address = "192.0.2.1";  // not an address of this machine
  built = WebRtcTransport::create(TransportRole::Host, config);
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().message.starts_with("peer connection build failed: udp bind 192.0.2.1: ")) << built.error().message;
  EXPECT_EQ(testing::threads_left_named("ov-transport"), 0);
}

}  // namespace
}  // namespace transport

