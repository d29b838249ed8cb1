#include "codec/video_converter.hpp"

#include <gtest/gtest.h>

#include "codec/color_convert.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

class ConverterTest : public ::testing::Test {
 protected:
  GpuDevice device = *create_d3d11_device();
  FrameSurface solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    CpuFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h, PixelFormat::Bgra8};
    for (std::size_t i = 0; i < f.data.size(); i += 4) {
      f.data[i] = b;
      f.data[i + 1] = g;
      f.data[i + 2] = r;
      f.data[i + 3] = 255;
    }
    return *upload_bgra(device, f);
  }
};

TEST_F(ConverterTest, Bt709LimitedRangeValues) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    int y, u, v;
  } cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},
      {"white", 255, 255, 255, 235, 128, 128},
      {"grey", 128, 128, 128, 126, 128, 128},
      {"red", 0, 0, 255, 63, 102, 240},
      {"blue", 255, 0, 0, 32, 240, 118},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 38 x 3: the wide vector paths, their tails and the odd last row all take part.
    const std::uint32_t w = 38, h = 3;
    auto src = solid(w, h, c.b, c.g, c.r);
    auto dst = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
    auto conv = *VideoConverter::create(device, w, h, w, h);
    ASSERT_TRUE(video_processor_convert(conv, src, dst).ok());
    auto nv12 = *frame_surface_read_back(device, dst);
    for (std::uint32_t i = 0; i < w * h; ++i) ASSERT_NEAR(nv12.data[i], c.y, 1) << i;
    for (std::uint32_t i = w * h; i + 1 < nv12.data.size(); i += 2) {
      ASSERT_NEAR(nv12.data[i], c.u, 1) << i;
      ASSERT_NEAR(nv12.data[i + 1], c.v, 1) << i;
    }
  }
}

TEST_F(ConverterTest, ScalesAndRoundTripsThroughTheSameMatrix) {
  auto src = testing::pattern(device, 320, 240, 5);
  auto dst = *FrameSurface::create(device, 160, 120, PixelFormat::Nv12);
  auto conv = *VideoConverter::create(device, 320, 240, 160, 120);
  ASSERT_TRUE(video_processor_convert(conv, src, dst).ok());
  // Back to BGRA with the decode-side matrix: close to a straight downscale of the source.
  std::vector<std::uint8_t> back(160 * 120 * 4), scaled(160 * 120 * 4);
  auto px = dst.pixels();
  nv12_to_bgra_bt709(px.data(), dst.row_pitch(), px.data() + dst.chroma_offset(), dst.row_pitch(), 160, 120, back.data(),
                     160 * 4);
  scale_bgra(src.pixels().data(), src.row_pitch(), 320, 240, scaled.data(), 160 * 4, 160, 120);
  double err = 0;
  for (std::size_t i = 0; i < back.size(); i += 4) {
    for (int c = 0; c < 3; ++c) err += std::abs(int(back[i + c]) - int(scaled[i + c]));
  }
  EXPECT_LT(err / (160 * 120 * 3), 6.0);
}

TEST_F(ConverterTest, MismatchedSurfacesFailWithTheStepTexts) {
  auto conv = *VideoConverter::create(device, 1920, 1080, 1280, 720);
  auto small_dst = *FrameSurface::create(device, 640, 360, PixelFormat::Nv12);
  auto src = *FrameSurface::create(device, 1920, 1080, PixelFormat::Bgra8);
  auto r = video_processor_convert(conv, src, small_dst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecErrorKind::Processing);
  EXPECT_EQ(r.error().to_string().rfind("codec processing failed: VideoProcessorBlt(in 1920x1080 -> out 1280x720, dst 640x360): ", 0), 0u);
  auto bgra_dst = *FrameSurface::create(device, 1280, 720, PixelFormat::Bgra8);
  EXPECT_EQ(video_processor_convert(conv, src, bgra_dst).error().text.rfind("CreateVideoProcessorOutputView(dst 1280x720 fmt=Bgra8): ", 0), 0u);
  auto small_src = *FrameSurface::create(device, 1280, 720, PixelFormat::Bgra8);
  auto dst = *FrameSurface::create(device, 1280, 720, PixelFormat::Nv12);
  EXPECT_EQ(video_processor_convert(conv, small_src, dst).error().text.rfind("CreateVideoProcessorInputView(src 1280x720, conv 1920x1080): ", 0), 0u);
}

}  // namespace
}  // namespace media
