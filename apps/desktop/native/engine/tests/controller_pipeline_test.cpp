// The controller pipeline over the fake platform: gap recovery, screenshots and the viewer's end.
#include "controller_pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "codec/color_convert.hpp"

#include "pipeline_test_support.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kNoId = 0xFFFFFFFFFFFFFFFFull;

struct Unit {
  std::optional<std::uint64_t> id;
  bool key = false;
  std::uint32_t lost = 0;
};

struct ControllerPipelineTest : ::testing::Test, PipelineRig {
  std::shared_ptr<EngineRecords> records = std::make_shared<EngineRecords>("c", QualityPreset::Balanced, false);
  std::unique_ptr<ControllerPipeline> pipeline;
  std::uint64_t pushed = 0;

  void start() {
    pipeline = spawn_decode_thread(ControllerPipelineInputs{.platform = platform,
                                                            .device = device,
                                                            .pools = pools,
                                                            .make_sink = sinks(),
                                                            .session = session,
                                                            .clock = clock,
                                                            .title = "viewer",
                                                            .records = records});
  }
  void push(const Unit& u, std::uint32_t w = 64, std::uint32_t h = 48) {
    (void)pipeline->recv_to_decode->push(ReceivedVideo{u.id, fake_access_unit(u.key, w, h, u.id.value_or(0)), 0,
                                                       u.lost, clock->now_ns(), u.key, ++pushed});
  }
  void TearDown() override {
    if (pipeline) pipeline->stop_and_join();
  }
};

