/*
 * Checks the BGRA to NV12 path at two levels: through VideoConverter on surfaces, and by calling
 * the conversion kernels directly on plain buffers. Expected values come from the BT.709
 * limited-range formula, written out in the tests as fixed numbers or as floating-point sums, with
 * a small tolerance for integer rounding. A scaled picture is also converted back and compared
 * with a direct downscale, and surfaces that do not fit the converter must fail with a text naming
 * the step.
 */
#include "codec/video_converter.hpp"

#include <gtest/gtest.h>

#include "codec/color_convert.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

class ConverterTest : public ::testing::Test {
 protected:
  GpuDevice device = *create_d3d11_device();
  // Fills a tightly packed picture with one opaque colour. Bytes go in B, G, R, A order, so the
  // arguments are blue first too.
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

// The expected numbers follow the formula used in the next test. Red, for example: Y = 16 + 47 *
// 255 / 256 = 62.8, U = 128 - 26 * 255 / 256 = 102.1 and V = 128 + 112 * 255 / 256 = 239.6, which
// round to 63, 102 and 240.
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
    // Chroma follows the 38 * 3 = 114 luma bytes directly, as interleaved U,V pairs. Starting at w
    // * h counts on the read-back having no row padding.
    for (std::uint32_t i = w * h; i + 1 < nv12.data.size(); i += 2) {
      ASSERT_NEAR(nv12.data[i], c.u, 1) << i;
      ASSERT_NEAR(nv12.data[i + 1], c.v, 1) << i;
    }
  }
}

// The vector kernels against the formula, on noise: a lane or pixel out of order shows here, where
// solid colours would hide it. The widths exercise every kernel and tail, the heights an odd last row.
TEST_F(ConverterTest, VectorKernelsMatchTheFormulaPixelByPixel) {
  std::uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failure repeats with the same pixels.
  // Bits 16 to 23 are taken because the low bits of such a generator have short periods.
  auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{77, 9}, {64, 4}, {130, 5}, {3, 3}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (auto& b : bgra) b = next();
    // A chroma row holds ceil(w / 2) pairs of two bytes, one byte more than an odd width: 77
    // pixels need 39 pairs, or 78 bytes.
    const std::uint32_t pitch = w + (w & 1);
    std::vector<std::uint8_t> y(std::size_t(pitch) * h), uv(std::size_t(pitch) * ((h + 1) / 2));
    bgra_to_nv12_bt709(bgra.data(), w * 4, w, h, y.data(), pitch, uv.data(), pitch);
    auto at = [&](std::uint32_t x, std::uint32_t r, int c) { return int(bgra[(std::size_t(r) * w + x) * 4 + c]); };
    for (std::uint32_t r = 0; r < h; ++r) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Channel 2 is red, 1 green and 0 blue. The luma weights add up to 220, so white gives 16
        // + 220 * 255 / 256, about 235, the top of the limited range.
        const double want = 16 + (47.0 * at(x, r, 2) + 157.0 * at(x, r, 1) + 16.0 * at(x, r, 0)) / 256;
        ASSERT_NEAR(y[std::size_t(r) * pitch + x], want, 1.5) << x << "," << r;
      }
    }
    for (std::uint32_t r = 0; r < h; r += 2) {
      for (std::uint32_t x = 0; x < w; x += 2) {
        double c[3] = {0, 0, 0};
        int n = 0;
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::uint32_t dx = 0; dx < 2; ++dx) {
            // Clamping repeats the last column or row at an odd edge. In the 77 x 9 picture the
            // block at (76, 8) reads that one pixel four times, so the divisor n is 4 there as
            // well.
            const std::uint32_t xx = std::min(x + dx, w - 1), rr = std::min(r + dy, h - 1);
            for (int k = 0; k < 3; ++k) c[k] += at(xx, rr, k);
            ++n;
          }
        }
        for (auto& v : c) v /= n;
        // The weights of each chroma row add up to zero, so equal channels give exactly 128 in
        // both.
        const double u = 128 + (-26 * c[2] - 86 * c[1] + 112 * c[0]) / 256;
        const double v = 128 + (112 * c[2] - 102 * c[1] - 10 * c[0]) / 256;
        // x is even and serves as the byte offset unchanged: pair x / 2 starts at byte x, with U
        // first and V after it.
        ASSERT_NEAR(uv[std::size_t(r / 2) * pitch + x], u, 1.5) << x << "," << r;
        ASSERT_NEAR(uv[std::size_t(r / 2) * pitch + x + 1], v, 1.5) << x << "," << r;
      }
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
  // Mean absolute difference per colour channel. Alpha is left out, hence the divisor of three
  // channels per pixel, and the limit leaves room for the detail lost to halved chroma and
  // rounding.
  double err = 0;
  for (std::size_t i = 0; i < back.size(); i += 4) {
    for (int c = 0; c < 3; ++c) err += std::abs(int(back[i + c]) - int(scaled[i + c]));
  }
  EXPECT_LT(err / (160 * 120 * 3), 6.0);
}

// Each case breaks one thing against a 1920x1080 to 1280x720 converter: the destination size, the
// destination format, then the source size. rfind(prefix, 0) == 0 means "starts with", so whatever
// follows the last colon is left open. The first check includes the prefix that to_string() adds;
// the other two read the bare text.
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
