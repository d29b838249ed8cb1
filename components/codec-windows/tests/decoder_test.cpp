/*
 * Runs the decoder on streams made by the software encoder and on broken bytes. The tests cover
 * three promises: after a flush nothing but an IDR picture restarts decoding, malformed units come
 * back as errors, and a picture that the caller still holds keeps its contents while the next one
 * is decoded.
 */
#include <gtest/gtest.h>

#include "codec/mft_decoder.hpp"
#include "codec/mft_encoder.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

TEST(Decoder, WaitsForAnIdrAfterAFlush) {
  GpuDevice device = *create_d3d11_device();
  // The long GOP keeps periodic key frames out of this short stream, so after the opening picture
  // only the one forced at t == 3 can reopen the gate.
  auto encoder = *create_mft_encoder(device, {.width = 160, .height = 96, .fps = 30, .bitrate_bps = 500'000,
                                              .gop_size = 1000, .preference = EncoderPreference::Software});
  std::vector<EncodedFrame> frames;
  for (int t = 0; t < 4; ++t) {
    frames.push_back(*encoder_encode_frame(encoder, {{std::uint64_t(t), 0}, testing::pattern(device, 160, 96, t)}, t == 3));
  }
  auto decoder = *create_mft_decoder(device, true);
  ASSERT_TRUE(decoder_decode(decoder, frames[0].bytes, 0, 0).ok());
  ASSERT_TRUE(decoder_flush(decoder).ok());
  auto dropped = decoder_decode(decoder, frames[1].bytes, 1, 0);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().to_string(), "packet dropped awaiting IDR after reset: frame 1 is not an IDR");
  // A dropped frame does not open the gate; the second one in a row is refused as well.
  EXPECT_EQ(decoder_decode(decoder, frames[2].bytes, 2, 0).error().kind, CodecErrorKind::DroppedAfterReset);
  auto resumed = decoder_decode(decoder, frames[3].bytes, 3, 77);
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  EXPECT_EQ(resumed->frame_id, 3u);
  EXPECT_EQ(resumed->pts_us, 77u);
}

TEST(Decoder, MalformedInputIsAnErrorNotACrash) {
  GpuDevice device = *create_d3d11_device();
  auto decoder = *create_mft_decoder(device, true);
  // In turn: nothing, a bare start code, an IDR slice without parameter sets, cut-off parameter
  // sets (types 7 and 8), and bytes with no start code. One decoder takes them all, so state left
  // behind by one input meets the next.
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

TEST(Decoder, DoesNotOverwriteAPictureStillShown) {
  GpuDevice device = *create_d3d11_device();
  auto encoder = *create_mft_encoder(device, {.width = 160, .height = 96, .fps = 30, .bitrate_bps = 500'000,
                                              .gop_size = 1000, .preference = EncoderPreference::Software});
  auto decoder = *create_mft_decoder(device, true);
  auto first = *decoder_decode(decoder, encoder_encode_frame(encoder, {{0, 0}, testing::pattern(device, 160, 96, 0)}, false)->bytes, 0, 0);
  auto kept = *frame_surface_read_back(device, first.surface);
  // `first` is still alive here and the new picture differs from it, so reusing its texture would
  // change the bytes compared below.
  auto second = *decoder_decode(decoder, encoder_encode_frame(encoder, {{1, 0}, testing::pattern(device, 160, 96, 20)}, false)->bytes, 1, 0);
  EXPECT_FALSE(second.surface.same_texture(first.surface));
  EXPECT_EQ(frame_surface_read_back(device, first.surface)->data, kept.data);
}

}  // namespace
}  // namespace media
