// Key-frame recovery on the controller: what the transport could not repair flushes the decoder and
// asks the host for a key frame at once; requests stay rate-limited; the decoder's own requests too.
// First the rules on a virtual clock, then two engines whose link loses frames as the transport
// reports them.
#include "keyframe_recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "two_engines.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
using node::MachineRole;

// One event of a recovery script: a frame the engine polls (or the decoder losing its place) at `at`
// milliseconds; `request`/`flush` say what must follow.
struct Event {
  std::uint32_t at;
  char kind;  // 'f' whole frame, 'k' key frame, 'l' frame after lost packets, 'n' loss notice,
              // 'i' frame without an id, 'd' the decoder lost its place, 't' a turn with no frame
  bool flush;
  bool request;
  std::uint32_t copies = 1;  // of the request, when one is due
};

node::ReceivedVideoFrame frame_of(char kind) {
  node::ReceivedVideoFrame f;
  f.frame_id = 7;
  f.data = {0, 0, 0, 1, 0x41};
  if (kind == 'k') f.keyframe = true;
  if (kind == 'l') f.lost_packets = 3;
  if (kind == 'n') {
    f.data.clear();
    f.frame_id.reset();
    f.lost_packets = 2;
  }
  if (kind == 'i') f.frame_id.reset();
  return f;
}

TEST(KeyframeRecovery, LossFlushesAndAsksAtOnceAndRequestsStayLimited) {
  struct Case {
    const char* name;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"whole frames ask for nothing", {{0, 'f', false, false}, {16, 'f', false, false}, {33, 'k', false, false}}},
      {"lost packets, a loss notice or a missing id each ask at once",
       {{0, 'l', true, true}, {1000, 'k', false, false}, {1500, 'n', true, true}, {2500, 'k', false, false},
        {3000, 'i', true, true}}},
      {"a second loss within 250 ms waits for the interval",
       {{0, 'l', true, true}, {5, 'k', false, false}, {100, 'l', true, false}, {249, 't', false, false},
        {250, 't', false, true}}},
      {"losses before the requested key frame arrives need no second request",
       {{0, 'l', true, true}, {16, 'l', true, false}, {300, 't', false, false}, {320, 'k', false, false},
        {2000, 't', false, false}}},
      {"a key frame that never comes is asked for again once overdue (2 x 500 ms at first)",
       {{0, 'l', true, true}, {300, 'l', true, false}, {999, 't', false, false}, {1000, 't', false, true},
        {1500, 't', false, false}}},
      {"the overdue time follows what key frames took (never below 500 ms)",
       {{0, 'l', true, true}, {10, 'k', false, false}, {300, 'l', true, true}, {310, 'k', false, false},
        {1000, 'l', true, true}, {1100, 'l', true, false}, {1499, 't', false, false}, {1500, 't', false, true}}},
      {"after a silence of the link a loss asks at once, though the key frame asked for before never came",
       {{0, 'l', true, true}, {100, 'l', true, false}, {550, 'n', true, true}, {700, 'l', true, false}}},
      {"a request that went into the silence makes the next one go as three copies, once",
       {{0, 'f', false, false}, {100, 'n', true, true}, {3100, 'n', true, true, 3}, {3400, 'l', true, false},
        {4200, 'l', true, true}}},
      {"the decoder losing its place asks too, within the same limits",
       {{0, 'd', false, true}, {100, 'd', false, false}, {250, 't', false, false}, {260, 'k', false, false},
        {300, 'd', false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyframeRecovery recovery;
    const base::Instant t0 = base::Instant{} + 100s;
    for (const Event& e : c.events) {
      SCOPED_TRACE(e.at);
      const base::Instant now = t0 + std::chrono::milliseconds(e.at);
      bool flush = false;
      if (e.kind == 'd') {
        recovery.on_decoder_lost();
      } else if (e.kind != 't') {
        flush = recovery.on_frame(now, frame_of(e.kind));
      }
      EXPECT_EQ(flush, e.flush);
      EXPECT_EQ(recovery.poll_request(now), e.request);
      if (e.request) EXPECT_EQ(recovery.request_copies(), e.copies);
    }
  }
}

// ---- two engines whose link loses what the transport could not repair

struct Recovery : TwoEngines {
  std::size_t requests() {
    std::size_t n = 0;
    for (const auto& [channel, message] : net->sent_by(MachineRole::Controller)) {
      n += channel == node::ChannelKind::Control && message.get_if<protocol::ControlMessage::KeyframeRequest>();
    }
    return n;
  }
  int flushes() {
    std::lock_guard lock(ctl->media().mutex);
    return ctl->media().decoder_flushes;
  }
  std::size_t decoded() {
    std::lock_guard lock(ctl->media().mutex);
    return ctl->media().decoded_ids.size();
  }
  void streaming() {
    make();
    connected();
    ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 5; }));
  }
  // request_times(): runs for `how_long` of the engines' clock, noting when each request went out
  // (the copies of one request, sent together after a silence, once). The engines send during their
  // turns, and the clock moves only between rounds of turns: a request seen now went out at the time
  // of the previous look, however long that round took on a loaded machine.
  std::vector<base::Instant> request_times(std::chrono::milliseconds how_long) {
    std::vector<base::Instant> at;
    std::size_t seen = requests();
    const base::Instant end = clock.now() + how_long;
    base::Instant last_look = clock.now();
    media_until([&] {
      const std::size_t n = requests();
      EXPECT_LE(n - seen, kStuckRequestCopies) << "messages of one request";
      if (n > seen) at.push_back(last_look);
      seen = n;
      last_look = clock.now();
      return clock.now() >= end;
    });
    return at;
  }
};