TEST_F(ControllerPipelineTest, GapsInTheNumberingFlushAndSkipToTheNextKeyFrame) {
  struct Row {
    const char* name;
    std::vector<Unit> units;
    std::vector<std::uint64_t> decoded;
    std::uint64_t gaps, skipped, without_id, after_loss;
    bool wants_key;
    // The picture shown last is behind the host's screen; not judged where it depends on whether the
    // present thread showed the last picture before the pipeline stopped.
    std::optional<bool> behind = false;
  };
  const Row rows[] = {
      {"the first frame is never a gap", {{42}}, {42}, 0, 0, 0, 0, false},
      {"5, 6, 8 skips to the key frame", {{5, true}, {6}, {8}, {9}, {10, true}}, {5, 6, 10}, 1, 2, 0, 0, true,
       std::nullopt},
      {"5, 6, 8 leaves the picture behind until a key frame", {{5, true}, {6}, {8}, {9}}, {5, 6}, 1, 2, 0, 0, true,
       true},
      {"frames without a number decode normally", {{1, true}, {std::nullopt}, {2}}, {1, kNoId, 2}, 0, 0, 1, 0, false},
      {"a host that restarts its numbering with a key frame loses nothing", {{7, true}, {8}, {0, true}}, {7, 8, 0}, 1, 0, 0,
       0, false},
      {"a gap that ends at a key frame decodes it", {{5, true}, {6}, {9, true}, {10}}, {5, 6, 9, 10}, 1, 0, 0, 0, false},
      {"frames after lost packets are counted", {{3, true, 0}, {4, false, 2}}, {3, 4}, 0, 0, 0, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    media->decoded_ids.clear();
    start();
    for (const Unit& u : r.units) push(u);
    // Closing with frames still queued: they are all decoded before the thread ends.
    pipeline->stop_and_join();
    EXPECT_EQ(media->decoded_ids, r.decoded);
    EXPECT_EQ(pipeline->stats->frame_id_gaps.load(), r.gaps);
    EXPECT_EQ(pipeline->stats->frames_skipped.load(), r.skipped);
    EXPECT_EQ(pipeline->stats->frames_without_id.load(), r.without_id);
    EXPECT_EQ(pipeline->stats->frames_after_loss.load(), r.after_loss);
    EXPECT_EQ(pipeline->decoder_lost_at->load() != 0, r.wants_key);
    if (r.behind) EXPECT_EQ(pipeline->liveness->lock()->behind_since_ns().has_value(), *r.behind);
    pipeline.reset();
  }
  // One decoder served every session; each later one flushed it first.
  EXPECT_EQ(media->decoders_created, 1);
}

// With no periodic key frames, a picture the decoder refused must ask for one, or the frames that
// refer to it would be wrong until the next request for another reason.
TEST_F(ControllerPipelineTest, ADecodingErrorFlushesAndAsksForAKeyFrame) {
  media->decode_errors.push_back(media::CodecError::processing("corrupt slice"));
  start();
  push({1, true});  // refused: the error comes first
  push({2});
  push({3, true});
  pipeline->stop_and_join();
  EXPECT_EQ(media->decoded_ids, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(pipeline->stats->decode_errors.load(), 1u);
  EXPECT_EQ(pipeline->stats->frames_skipped.load(), 1u);
  EXPECT_EQ(pipeline->decoder_lost_at->load(), 1u);  // at the refused key frame, the first unit
}

TEST_F(ControllerPipelineTest, TheFramesQueuedBehindASlowKeyFrameAreAllDecoded) {
  // Half a second of frames arrives at once behind a key frame that takes 100 ms to decode.
  media->key_decode_delay = 100ms;
  start();
  push({0, true});
  for (std::uint64_t id = 1; id < 30; ++id) push({id});
  pipeline->stop_and_join();
  EXPECT_EQ(pipeline->stats->frame_id_gaps.load(), 0u);
  EXPECT_EQ(pipeline->stats->frames_decoded.load(), 30u);
  EXPECT_EQ(pipeline->recv_to_decode->counters().replaced, 0u);
}

// After a quality change a decoder is readied for the host's next stream beside the running one:
// that stream, from its first key frame on, is decoded by the readied decoder; the running stream's
// frames, its own key frames too, by the old one. A readied decoder that fits no stream that comes
// stays unused, and none is made for a stream of the size being decoded.
TEST_F(ControllerPipelineTest, ADecoderReadiedForTheNextStreamDecodesItFromItsFirstKeyFrame) {
  struct Frame {
    Unit unit;
    std::uint32_t width;
  };
  enum By { Old, Readied };
  struct Row {
    const char* name;
    std::uint32_t readied_width;  // the stream readied for is this wide and 1440 high (64: 64x48)
    bool prepare_fails;
    std::vector<Frame> frames;  // after the 64x48 key frame 1, decoded before the request
    std::vector<std::pair<By, std::uint32_t>> decoded;
    std::size_t prepared;
  };
  const Row rows[] = {
      {"the next stream from its first key frame",
       2560, false, {{{2}, 64}, {{3, true}, 64}, {{0, true}, 2560}, {{1}, 2560}},
       {{Old, 64}, {Old, 64}, {Old, 64}, {Readied, 2560}, {Readied, 2560}}, 1},
      {"a stream of another size", 2560, false, {{{0, true}, 1920}, {{1}, 1920}}, {{Old, 64}, {Old, 1920}, {Old, 1920}}, 1},
      {"a stream of the size being decoded", 64, false, {{{0, true}, 64}}, {{Old, 64}, {Old, 64}}, 0},
      {"a decoder that cannot be readied", 2560, true, {{{0, true}, 2560}}, {{Old, 64}, {Old, 2560}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    media->decoded_by.clear();
    media->decoders_prepared.clear();
    if (r.prepare_fails) media->prepare_error = media::CodecError::format_negotiation("no encoder");
    start();
    push({1, true});
    ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_decoded.load() == 1; }));
    media::EncoderConfig config;
    config.width = r.readied_width;
    config.height = r.readied_width == 64 ? 48 : 1440;
    pipeline->prepare_decoder(config);
    if (r.prepared != 0) {
      ASSERT_TRUE(eventually([&] { return pipeline->stats->decoders_prepared.load() == 1; }));
    }
    for (const Frame& f : r.frames) push(f.unit, f.width, f.width == 64 ? 48 : 1440);
    // Stopping takes up a request still waiting: it is readied or found needless before the end.
    pipeline->stop_and_join();
    const int old = media->decoded_by.empty() ? 0 : media->decoded_by[0].first;
    std::vector<std::pair<By, std::uint32_t>> decoded;
    for (const auto& [number, width] : media->decoded_by) decoded.emplace_back(number == old ? Old : Readied, width);
    EXPECT_EQ(decoded, r.decoded);
    EXPECT_EQ(media->decoders_prepared.size(), r.prepared);
    EXPECT_EQ(pipeline->stats->decoders_prepared.load(), r.prepared);
    for (const auto& [number, readied] : media->decoders_prepared) EXPECT_EQ(readied, config);
    media->prepare_error.reset();
    pipeline.reset();
  }
}

// The host's new stream may come before the decoder for it is ready: its key frame waits for the
// readying to end rather than being decoded cold on the old decoder beside it.
TEST_F(ControllerPipelineTest, AKeyFrameThatComesWhileADecoderIsReadiedWaitsForIt) {
  start();
  push({1, true});
  ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_decoded.load() == 1; }));
  media->preparing_held = true;
  media::EncoderConfig config;
  config.width = 2560;
  config.height = 1440;
  pipeline->prepare_decoder(config);
  ASSERT_TRUE(eventually([&] { return locked([](FakeMedia& m) { return m.prepares_started == 1; }); }));
  push({0, true}, 2560, 1440);
  push({1}, 2560, 1440);
  EXPECT_FALSE(eventually([&] { return pipeline->stats->frames_decoded.load() > 1; }, 300ms))
      << "decoded before the decoder readied for it";
  media->preparing_held = false;
  pipeline->stop_and_join();
  ASSERT_EQ(media->decoded_by.size(), 3u);
  EXPECT_NE(media->decoded_by[1].first, media->decoded_by[0].first);
  EXPECT_EQ(media->decoded_by[1].second, 2560u);
  EXPECT_EQ(pipeline->stats->prepared_decoders_used.load(), 1u);
}

