#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "codec/h264_decoder.hpp"
#include "codec/video_converter.hpp"
#include "codec/h264_encoder.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

TEST(Decoder, WaitsForAnIdrAfterAFlush) {
  FrameDevice device = *create_device();
  auto encoder = *create_h264_encoder(device, {.width = 160, .height = 96, .fps = 30, .bitrate_bps = 500'000,
                                              .gop_size = 1000});
  std::vector<EncodedFrame> frames;
  for (int t = 0; t < 4; ++t) {
    frames.push_back(*encoder_encode_frame(encoder, {{std::uint64_t(t), 0}, testing::pattern(device, 160, 96, t)}, t == 3));
  }
  auto decoder = *create_h264_decoder(device);
  ASSERT_TRUE(decoder_decode(decoder, frames[0].bytes, 0, 0).ok());
  ASSERT_TRUE(decoder_flush(decoder).ok());
  auto dropped = decoder_decode(decoder, frames[1].bytes, 1, 0);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().to_string(), "packet dropped awaiting IDR after reset: frame 1 is not an IDR");
  EXPECT_EQ(decoder_decode(decoder, frames[2].bytes, 2, 0).error().kind, CodecErrorKind::DroppedAfterReset);
  auto resumed = decoder_decode(decoder, frames[3].bytes, 3, 77);
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  EXPECT_EQ(resumed->frame_id, 3u);
  EXPECT_EQ(resumed->pts_us, 77u);
}

// A decoder readied for a stream tells that stream's first key frame by its sequence parameters:
// the host's encoder (four slices on their own threads from 1920x1080 up) and the one-thread encoder
// that readies the decoder must write the same ones, or a readied decoder would never be taken. Its
// blank picture is not handed out: the decoder waits for the stream's IDR and decodes it.
TEST(Decoder, AReadiedDecoderTellsTheFirstKeyFrameOfItsStream) {
  FrameDevice device = *create_device();
  const EncoderConfig configs[] = {{.width = 2560, .height = 1440, .fps = 60, .bitrate_bps = 12'000'000, .gop_size = 120},
                                   {.width = 1280, .height = 720, .fps = 30, .bitrate_bps = 2'000'000, .gop_size = 60}};
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(std::to_string(config.width) + "x" + std::to_string(config.height));
    auto host = *create_h264_encoder(device, config);
    auto key = *encoder_encode_frame(host, {{0, 0}, testing::pattern(device, config.width, config.height, 0)}, true);
    auto next = *encoder_encode_frame(host, {{1, 0}, testing::pattern(device, config.width, config.height, 1)}, false);
    ASSERT_TRUE(key.key_frame);
    ASSERT_FALSE(next.key_frame);
    EncoderConfig other = config;
    other.height -= 16;
    auto other_host = *create_h264_encoder(device, other);
    auto other_key = *encoder_encode_frame(other_host, {{0, 0}, testing::pattern(device, other.width, other.height, 0)}, true);

    auto decoder = *create_h264_decoder(device);
    EXPECT_FALSE(decoder_prepared_for(decoder, key.bytes)) << "before it was readied";
    ASSERT_TRUE(decoder_prepare(decoder, config).ok());
    EXPECT_TRUE(decoder_prepared_for(decoder, key.bytes));
    EXPECT_FALSE(decoder_prepared_for(decoder, next.bytes)) << "a frame that starts no stream";
    EXPECT_FALSE(decoder_prepared_for(decoder, other_key.bytes)) << "a stream of another size";
    EXPECT_EQ(decoder_decode(decoder, next.bytes, 1, 0).error().kind, CodecErrorKind::DroppedAfterReset);
    auto first = decoder_decode(decoder, key.bytes, 0, 0);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(first->visible_width, config.width);
    EXPECT_EQ(first->visible_height, config.height);
  }
}

TEST(Decoder, MalformedInputIsAnErrorNotACrash) {
  FrameDevice device = *create_device();
  auto decoder = *create_h264_decoder(device);
  std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {0, 0, 0, 1},
      {0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF},
      {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xFF, 0, 0, 0, 1, 0x68, 0xCE},
      std::vector<std::uint8_t>(5000, 0xAB),
  };
  for (const auto& input : inputs) {
    auto r = decoder_decode(decoder, input, 9, 0);
    EXPECT_FALSE(r.ok());
  }
}