base::Duration shortest_gap(const std::vector<base::Instant>& at) {
  base::Duration gap = base::Duration::max();
  for (std::size_t i = 1; i < at.size(); ++i) gap = std::min(gap, at[i] - at[i - 1]);
  return gap;
}

// Each kind of loss the transport reports, once: the decoder is flushed before the next frame (the
// pictures after the loss refer to one it never got), one key frame is asked for at once, the host
// sends it and the pictures come back; nothing more is asked for.
TEST_F(Recovery, AnUnrepairedLossFlushesTheDecoderAndAsksForOneKeyFrameAtOnce) {
  streaming();
  struct Case {
    const char* name;
    std::function<std::vector<node::ReceivedVideoFrame>(node::ReceivedVideoFrame)> impair;
  };
  const Case cases[] = {
      {"packets lost before a frame",
       [](node::ReceivedVideoFrame f) {
         f.lost_packets = 4;
         return std::vector{std::move(f)};
       }},
      {"a frame without an id",
       [](node::ReceivedVideoFrame f) {
         f.frame_id.reset();
         return std::vector{std::move(f)};
       }},
      {"a loss notice",
       [](node::ReceivedVideoFrame f) {
         node::ReceivedVideoFrame notice;
         notice.lost_packets = 2;
         return std::vector{std::move(notice), std::move(f)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wait(300ms);  // past the interval of the last request
    const std::size_t requests_before = requests();
    const int flushes_before = flushes();
    const std::uint64_t keys_before = host->status().counters.keyframes;
    std::optional<base::Instant> impaired_at;
    std::optional<base::Instant> key_at;  // when the first key frame after the loss reached the controller
    auto impair = c.impair;
    net->set_video_filter([&, impair, once = true](node::ReceivedVideoFrame f) mutable {
      if (f.keyframe && impaired_at && !key_at) key_at = clock.now();
      if (!once || f.keyframe) return std::vector{std::move(f)};
      once = false;
      impaired_at = clock.now();
      return impair(std::move(f));
    });
    std::vector<base::Instant> asked;  // when each request went out, as the test sees them
    std::size_t seen = requests_before;
    const auto note = [&] {
      for (std::size_t n = requests(); seen < n; ++seen) asked.push_back(clock.now());
    };
    ASSERT_TRUE(media_until([&] { return note(), !asked.empty(); }));
    // At once, not after the 250 ms interval; a loaded machine delays the engine's next turn (104 ms
    // seen at load 13).
    EXPECT_LT(asked[0] - *impaired_at, 200ms);
    // Flushed before the frame after the loss was decoded: the next picture decoded is the key frame.
    ASSERT_TRUE(media_until([&] { return note(), flushes() > flushes_before; }));
    ASSERT_TRUE(media_until([&] { return note(), key_at && host->status().counters.keyframes > keys_before; }));
    const std::size_t decoded_after_key = decoded();
    ASSERT_TRUE(media_until([&] { return note(), decoded() >= decoded_after_key + 5; }));
    // One request. A loaded machine may delay the key frame past its overdue time (500 ms at first),
    // and then it is rightly asked for again, but never sooner.
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_GE(asked[i] - asked[i - 1], 450ms) << "request " << i;  // seen up to a few turns late
    }
    net->set_video_filter(nullptr);
  }
}

// The decoder trails the engine: on a loaded machine it may refuse the damaged frame only after the
// key frame asked for has reached the engine. That key frame repairs it, so nothing more is asked for.
TEST_F(Recovery, ALossTheDecoderFindsAfterTheKeyFrameAsksForNothingMore) {
  streaming();
  wait(300ms);
  const std::size_t requests_before = requests();
  const std::uint64_t keys_before = host->status().counters.keyframes;
  bool impaired = false;
  bool key_passed = false;
  std::optional<std::uint64_t> key_id;  // the first key frame after the damaged one
  FakeMedia& media = ctl->media();
  net->set_video_filter([&, once = true](node::ReceivedVideoFrame f) mutable {
    if (f.keyframe) {
      if (impaired && !key_passed) key_id = f.frame_id;
      key_passed = key_passed || impaired;
      return std::vector{std::move(f)};
    }
    if (!once) return std::vector{std::move(f)};
    once = false;
    impaired = true;
    f.lost_packets = 4;
    std::lock_guard lock(media.mutex);
    media.decode_errors.push_back(media::CodecError::processing("damaged slice"));
    media.decoding_held = true;  // the decoder waits before the damaged frame
    return std::vector{std::move(f)};
  });
  struct Release {
    FakeMedia& media;
    ~Release() { media.decoding_held = false; }
  } release{media};
  std::vector<base::Instant> asked;  // when each request went out, as the test sees them
  std::size_t seen = requests_before;
  const auto note = [&] {
    for (std::size_t n = requests(); seen < n; ++seen) asked.push_back(clock.now());
  };
  ASSERT_TRUE(media_until([&] { return note(), requests() > requests_before; }));
  ASSERT_TRUE(media_until([&] { return note(), key_passed && host->status().counters.keyframes > keys_before; }));
  // Once the engine has handed the key frame on, the decoder goes on. The hold stays short: the frames
  // behind it wait in a queue that would drop the oldest, the key frame among them, if it filled.
  wait(30ms);
  media.decoding_held = false;
  const std::size_t decoded_before = decoded();
  ASSERT_TRUE(media_until([&] { return note(), decoded() >= decoded_before + 5; }));
  // Past the request interval, when a request for the decoder's late report would have gone.
  const base::Instant until = clock.now() + 300ms;
  media_until([&] { return note(), clock.now() >= until; });
  {
    // A machine loaded enough to stretch the hold past the queue's room drops the key frame from it,
    // and the gap that leaves is rightly asked for: there is nothing to judge then.
    std::lock_guard lock(media.mutex);
    if (std::find(media.decoded_ids.begin(), media.decoded_ids.end(), key_id) == media.decoded_ids.end()) {
      GTEST_SKIP() << "the key frame was dropped from the held decoder's queue";
    }
  }
  // One request. A loaded machine may delay the key frame past its overdue time (500 ms at first),
  // and then it is rightly asked for again, but never sooner: the decoder's late report asks for
  // nothing, where it would have asked 250 ms after the first.
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], 450ms) << "request " << i;  // seen up to a few turns late
  }
  net->set_video_filter(nullptr);
}