TEST_F(ControllerPipelineTest, AScreenshotRequestIsServedByTheNextDecodedPicture) {
  start();
  std::optional<Screenshot> shot;
  std::thread waiter([&] { shot = records->screenshots.wait(30s); });
  ASSERT_TRUE(eventually([&] { return records->screenshots.requested(); }));
  push({1, true}, 1920, 1080);
  waiter.join();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width_px, 1600u);
  EXPECT_EQ(shot->height_px, 900u);
  EXPECT_EQ(shot->frame_width_px, 1920u);
  EXPECT_EQ(shot->frame_height_px, 1080u);
  ASSERT_GT(shot->jpeg.size(), 100u);
  EXPECT_EQ(shot->jpeg[0], 0xFF);
  EXPECT_EQ(shot->jpeg[1], 0xD8);
}

// No new picture comes from a still screen: a request that waited for one is served from the last
// picture decoded, unless that picture is behind the host's screen; then the next picture serves it.
TEST_F(ControllerPipelineTest, AScreenshotRequestWithoutANewPictureIsServedByTheLastOneUnlessItIsBehind) {
  start();
  push({1, true}, 1920, 1080);
  ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_presented.load() == 1; }));
  {
    const std::optional<Screenshot> shot = records->screenshots.wait(30s);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->frame_width_px, 1920u);
  }
  pipeline->liveness->lock()->on_behind(pushed, clock->now_ns());
  std::optional<Screenshot> shot;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    shot = records->screenshots.wait(30s);
    done = true;
  });
  EXPECT_FALSE(eventually([&] { return done.load(); }, 600ms)) << "served from a picture that is behind";
  push({2, true}, 1280, 720);
  waiter.join();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->frame_width_px, 1280u);
}

