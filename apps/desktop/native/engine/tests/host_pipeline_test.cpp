// The host pipeline over the fake platform: capture pacing and recovery, monitor switches, the
// encoder's key frames, numbering and reuse.
#include "host_pipeline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <thread>

#include "pipeline_test_support.hpp"

namespace engine {
inline void PrintTo(const PictureSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace engine

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
using media::CaptureError;
using media::CaptureErrorKind;

std::uint64_t seq_of(const EncodedVideo& v) {
  std::uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq |= std::uint64_t{v.data[13 + i]} << (8 * i);
  return seq;
}

struct HostPipelineTest : ::testing::Test, PipelineRig {
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::unique_ptr<HostPipeline> pipeline;

  void start(StreamParams params = {}, std::string monitor = "primary") {
    pipeline = spawn_capture_threads(HostPipelineInputs{
        .platform = platform,
        .device = device,
        .pools = pools,
        .params = params,
        .monitor_id = std::move(monitor),
        .make_sink = sinks(),
        .session = session,
        .clock = clock,
        .sleep = [this](std::chrono::milliseconds d, std::stop_token) {
          std::lock_guard lock(sleeps_mutex);
          sleeps.push_back(d);
        }});
  }
  // take(): the next `n` access units, drained as the engine does.
  std::vector<EncodedVideo> take(std::size_t n) {
    std::vector<EncodedVideo> out;
    const auto deadline = base::monotonic_now() + 10s;
    while (out.size() < n && base::monotonic_now() < deadline) {
      if (auto v = pipeline->encode_to_send->pop_timeout(5ms)) out.push_back(std::move(*v));
    }
    return out;
  }
  void TearDown() override {
    if (pipeline) pipeline->stop_and_join();
  }
};

// The primary monitor comes first even when its id sorts last; the others follow by id.
TEST_F(HostPipelineTest, MonitorsListThePrimaryFirstThenTheRestById) {
  media->monitors = {{"HDMI-2", 1920, 0, 3840, 1080, false},
                     {"ZZ-PRIMARY", 0, 0, 1920, 1080, true},
                     {"DP-1", -1280, 0, 0, 1024, false}};
  const auto monitors = enumerate_monitors(*platform);
  std::vector<std::string> ids;
  for (const auto& m : monitors) ids.push_back(m.monitor_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ZZ-PRIMARY", "DP-1", "HDMI-2"}));
  EXPECT_TRUE(monitors[0].is_primary);
  EXPECT_EQ(monitors[1].width_px, 1280u);
  EXPECT_EQ(monitors[1].desktop_left, -1280);
  ASSERT_TRUE(find_primary_monitor(*platform));
  EXPECT_EQ(find_primary_monitor(*platform)->monitor_id, "ZZ-PRIMARY");
}

TEST_F(HostPipelineTest, FirstFrameIsAKeyFrameAndIdsStayContiguousWhenASlowEncoderSkipsImages) {
  media->encode_delay = 40ms;  // slower than the 60 fps capture: images are replaced before encoding
  start();
  const auto out = take(6);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(out[0].keyframe);
  bool skipped = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].frame_id, i);
    if (i > 0 && seq_of(out[i]) != seq_of(out[i - 1]) + 1) skipped = true;
    EXPECT_LE(out[i].capture_ns, out[i].encode_submit_ns);
    EXPECT_LE(out[i].encode_submit_ns, out[i].encode_done_ns);
  }
  EXPECT_TRUE(skipped) << "the capture numbers should show replaced images";
  EXPECT_EQ(pipeline->stats->forced_keyframes.load(), 1u);
}

// A still screen sends nothing; when the controller asks for a key frame meanwhile, the image encoded
// last goes again, once, as a key frame stamped now: the controller's picture that the request was
// for is brought up to date without waiting for the screen to change.
TEST_F(HostPipelineTest, AKeyFrameAskedForWhileTheScreenIsStillComesFromTheLastImage) {
  media->pointer_only = true;  // after the first image, only the pointer moves
  start();
  const auto first = take(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].keyframe);
  EXPECT_FALSE(pipeline->encode_to_send->pop_timeout(200ms)) << "a still screen sends nothing";
  pipeline->control->keyframe_flag.store(true);
  const auto again = take(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].keyframe);
  EXPECT_EQ(seq_of(again[0]), seq_of(first[0]));
  EXPECT_EQ(again[0].frame_id, 1u);
  EXPECT_GT(again[0].capture_ns, first[0].capture_ns);
  EXPECT_FALSE(pipeline->encode_to_send->pop_timeout(200ms)) << "one request, one key frame";
  EXPECT_EQ(pipeline->stats->keyframe_resends.load(), 1u);
  EXPECT_EQ(pipeline->stats->frames_captured.load(), 1u);
}

