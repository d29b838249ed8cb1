// The software encoder and decoder end to end: quality, key frames, live bitrate changes and rebuilds.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "codec/annexb.hpp"
#include "codec/color_convert.hpp"
#include "codec/h264_decoder.hpp"
#include "codec/h264_encoder.hpp"
#include "codec/video_converter.hpp"
#include "encoder_impl.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

class EncoderTest : public ::testing::Test {
 protected:
  FrameDevice device = *create_device();
  EncoderConfig config{.width = 320, .height = 240, .fps = 30, .bitrate_bps = 1'500'000, .gop_size = 1000};

  EncodedFrame encode(H264Encoder& e, int t, bool force = false) {
    auto out = encoder_encode_frame(e, {{std::uint64_t(t), 0}, testing::pattern(device, 320, 240, t)}, force);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    return out.ok() ? std::move(out).value() : EncodedFrame{};
  }
};

TEST_F(EncoderTest, EncodesDecodableFramesOfGoodQuality) {
  auto encoder = create_h264_encoder(device, config);
  ASSERT_TRUE(encoder.ok()) << encoder.error().to_string();
  EXPECT_EQ(encoder_describe(*encoder), "OpenH264 Encoder (software, 320x240@30fps, 1500000 bps CBR, GOP 1000)");
  auto decoder = *create_h264_decoder(device);
  double worst = 99;
  for (int t = 0; t < 120; ++t) {
    EncodedFrame frame = encode(*encoder, t);
    EXPECT_EQ(frame.tag.a, std::uint64_t(t));
    EXPECT_EQ(frame.key_frame, t == 0) << t;
    EXPECT_EQ(annexb_has_idr(frame.bytes), frame.key_frame);
    auto decoded = decoder_decode(decoder, frame.bytes, frame.tag.a, 0);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded->visible_width, 320u);
    if (t % 10 == 9) {
      // Compare the decoded luma with the source converted by the same matrix.
      auto src = testing::pattern(device, 320, 240, t);
      auto reference = *FrameSurface::create(device, 320, 240, PixelFormat::Nv12);
      auto conv = *VideoConverter::create(device, 320, 240, 320, 240);
      ASSERT_TRUE(video_processor_convert(conv, src, reference).ok());
      auto a = *frame_surface_read_back(device, reference);
      auto b = *frame_surface_read_back(device, decoded->surface);
      worst = std::min(worst, testing::luma_psnr(a.data.data(), b.data.data(), 320 * 240));
    }
  }
  EXPECT_GT(worst, 32.0);
  EXPECT_EQ(decoder_describe(decoder), "OpenH264 Decoder (software, 320x240, CPU)");
}