// A screenshot asked for right after an agent's click waits for the picture the click brings, even
// when it comes later than "decode" looks again: only a screen that stays still for 200 ms on the
// engine's clock is shot from the picture decoded last (here the engine's clock is the test's).
TEST_F(ControllerPipelineTest, AScreenshotJustAfterAClickWaitsForThePictureTheClickBrings) {
  auto now_ns = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000);
  clock = std::make_shared<const node::MetricsClock>([now_ns] { return now_ns->load(); });
  start();
  push({1, true}, 1920, 1080);  // the screen before the click
  ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_presented.load() == 1; }));
  std::optional<Screenshot> shot;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    shot = records->screenshots.wait(30s);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return records->screenshots.requested(); }));
  EXPECT_FALSE(eventually([&] { return done.load(); }, 300ms)) << "shot before the click's picture came";
  now_ns->fetch_add(150'000'000);
  EXPECT_FALSE(eventually([&] { return done.load(); }, 100ms)) << "shot 150 ms after the request";
  push({2, true}, 1280, 720);  // the click's picture
  waiter.join();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->frame_width_px, 1280u);
  // The screen stays still now: once the engine's clock moves on, the picture decoded last serves
  // the next request.
  shot.reset();
  done = false;
  std::thread still([&] {
    shot = records->screenshots.wait(30s);
    done = true;
  });
  EXPECT_TRUE(eventually([&] {
    now_ns->fetch_add(10'000'000);
    return done.load();
  }));
  still.join();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->frame_width_px, 1280u);
}

// A loss the transport reports after waiting for resends puts the picture behind from the frame
// that came before it, not from the report.
TEST_F(ControllerPipelineTest, AReportedLossPutsThePictureBehindFromTheFrameBeforeIt) {
  constexpr std::uint64_t ms = 1'000'000;
  start();
  const auto now = [] { return base::Instant{} + 2s; };
  node::ReceivedVideoFrame frame;
  frame.frame_id = 1;
  frame.keyframe = true;
  frame.data = fake_access_unit(true, 64, 48, 1);
  take_received(*pipeline, std::move(frame), 1000 * ms, now);
  node::ReceivedVideoFrame notice;
  notice.lost_packets = 2;
  take_received(*pipeline, std::move(notice), 1300 * ms, now);
  EXPECT_EQ(pipeline->liveness->lock()->behind_since_ns(), 1000 * ms);
}

TEST_F(ControllerPipelineTest, PresentedFramesAreTimedAndAClosedWindowIsReported) {
  start();
  ASSERT_TRUE(eventually([&] { return pipeline->viewer_hwnd->load() != 0; }));
  push({std::nullopt, true});
  ASSERT_TRUE(eventually([&] { return log->timings().size() == 1; }));
  EXPECT_EQ(pipeline->stats->frames_presented.load(), 1u);
  const auto timings = log->timings();
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].frame_id, kNoId);
  EXPECT_EQ(timings[0].origin, node::MetricsOrigin::Controller);
  EXPECT_TRUE(timings[0].recv_ns && timings[0].decode_done_ns && timings[0].present_ns);
  EXPECT_FALSE(timings[0].capture_ns);

  locked([](FakeMedia& m) { return m.close_window = true; });
  ASSERT_TRUE(eventually([&] { return pipeline->stats->viewer_closed.load(); }));
  ASSERT_TRUE(eventually([&] { return locked([](FakeMedia& m) { return m.viewers_open == 0; }); }));
}

// The age of the shown picture comes from the RTP timestamp the frame carried through decoding: a
// picture captured 3 s before the one shown first, arriving just after it (it waited 3 s longer on
// the way), is shown about 3 s old.
TEST_F(ControllerPipelineTest, APictureThatWaitedOnTheWayIsShownAsOldAsItIs) {
  start();
  ASSERT_TRUE(eventually([&] { return pipeline->viewer_hwnd->load() != 0; }));
  EXPECT_EQ(pipeline->stats->picture_age_ms.load(), ControllerStats::kNoPictureAge);
  const auto unit = [&](std::uint64_t id, bool key, std::uint32_t capture_ms) {
    (void)pipeline->recv_to_decode->push(ReceivedVideo{id, fake_access_unit(key, 64, 48, id), capture_ms * 90, 0,
                                                       clock->now_ns(), key, ++pushed});
  };
  unit(1, true, 5000);
  ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_presented.load() == 1; }));
  EXPECT_LT(pipeline->stats->picture_age_ms.load(), 1000u);
  unit(2, false, 2000);
  ASSERT_TRUE(eventually([&] { return pipeline->stats->frames_presented.load() == 2; }));
  EXPECT_GE(pipeline->stats->picture_age_ms.load(), 3000u);
  EXPECT_LT(pipeline->stats->picture_age_ms.load(), 4000u);
}