// The encoder is told what changed only for a frame that follows, image after image, the one it
// encoded before: not for the first, not across an image replaced in the queue, and not after a
// capture error, which may have cost an image whose changes nobody saw.
TEST_F(HostPipelineTest, TheEncoderHearsWhatChangedOnlyAgainstTheFrameEncodedBefore) {
  media->dirty = {{4, 2, 20, 10}};
  media->frame_errors = {std::nullopt, std::nullopt, std::nullopt,
                         CaptureError::of(CaptureErrorKind::ResourceLimit, "fake hiccup")};
  start();
  ASSERT_EQ(take(8).size(), 8u);
  std::lock_guard lock(media->mutex);
  const auto& encoded = media->encoded_changes;
  ASSERT_GE(encoded.size(), 8u);
  bool told = false;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto& [seq, changed] = encoded[i];
    SCOPED_TRACE(seq);
    if (seq == 0 || seq == 3) EXPECT_FALSE(changed);  // the first image, the one after the error
    if (!changed) continue;
    told = true;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(encoded[i - 1].first + 1, seq);
    EXPECT_EQ(*changed, (std::vector<media::PictureRect>{{4, 2, 20, 10}}));
  }
  EXPECT_TRUE(told);
}

// An engine turn that is held up (a busy machine) must not cost encoded frames: each lost one
// breaks the chain of references and costs a key frame. Here the engine reads nothing until six
// frames are encoded, however long that takes; the screen shows each image once the one before it
// is encoded, and nothing after the sixth.
TEST_F(HostPipelineTest, EncodedFramesWaitForAnEngineThatIsHeldUp) {
  media->images_left = 1;
  start();
  for (std::uint64_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_encoded.load() == n; })) << n;
    if (n < 6) locked([](FakeMedia& m) { m.images_left = 1; });
  }
  const auto out = take(6);
  ASSERT_EQ(out.size(), 6u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].frame_id, i);
  EXPECT_EQ(pipeline->encode_to_send->counters().replaced, 0u);
  EXPECT_EQ(pipeline->stats->forced_keyframes.load(), 1u);
}

// While the link is behind, captured frames are skipped before the encoder instead of queued behind
// it; the stream stays whole (contiguous ids, no key frame for it), and a key frame asked for
// meanwhile comes with the first frame encoded again.
TEST_F(HostPipelineTest, FramesAreSkippedBeforeTheEncoderWhileTheLinkIsBehind) {
  start();
  ASSERT_EQ(take(2).size(), 2u);
  pipeline->control->send_wait_us.store(std::chrono::microseconds(kSkipAboveSendWait).count() + 1);
  const auto skips = pipeline->stats->link_skips.load();
  ASSERT_TRUE(eventually([&] { return pipeline->stats->link_skips.load() >= skips + 5; }));
  const auto encoded = pipeline->stats->frames_encoded.load();
  ASSERT_TRUE(eventually([&] { return pipeline->stats->link_skips.load() >= skips + 10; }));
  EXPECT_LE(pipeline->stats->frames_encoded.load(), encoded + 1);  // one may have been on its way
  while (pipeline->encode_to_send->pop_timeout(0ms)) {
  }
  pipeline->control->send_wait_us.store(std::chrono::microseconds(kSkipAboveSendWait).count());  // at the bound: sent
  auto resumed = take(3);
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_FALSE(resumed[0].keyframe);
  EXPECT_EQ(resumed[1].frame_id, resumed[0].frame_id + 1);
  pipeline->control->send_wait_us.store(1'000'000);
  pipeline->control->keyframe_flag.store(true);
  ASSERT_TRUE(eventually([&] { return pipeline->stats->link_skips.load() >= skips + 15; }));
  while (pipeline->encode_to_send->pop_timeout(0ms)) {
  }
  EXPECT_TRUE(pipeline->control->keyframe_flag.load());  // still asked for
  pipeline->control->send_wait_us.store(0);
  resumed = take(1);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_TRUE(resumed[0].keyframe);
}