TEST_F(EncoderTest, ForcedAndPendingKeyFrames) {
  auto encoder = *create_h264_encoder(device, config);
  encode(encoder, 0);
  EXPECT_FALSE(encode(encoder, 1).key_frame);
  EXPECT_TRUE(encode(encoder, 2, /*force=*/true).key_frame);
  EXPECT_FALSE(encode(encoder, 3).key_frame);
  // A live change leaves a key frame pending for the next frame.
  auto outcome = encoder_reconfigure(encoder, {.bitrate_bps = 800'000});
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(std::holds_alternative<ReconfigureLive>(*outcome));
  EXPECT_TRUE(encoder.key_frame_pending());
  EXPECT_TRUE(encode(encoder, 4).key_frame);
  EXPECT_FALSE(encoder.key_frame_pending());
  EXPECT_EQ(encoder.config().bitrate_bps, 800'000u);
  // A frame the caller forces while a key frame is pending leaves it pending: the next one is a key
  // frame too.
  ASSERT_TRUE(encoder_reconfigure(encoder, {.bitrate_bps = 700'000}).ok());
  EXPECT_TRUE(encode(encoder, 5, /*force=*/true).key_frame);
  EXPECT_TRUE(encoder.key_frame_pending());
  EXPECT_TRUE(encode(encoder, 6).key_frame);
  EXPECT_FALSE(encoder.key_frame_pending());
  EXPECT_FALSE(encode(encoder, 7).key_frame);
}

// The key-frame interval is a count of frames: a picture that went wrong unnoticed mends itself at
// the next key frame, so the interval must hold exactly, from creation and after a live change.
TEST_F(EncoderTest, AKeyFrameComesExactlyEveryIntervalOfFrames) {
  struct Case {
    std::uint32_t created_gop;
    std::optional<std::uint32_t> live_gop;  // changed after the first key frame
  } cases[] = {{5, std::nullopt}, {12, std::nullopt}, {1000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created_gop);
    EncoderConfig with_gop = config;
    with_gop.gop_size = c.created_gop;
    auto encoder = *create_h264_encoder(device, with_gop);
    std::uint32_t gop = c.created_gop;
    int first = 0;
    if (c.live_gop) {
      EXPECT_TRUE(encode(encoder, 0).key_frame);
      ASSERT_TRUE(encoder_reconfigure(encoder, {.gop_size = *c.live_gop}).ok());
      gop = *c.live_gop;
      first = 1;  // the change leaves a key frame pending: the count starts from it
    }
    std::vector<int> keys;
    for (int t = first; t < first + 3 * static_cast<int>(gop); ++t) {
      if (encode(encoder, t).key_frame) keys.push_back(t - first);
    }
    EXPECT_EQ(keys, (std::vector<int>{0, static_cast<int>(gop), 2 * static_cast<int>(gop)}));
  }
}

// Told where each picture differs from the one before, the encoder converts only that and puts out
// the same bytes as an encoder that converts every picture whole, also when some frames come
// without the changes.
TEST_F(EncoderTest, ConvertingOnlyTheChangesGivesTheSameStream) {
  auto told = *create_h264_encoder(device, config);
  auto whole = *create_h264_encoder(device, config);
  for (int t = 0; t < 40; ++t) {
    SCOPED_TRACE(t);
    EncoderFrame frame{{std::uint64_t(t), 0}, testing::pattern(device, 320, 240, t)};
    auto expected = encoder_encode_frame(whole, frame, false);
    // The square moves 3 pixels to the right each frame: it leaves and enters this rectangle.
    if (t > 0 && t % 10 != 5) frame.changed = std::vector<PictureRect>{{std::uint32_t(3 * (t - 1)), 30, std::uint32_t(3 * t + 40), 70}};
    auto got = encoder_encode_frame(told, frame, false);
    ASSERT_TRUE(got.ok() && expected.ok());
    EXPECT_EQ(got->bytes, expected->bytes);
  }
}

// Every frame takes the next sample time, one frame duration (here 1/30 s) after the one before,
// also a frame of another size than the last.
TEST_F(EncoderTest, EachFrameTakesTheNextSampleTime) {
  auto encoder = *create_h264_encoder(device, config);
  EXPECT_EQ(encoder.impl().next_timestamp_us, 0);
  for (int t = 0; t < 3; ++t) encode(encoder, t);
  EXPECT_EQ(encoder.impl().next_timestamp_us, 3 * 33'333);
  auto smaller = encoder_encode_frame(encoder, {{3, 0}, testing::pattern(device, 160, 120, 3)}, false);
  ASSERT_TRUE(smaller.ok()) << smaller.error().to_string();
  EXPECT_EQ(encoder.impl().next_timestamp_us, 4 * 33'333);
}

TEST_F(EncoderTest, LiveBitrateChangeMovesTheOutputRate) {
  auto encoder = *create_h264_encoder(device, {.width = 320, .height = 240, .fps = 30, .bitrate_bps = 2'000'000,
                                              .gop_size = 1000});
  auto bytes_over = [&](int from, int count) {
    std::size_t total = 0;
    for (int t = from; t < from + count; ++t) {
      auto out = encoder_encode_frame(encoder, {{std::uint64_t(t), 0}, testing::noise(device, 320, 240, t)}, false);
      EXPECT_TRUE(out.ok());
      if (out.ok()) total += out->bytes.size();
    }
    return total;
  };
  bytes_over(0, 10);  // past the first key frame
  const std::size_t high = bytes_over(10, 60);
  ASSERT_TRUE(encoder_reconfigure(encoder, {.bitrate_bps = 150'000}).ok());
  bytes_over(70, 10);  // the forced key frame and the rate controller settling
  const std::size_t low = bytes_over(80, 60);
  EXPECT_LT(low * 2, high) << "high " << high << " low " << low;
}

// Live bitrate changes above and below the creation rate are applied and move the output rate; a
// refused change leaves the encoder as it was.
TEST_F(EncoderTest, LiveBitrateChangesBothWaysMoveTheOutputRate) {
  auto encoder = *create_h264_encoder(device, {.width = 320, .height = 240, .fps = 30, .bitrate_bps = 600'000,
                                              .gop_size = 1000});
  int t = 0;
  // Bits per second over two seconds of noisy content, after a second for the rate controller to settle.
  auto rate = [&] {
    std::size_t total = 0;
    for (int i = 0; i < 90; ++i, ++t) {
      auto out = encoder_encode_frame(encoder, {{std::uint64_t(t), 0}, testing::noise(device, 320, 240, t)}, false);
      EXPECT_TRUE(out.ok());
      if (out.ok() && i >= 30) total += out->bytes.size();
    }
    return total * 8 / 2;
  };
  const std::size_t created = rate();
  struct Step {
    std::uint32_t bitrate_bps;
    double min_ratio, max_ratio;  // the output rate against the one at creation
  } steps[] = {{2'400'000, 2.0, 100}, {4'800'000, 4.0, 100}, {150'000, 0, 0.5}, {1'200'000, 1.4, 3.0}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bitrate_bps);
    auto outcome = encoder_reconfigure(encoder, {.bitrate_bps = step.bitrate_bps});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(std::holds_alternative<ReconfigureLive>(*outcome));
    EXPECT_EQ(encoder.config().bitrate_bps, step.bitrate_bps);
    EXPECT_NE(encoder_describe(encoder).find(", " + std::to_string(step.bitrate_bps) + " bps CBR"), std::string::npos);
    const double ratio = double(rate()) / double(created);
    EXPECT_GE(ratio, step.min_ratio) << "created at 600 kbit/s: " << created << " bit/s";
    EXPECT_LE(ratio, step.max_ratio) << "created at 600 kbit/s: " << created << " bit/s";
  }

  const std::size_t before = rate();
  const std::string described = encoder_describe(encoder);
  auto refused = encoder_reconfigure(encoder, {.bitrate_bps = 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, CodecErrorKind::Processing);
  EXPECT_EQ(refused.error().text.rfind("openh264 SetOption(", 0), 0u) << refused.error().text;
  EXPECT_EQ(encoder.config().bitrate_bps, 1'200'000u);
  EXPECT_EQ(encoder_describe(encoder), described);
  const double after = double(rate()) / double(before);
  EXPECT_GT(after, 0.7);
  EXPECT_LT(after, 1.4);
}

TEST_F(EncoderTest, SizeChangeRebuildsAndStillDecodes) {
  auto encoder = *create_h264_encoder(device, config);
  auto decoder = *create_h264_decoder(device);
  ASSERT_TRUE(decoder_decode(decoder, encode(encoder, 0).bytes, 0, 0).ok());
  auto outcome = encoder_reconfigure(encoder, {.bitrate_bps = 1'000'000, .width = 352, .height = 288});
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  ASSERT_TRUE(std::holds_alternative<ReconfigureRebuilt>(*outcome));
  EXPECT_EQ(std::get<ReconfigureRebuilt>(*outcome).reason, "width 320 -> 352 is a media-type change");
  EXPECT_EQ(encoder.config().bitrate_bps, 1'000'000u);
  // Frames keep arriving at the capture size; the converter scales them to the new encode size.
  EncodedFrame frame = encode(encoder, 1);
  EXPECT_TRUE(frame.key_frame);
  auto decoded = decoder_decode(decoder, frame.bytes, 1, 0);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->visible_width, 352u);
  EXPECT_EQ(decoded->visible_height, 288u);
  EXPECT_TRUE(std::holds_alternative<ReconfigureUnchanged>(*encoder_reconfigure(encoder, {.width = 352})));
}

// Flat saturated colours come back from conversion, encoding, decoding and the viewer's conversion
// as they went in: both directions use one matrix, and the decoder's inverse does not cut the blue
// or red gain short.
TEST_F(EncoderTest, SaturatedPatchesSurviveTheRoundTrip) {
  struct Colour {
    const char* name;
    std::uint8_t r, g, b;
  };
  const Colour colours[] = {
      {"red", 255, 0, 0},       {"green", 0, 255, 0},      {"blue", 0, 0, 255},       {"cyan", 0, 255, 255},
      {"magenta", 255, 0, 255}, {"yellow", 255, 255, 0},   {"white", 255, 255, 255},  {"black", 0, 0, 0},
      {"grey", 128, 128, 128},  {"orange", 255, 128, 0},   {"navy", 0, 0, 128},       {"maroon", 128, 0, 0},
      {"teal", 0, 128, 128},    {"violet", 128, 0, 255},   {"lime", 128, 255, 0},     {"sky", 0, 128, 255},
      {"pink", 255, 64, 160},   {"olive", 128, 128, 0},    {"dark blue", 0, 0, 64},   {"deep red", 192, 0, 0},
  };
  // 5 x 4 patches of 64 x 48 pixels, each a whole number of macroblocks.
  constexpr std::uint32_t kW = 320, kH = 192, kPatchW = 64, kPatchH = 48;
  CpuFrame picture{std::vector<std::uint8_t>(std::size_t(kW) * kH * 4), kW, kH, PixelFormat::Bgra8};
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const Colour& c = colours[(y / kPatchH) * (kW / kPatchW) + x / kPatchW];
      std::uint8_t* p = &picture.data[(std::size_t(y) * kW + x) * 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
  auto encoder = *create_h264_encoder(device, {.width = kW, .height = kH, .fps = 30, .bitrate_bps = 8'000'000,
                                              .gop_size = 1000});
  auto decoder = *create_h264_decoder(device);
  auto encoded = encoder_encode_frame(encoder, {{0, 0}, *upload_bgra(device, picture)}, false);
  ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
  auto decoded = decoder_decode(decoder, encoded->bytes, 0, 0);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  auto nv12 = *frame_surface_read_back(device, decoded->surface);
  std::vector<std::uint8_t> back(std::size_t(kW) * kH * 4);
  nv12_to_bgra_bt709(nv12.data.data(), kW, nv12.data.data() + std::size_t(kW) * kH, kW, kW, kH, back.data(), kW * 4);
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    const Colour& c = colours[i];
    SCOPED_TRACE(c.name);
    // The inner half of the patch, clear of the edges where neighbouring colours bleed in. Its mean
    // is the patch's colour; single pixels may be one chroma step off (about 2 in blue or red) where
    // the encoder rounded a block.
    const std::uint32_t left = std::uint32_t(i % (kW / kPatchW)) * kPatchW, top = std::uint32_t(i / (kW / kPatchW)) * kPatchH;
    const int want[3] = {c.b, c.g, c.r};
    double sum[3] = {0, 0, 0};
    int worst[3] = {0, 0, 0};
    int count = 0;
    for (std::uint32_t y = top + kPatchH / 4; y < top + kPatchH * 3 / 4; ++y) {
      for (std::uint32_t x = left + kPatchW / 4; x < left + kPatchW * 3 / 4; ++x, ++count) {
        const std::uint8_t* p = &back[(std::size_t(y) * kW + x) * 4];
        for (int k = 0; k < 3; ++k) {
          sum[k] += p[k];
          worst[k] = std::max(worst[k], std::abs(int(p[k]) - want[k]));
        }
      }
    }
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("channel " + std::to_string(k) + " (B, G, R)");
      EXPECT_NEAR(sum[k] / count, want[k], 2.0);
      EXPECT_LE(worst[k], 4);
    }
  }
}

// A configuration openh264 cannot open fails with the call that refused it.
TEST_F(EncoderTest, AnUnusableConfigurationNamesTheRefusal) {
  auto empty = create_h264_encoder(device, {.width = 0, .height = 240});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "codec format negotiation failed: encoder size 0x240 is empty");
  // Past the largest picture openh264 encodes.
  auto huge = create_h264_encoder(device, {.width = 8192, .height = 8192});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().to_string(), "codec format negotiation failed: openh264 InitializeExt: status 1 (cmInitParaError)");
}

// From 1080p up openh264 encodes a frame's slices on threads that all encoders share, and a thread
// finishes its part of a frame after that frame's EncodeFrame has returned. An encoder released right
// after its last frame, here while another one keeps encoding on a thread of its own, is destroyed
// only once nothing of it runs any more (ThreadSanitizer sees a shared thread that still touches it).
TEST_F(EncoderTest, AThreadedEncoderReleasedRightAfterItsLastFrameLeavesNothingRunning) {
  const EncoderConfig hd{.width = 1920, .height = 1080, .fps = 60, .bitrate_bps = 6'000'000, .gop_size = 120};
  const FrameSurface picture = testing::pattern(device, 1920, 1080, 0);
  auto beside = create_h264_encoder(device, hd);
  ASSERT_TRUE(beside.ok()) << beside.error().to_string();
  std::atomic<int> beside_frames{0}, beside_errors{0};
  std::jthread streaming([&](std::stop_token stop) {
    for (std::uint64_t t = 0; !stop.stop_requested(); ++t) {
      auto out = encoder_encode_frame(*beside, {{t, 0}, picture}, false);
      (out.ok() ? beside_frames : beside_errors).fetch_add(1);
    }
  });
  for (std::uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto retired = create_h264_encoder(device, hd);
    ASSERT_TRUE(retired.ok()) << retired.error().to_string();
    for (std::uint64_t t = 0; t < 2; ++t) {
      auto out = encoder_encode_frame(*retired, {{t, 0}, picture}, false);
      ASSERT_TRUE(out.ok()) << out.error().to_string();
    }
  }  // each released here, on this thread, right after its last frame
  streaming.request_stop();
  streaming.join();
  EXPECT_GT(beside_frames.load(), 0);
  EXPECT_EQ(beside_errors.load(), 0);
}

TEST_F(EncoderTest, ShutdownDebugLinesOnRelease) {
  setenv("OV_CODEC_SHUTDOWN_DEBUG", "", 1);
  base::DiagCapture capture;
  { auto encoder = *create_h264_encoder(device, config); }
  unsetenv("OV_CODEC_SHUTDOWN_DEBUG");
  auto lines = capture.lines();
  const std::vector<std::string> expected{"[codec-shutdown] Uninitialize: Ok(())",
                                          "[codec-shutdown] WelsDestroySVCEncoder: Ok(())"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace media