// Both planes come out where the converter put them, also at a size that is not a whole number of
// macroblocks (the stream crops it): a swapped or shifted chroma plane shows in its PSNR even when
// the luma is right. (H.264 in 4:2:0 has no odd sizes; openh264 encodes an odd one rounded down.)
TEST(Decoder, DecodedPlanesMatchTheSourceAtCroppedSizes) {
  FrameDevice device = *create_device();
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{320, 240}, {162, 98}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    auto encoder = create_h264_encoder(device, {.width = w, .height = h, .fps = 30, .bitrate_bps = 3'000'000,
                                               .gop_size = 1000});
    ASSERT_TRUE(encoder.ok()) << encoder.error().to_string();
    auto decoder = *create_h264_decoder(device);
    auto src = testing::pattern(device, w, h, 7);
    auto encoded = encoder_encode_frame(*encoder, {{0, 0}, src}, false);
    ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
    auto decoded = decoder_decode(decoder, encoded->bytes, 0, 0);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    ASSERT_EQ(decoded->visible_width, w);
    ASSERT_EQ(decoded->visible_height, h);
    auto reference = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
    auto conv = *VideoConverter::create(device, w, h, w, h);
    ASSERT_TRUE(video_processor_convert(conv, src, reference).ok());
    auto a = *frame_surface_read_back(device, reference);
    auto b = *frame_surface_read_back(device, decoded->surface);
    ASSERT_EQ(a.data.size(), b.data.size());
    const std::size_t luma = std::size_t(w) * h;
    EXPECT_GT(testing::luma_psnr(a.data.data(), b.data.data(), luma), 32.0);
    EXPECT_GT(testing::luma_psnr(a.data.data() + luma, b.data.data() + luma, a.data.size() - luma), 32.0);
  }
}

TEST(Decoder, DoesNotOverwriteAPictureStillShown) {
  FrameDevice device = *create_device();
  auto encoder = *create_h264_encoder(device, {.width = 160, .height = 96, .fps = 30, .bitrate_bps = 500'000,
                                              .gop_size = 1000});
  auto decoder = *create_h264_decoder(device);
  auto first = *decoder_decode(decoder, encoder_encode_frame(encoder, {{0, 0}, testing::pattern(device, 160, 96, 0)}, false)->bytes, 0, 0);
  auto kept = *frame_surface_read_back(device, first.surface);
  auto second = *decoder_decode(decoder, encoder_encode_frame(encoder, {{1, 0}, testing::pattern(device, 160, 96, 20)}, false)->bytes, 1, 0);
  EXPECT_FALSE(second.surface.same_texture(first.surface));
  EXPECT_EQ(frame_surface_read_back(device, first.surface)->data, kept.data);
}

// The shutdown debug lines name the openh264 calls the decoder makes, with their outcomes; released on
// another thread than its owner the decoder is only destroyed, and says nothing.
TEST(Decoder, ShutdownDebugLinesNameTheStepsTaken) {
  FrameDevice device = *create_device();
  setenv("OV_CODEC_SHUTDOWN_DEBUG", "", 1);
  std::vector<std::string> owned_lines, foreign_lines;
  {
    base::DiagCapture capture;
    { auto decoder = *create_h264_decoder(device); }
    owned_lines = capture.lines();
  }
  {
    base::DiagCapture capture;
    auto decoder = std::make_unique<H264Decoder>(*create_h264_decoder(device));
    std::thread([&] { decoder.reset(); }).join();
    foreign_lines = capture.lines();
  }
  unsetenv("OV_CODEC_SHUTDOWN_DEBUG");
  const std::vector<std::string> expected{"[codec-shutdown] Uninitialize: Ok(())",
                                          "[codec-shutdown] WelsDestroyDecoder: Ok(())"};
  EXPECT_EQ(owned_lines, expected);
  EXPECT_TRUE(foreign_lines.empty()) << foreign_lines.front();
}

}  // namespace
}  // namespace media