// Behind a key frame the bound is one frame interval: the next frame is encoded only once what is left
// of the key frame leaves within it; behind any other frame a wait below 50 ms sends on.
TEST_F(HostPipelineTest, BehindAKeyFrameTheNextFrameWaitsUntilTheKeyFrameHasAlmostLeft) {
  start();  // 60 fps: a frame interval of 16.7 ms
  ASSERT_EQ(take(2).size(), 2u);
  pipeline->control->send_wait_us.store(20'000);
  auto sent = take(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].keyframe);
  pipeline->control->keyframe_flag.store(true);
  std::optional<EncodedVideo> key;
  while (!key || !key->keyframe) {
    auto next = take(1);
    ASSERT_EQ(next.size(), 1u);
    key = std::move(next[0]);
  }
  const auto skips = pipeline->stats->link_skips.load();
  const auto encoded = pipeline->stats->frames_encoded.load();
  ASSERT_TRUE(eventually([&] { return pipeline->stats->link_skips.load() >= skips + 5; }));
  EXPECT_EQ(pipeline->stats->frames_encoded.load(), encoded);
  pipeline->control->send_wait_us.store(10'000);
  sent = take(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].frame_id, key->frame_id + 1);
  pipeline->control->send_wait_us.store(20'000);  // behind a delta frame again: sent
  EXPECT_EQ(take(2).size(), 2u);
}

TEST_F(HostPipelineTest, PointerOnlyFramesCarryTheCursorButNoNewImage) {
  start();
  ASSERT_EQ(take(1).size(), 1u);
  locked([](FakeMedia& m) { return m.pointer_only = true; });
  const auto repeats = pipeline->stats->repeat_frames.load();
  ASSERT_TRUE(eventually([&] { return pipeline->stats->repeat_frames.load() >= repeats + 3; }));
  const auto captured = pipeline->stats->frames_captured.load();
  ASSERT_TRUE(eventually([&] { return pipeline->stats->repeat_frames.load() >= repeats + 6; }));
  EXPECT_EQ(pipeline->stats->frames_captured.load(), captured);
  EXPECT_TRUE(pipeline->cursor_slot->take().has_value());
  EXPECT_GT(pipeline->stats->cursor_positions.load(), 0u);
}

TEST_F(HostPipelineTest, MonitorSwitchesSucceedOrKeepTheOldMonitorAndClearTheRequest) {
  media->monitors.push_back(PlatformMonitor{"FAKE-2", 64, 0, 128, 48, false});
  start();
  ASSERT_EQ(take(1).size(), 1u);
  pipeline->control->set_want_monitor("FAKE-2");
  ASSERT_TRUE(eventually([&] { return pipeline->stats->monitor_switches.load() == 1; }));
  EXPECT_EQ(pipeline->control->active_monitor(), "FAKE-2");
  ASSERT_TRUE(eventually([&] { return pipeline->stats->forced_keyframes.load() == 2; }));

  pipeline->control->set_want_monitor("NOPE");
  ASSERT_TRUE(eventually([&] { return pipeline->control->want_monitor() == "FAKE-2"; }));
  EXPECT_EQ(pipeline->stats->monitor_switches.load(), 1u);
  EXPECT_EQ(pipeline->control->active_monitor(), "FAKE-2");
  EXPECT_FALSE(pipeline->control->died.load());
}

TEST_F(HostPipelineTest, ConsecutiveCaptureFailuresUseTheBudgetAndTheNinthEndsThePipeline) {
  const CaptureError limit = CaptureError::of(CaptureErrorKind::ResourceLimit, "busy");
  const CaptureError denied = CaptureError::of(CaptureErrorKind::AccessDenied, "locked");
  struct Row {
    const char* name;
    std::vector<std::optional<CaptureError>> script;
    bool fatal;
  };
  std::vector<std::optional<CaptureError>> nine(9, limit);
  std::vector<std::optional<CaptureError>> with_denial(nine);
  with_denial.insert(with_denial.begin() + 4, denied);
  std::vector<std::optional<CaptureError>> reset(8, limit);
  reset.push_back(std::nullopt);  // a delivered frame
  reset.insert(reset.end(), 8, limit);
  const Row rows[] = {{"nine in a row", nine, true},
                      {"a denial neither uses nor resets the budget", with_denial, true},
                      {"a frame in between resets it", reset, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sleeps.clear();
    media->frame_errors.assign(r.script.begin(), r.script.end());
    start();
    if (r.fatal) {
      ASSERT_TRUE(eventually([&] { return pipeline->control->died.load(); }));
      EXPECT_EQ(pipeline->control->fatal_reason(),
                "capture errors exhausted budget: reinit failed 8 times (last: capture resources exhausted (retry later): busy); "
                "giving up after 25.5s");
    } else {
      ASSERT_TRUE(eventually([&] { return locked([](FakeMedia& m) { return m.frame_errors.empty(); }); }));
      ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_captured.load() >= 2; }));
      EXPECT_FALSE(pipeline->control->died.load());
    }
    pipeline->stop_and_join();
    pipeline.reset();
    std::vector<std::chrono::milliseconds> budget;
    for (auto d : sleeps) {
      if (d != 500ms) budget.push_back(d);
    }
    const std::vector<std::chrono::milliseconds> eight{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 12800ms};
    if (r.fatal) {
      EXPECT_EQ(budget, eight);
    } else {
      EXPECT_EQ(budget.size(), 16u);
    }
  }
}