// Losses that go on: while each requested key frame arrives, requests are 250 ms apart at least;
// while the key frames are lost too, a request waits until the last one is overdue.
TEST_F(Recovery, RequestsAreRateLimitedWhileLossGoesOn) {
  streaming();
  struct Case {
    const char* name;
    bool key_frames_lost;
    base::Duration shortest;
    std::size_t at_least;
  };
  const Case cases[] = {{"the key frames arrive", false, 250ms, 4}, {"the key frames are lost too", true, 500ms, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net->set_video_filter([lost_keys = c.key_frames_lost](node::ReceivedVideoFrame f) {
      if (f.keyframe) return lost_keys ? std::vector<node::ReceivedVideoFrame>{} : std::vector{std::move(f)};
      f.lost_packets = 1;
      return std::vector{std::move(f)};
    });
    const auto at = request_times(2500ms);
    net->set_video_filter(nullptr);
    EXPECT_GE(at.size(), c.at_least);
    EXPECT_GE(shortest_gap(at), c.shortest);
    wait(2s);  // the stream comes back before the next case
  }
}

// The decoder's own requests (frames that never reached it leave gaps in the numbering) go through
// the same limit.
TEST_F(Recovery, TheDecodersRequestsAreLimitedToo) {
  streaming();
  int n = 0;
  net->set_video_filter([&n](node::ReceivedVideoFrame f) {
    if (!f.keyframe && ++n % 3 == 0) return std::vector<node::ReceivedVideoFrame>{};  // left out, as if never sent
    return std::vector{std::move(f)};
  });
  const int flushes_before = flushes();
  const auto at = request_times(2500ms);
  net->set_video_filter(nullptr);
  EXPECT_GE(at.size(), 4u);
  EXPECT_GE(shortest_gap(at), 250ms);
  EXPECT_GT(flushes(), flushes_before);
}

}  // namespace
}  // namespace engine::testing