TEST_F(ControllerPipelineTest, AViewerThatCannotBeCreatedIsReportedClosed) {
  media->window_error = "no display";
  start();
  ASSERT_TRUE(eventually([&] { return pipeline->stats->viewer_closed.load(); }));
  EXPECT_EQ(pipeline->viewer_hwnd->load(), 0u);
}

// A screenshot keeps the colours of the picture the host sent: the host's BGRA goes through the video
// path's NV12 and comes back within rounding, saturated colours and the ends of the scale included
// (an NV12 read as full range would lift the blacks and dull the rest by about a seventh).
// A reported loss says the picture fell behind when the frame before it came, or at most the
// transport's wait for resends before the report, whichever is later.
TEST(BehindSinceLoss, IsTheLastArrivalOrTheTransportsWaitBeforeTheReport) {
  constexpr std::uint64_t ms = 1'000'000;
  EXPECT_EQ(behind_since_loss_ns(2000 * ms, 1900 * ms), 1900 * ms) << "frames were streaming";
  EXPECT_EQ(behind_since_loss_ns(2000 * ms, 100 * ms), 1500 * ms) << "the screen was still before the loss";
  EXPECT_EQ(behind_since_loss_ns(300 * ms, 0), 0u) << "near the start";
  EXPECT_EQ(behind_since_loss_ns(2000 * ms, 2100 * ms), 2000 * ms) << "never after the report";
}

TEST(ScreenshotPicture, Nv12ComesBackInTheColoursTheHostSent) {
  struct Colour {
    std::uint8_t r, g, b;
  };
  const Colour colours[] = {{0xf4, 0xb1, 0x83}, {0xc5, 0x5a, 0x11}, {0x54, 0x82, 0x35}, {0x1f, 0x4e, 0x79},
                            {0x00, 0x00, 0x00}, {0xff, 0xff, 0xff}, {0xff, 0x00, 0x00}, {0x00, 0x00, 0xff}};
  for (const std::uint32_t w : {8u, 7u}) {  // an odd width keeps the last column's colour too
    for (const Colour& c : colours) {
      const std::uint32_t h = 4;
      std::vector<std::uint8_t> bgra;
      for (std::uint32_t i = 0; i < w * h; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0xff});
      const std::uint32_t uv_pitch = w + (w & 1u);
      std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{uv_pitch} * (h / 2));
      media::bgra_to_nv12_bt709(bgra.data(), w * 4, w, h, y.data(), w, uv.data(), uv_pitch);
      media::CpuFrame frame;
      frame.width = w;
      frame.height = h;
      frame.format = media::PixelFormat::Nv12;
      frame.data = y;
      for (std::uint32_t row = 0; row < h / 2; ++row) {
        frame.data.insert(frame.data.end(), uv.begin() + row * uv_pitch, uv.begin() + row * uv_pitch + w);
      }

      const node::CpuPicture picture = screenshot_picture(frame);
      ASSERT_EQ(picture.format, node::ScreenshotPixelFormat::Bgra8);
      const base::Bytes rgb = node::bgra_to_rgb(picture.view());
      ASSERT_EQ(rgb.size(), std::size_t{w} * h * 3);
      for (std::size_t px = 0; px < std::size_t{w} * h; ++px) {
        const int got[] = {rgb[px * 3], rgb[px * 3 + 1], rgb[px * 3 + 2]};
        const int want[] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) {
          ASSERT_LE(std::abs(got[k] - want[k]), 3)
              << "width " << w << ", pixel " << px << ", channel " << k << ": " << got[k] << " for " << want[k];
        }
      }
    }
  }
}

}  // namespace
}  // namespace engine::testing