TEST_F(HostPipelineTest, LostDevicesEndThePipelineWithTheirReason) {
  media->frame_errors.push_back(CaptureError::of(CaptureErrorKind::ConnectionLost, "gone"));
  start();
  ASSERT_TRUE(eventually([&] { return pipeline->control->died.load(); }));
  EXPECT_EQ(pipeline->control->fatal_reason(), "capture connection lost: gone");
  pipeline->stop_and_join();
  pipeline.reset();

  media->encode_errors.push_back(media::CodecError::device_lost("adapter reset"));
  start();
  ASSERT_TRUE(eventually([&] { return pipeline->control->died.load(); }));
  EXPECT_EQ(pipeline->control->fatal_reason(), "encoder device lost: adapter reset");
  pipeline->stop_and_join();
  pipeline.reset();
  EXPECT_TRUE(*pools->encoder.lock());  // the encoder went back to the pool all the same

  media->encoder_error = "no encoder";
  pools->encoder.lock()->reset();
  start();
  ASSERT_TRUE(eventually([&] { return pipeline->control->died.load(); }));
  EXPECT_EQ(pipeline->control->fatal_reason(), "encoder init failed: no encoder");
}

TEST_F(HostPipelineTest, PooledEncoderAndCapturerServeOnlyWhatThePipelineAsksFor) {
  struct Row {
    const char* name;
    media::EncoderConfig pooled;
    std::string pooled_monitor;
    std::size_t reconfigures;
    std::size_t opens;
  };
  const PictureSize screen{64, 48};  // FAKE-1 and FAKE-2
  const media::EncoderConfig balanced = encoder_config_for(StreamParams{}, screen);
  media::EncoderConfig low = encoder_config_for(StreamParams{30, 2000, 1280, 720, QualityPreset::Low}, screen);
  media->monitors.push_back(PlatformMonitor{"FAKE-2", 64, 0, 128, 48, false});
  const Row rows[] = {{"same settings, same monitor", balanced, "FAKE-1", 0, 0},
                      {"other quality, other monitor", low, "FAKE-2", 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    *pools->encoder.lock() = platform->create_encoder(device, r.pooled).value();
    *pools->capture.lock() = platform->open_capturer(device, r.pooled_monitor).value();
    media->reconfigures.clear();
    media->encoders_created.clear();
    media->opened.clear();
    start();  // balanced on "primary" (FAKE-1)
    ASSERT_EQ(take(1).size(), 1u);
    EXPECT_EQ(media->reconfigures.size(), r.reconfigures);
    EXPECT_TRUE(media->encoders_created.empty());
    EXPECT_EQ(media->opened.size(), r.opens);
    pipeline->stop_and_join();
    pipeline.reset();
    EXPECT_EQ((*pools->encoder.lock())->config(), balanced);
    EXPECT_EQ((*pools->capture.lock())->monitor_id(), "FAKE-1");
  }
}

TEST_F(HostPipelineTest, EncoderSettingsAreEvenAndSaturated) {
  const media::EncoderConfig c = encoder_config_for(StreamParams{25, 5'000'000, 1281, 721, QualityPreset::High}, {});
  EXPECT_EQ(c.width, 1280u);
  EXPECT_EQ(c.height, 720u);
  EXPECT_EQ(c.bitrate_bps, 4'294'967'295u);
  EXPECT_EQ(c.gop_size, 50u);  // a key frame every two seconds of frames
  // An odd screen is encoded a pixel smaller, never larger; a portrait screen fills the box's height.
  const media::EncoderConfig odd = encoder_config_for(StreamParams{}, {1365, 767});
  EXPECT_EQ((PictureSize{odd.width, odd.height}), (PictureSize{1364, 766}));
  const media::EncoderConfig portrait = encoder_config_for(StreamParams{}, {1080, 1920});
  EXPECT_EQ((PictureSize{portrait.width, portrait.height}), (PictureSize{608, 1080}));
}

// A preset's size is the largest box the picture may fill: the screen keeps its shape and is only
// ever made smaller, at the preset's frame rate and bitrate.
TEST_F(HostPipelineTest, ThePipelineEncodesTheScreenFittedIntoThePresetsSize) {
  struct Row {
    PlatformMonitor monitor;
    QualityPreset preset;
    PictureSize encoded;
  };
  const PlatformMonitor hd{"HD", 0, 0, 1920, 1080, true};
  const PlatformMonitor wide{"WXGA", 0, 0, 1280, 800, true};  // 16:10
  const PlatformMonitor uhd{"UHD", 0, 0, 3840, 2160, true};
  using P = QualityPreset;
  const Row rows[] = {
      {hd, P::Low, {1280, 720}},   {hd, P::Balanced, {1920, 1080}},  {hd, P::Auto, {1920, 1080}},
      {hd, P::High, {1920, 1080}},  // not 2560x1440
      {wide, P::Low, {1152, 720}},  {wide, P::Balanced, {1280, 800}}, {wide, P::Auto, {1280, 800}},
      {wide, P::High, {1280, 800}},
      {uhd, P::Low, {1280, 720}},   {uhd, P::Balanced, {1920, 1080}}, {uhd, P::Auto, {1920, 1080}},
      {uhd, P::High, {2560, 1440}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.monitor.id + " " + preset_name(r.preset));
    const QualityParams q = quality_params(r.preset);
    media->monitors = {r.monitor};
    media->encoders_created.clear();
    media->reconfigures.clear();
    pools->encoder.lock()->reset();
    pools->capture.lock()->reset();
    start(StreamParams{q.fps, q.bitrate_kbps, q.width_px, q.height_px, r.preset});
    ASSERT_EQ(take(1).size(), 1u);
    pipeline->stop_and_join();
    pipeline.reset();
    ASSERT_EQ(media->encoders_created.size(), 1u);
    const media::EncoderConfig& c = media->encoders_created[0];
    EXPECT_EQ((PictureSize{c.width, c.height}), r.encoded);
    EXPECT_EQ(c.fps, q.fps);
    EXPECT_EQ(c.bitrate_bps, q.bitrate_kbps * 1000);
    EXPECT_TRUE(media->reconfigures.empty()) << "the pictures came at the size the encoder was made for";
  }
}

// A switch to a monitor of another shape fits the encoder to it anew (and the first picture of the
// new monitor is a key frame); a switch back fits it back. What the encoder made is read from its
// own record, which loses nothing however late the test comes to read it.
TEST_F(HostPipelineTest, AMonitorOfAnotherShapeRefitsTheEncoder) {
  media->monitors = {{"HD", 0, 0, 1920, 1080, true}, {"WXGA", 1920, 0, 3200, 800, false}};
  const QualityParams high = quality_params(QualityPreset::High);
  start(StreamParams{high.fps, high.bitrate_kbps, high.width_px, high.height_px, QualityPreset::High});
  ASSERT_EQ(take(1).size(), 1u);
  std::size_t from = 0;  // the encoder's record before this is of the monitor before
  for (const auto& step : {std::pair{"WXGA", PictureSize{1280, 800}}, std::pair{"HD", PictureSize{1920, 1080}}}) {
    SCOPED_TRACE(step.first);
    const PictureSize size = step.second;
    pipeline->control->set_want_monitor(step.first);
    std::optional<FakeMedia::Encoded> first;  // the first frame encoded at the new monitor's size
    ASSERT_TRUE(eventually([&] {
      return locked([&](FakeMedia& m) {
        for (; from < m.encoded.size() && !first; ++from) {
          if (PictureSize{m.encoded[from].width, m.encoded[from].height} == size) first = m.encoded[from];
        }
        return first.has_value();
      });
    }));
    EXPECT_TRUE(first->key);
  }
  EXPECT_EQ(pipeline->stats->encoder_rebuilds.load(), 2u);
  EXPECT_EQ(*pipeline->encoder_description->lock(), "FakeEncoder (software, 1920x1080@60fps, 12000000 bps)");
}

}  // namespace
}  // namespace engine::testing
