#include "codec/video_converter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "codec/color_convert.hpp"
#include "test_pictures.hpp"

namespace media {
namespace {

class ConverterTest : public ::testing::Test {
 protected:
  FrameDevice device = *create_device();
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

// The exact BT.709 limited-range matrix, in floating point, for checking the fixed-point kernels.
struct ExactBt709 {
  static constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  static double y(double r, double g, double b) { return 16 + 219.0 / 255 * (kr * r + kg * g + kb * b); }
  static double u(double r, double g, double b) { return 128 + 224.0 / 255 * (b - (kr * r + kg * g + kb * b)) / (2 * (1 - kb)); }
  static double v(double r, double g, double b) { return 128 + 224.0 / 255 * (r - (kr * r + kg * g + kb * b)) / (2 * (1 - kr)); }
  // BGRA of a Y, U, V triple, before rounding and clamping.
  static void bgr(int yv, int uv, int vv, double out[3]) {
    const double l = (yv - 16) * 255.0 / 219, pb = (uv - 128) * 255.0 / 224, pr = (vv - 128) * 255.0 / 224;
    out[2] = l + 2 * (1 - kr) * pr;
    out[0] = l + 2 * (1 - kb) * pb;
    out[1] = (l - kr * out[2] - kb * out[0]) / kg;
  }
};

// Both directions against the exact matrix on noise: each value is the exact one rounded (within
// 0.6 for the fixed point), and a lane or pixel out of order shows here, where solid colours would
// hide it. The widths put pixels in every vector kernel and its scalar tail, the heights an odd last
// row.
TEST_F(ConverterTest, VectorKernelsMatchTheFormulaPixelByPixel) {
  std::uint32_t seed = 777;
  auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (const auto& size : {std::pair<std::uint32_t, std::uint32_t>{77, 9}, {64, 4}, {130, 5}, {3, 3}, {35, 5}, {1, 1}}) {
    const std::uint32_t w = size.first, h = size.second;  // plain names: the lambda below captures w
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4);
    for (auto& b : bgra) b = next();
    const std::uint32_t pitch = w + (w & 1);
    std::vector<std::uint8_t> y(std::size_t(pitch) * h), uv(std::size_t(pitch) * ((h + 1) / 2));
    bgra_to_nv12_bt709(bgra.data(), w * 4, w, h, y.data(), pitch, uv.data(), pitch);
    auto at = [&](std::uint32_t x, std::uint32_t r, int c) { return double(bgra[(std::size_t(r) * w + x) * 4 + c]); };
    for (std::uint32_t r = 0; r < h; ++r) {
      for (std::uint32_t x = 0; x < w; ++x) {
        ASSERT_NEAR(y[std::size_t(r) * pitch + x], ExactBt709::y(at(x, r, 2), at(x, r, 1), at(x, r, 0)), 0.6) << x << "," << r;
      }
    }
    for (std::uint32_t r = 0; r < h; r += 2) {
      for (std::uint32_t x = 0; x < w; x += 2) {
        double c[3] = {0, 0, 0};
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::uint32_t dx = 0; dx < 2; ++dx) {
            for (int k = 0; k < 3; ++k) c[k] += at(std::min(x + dx, w - 1), std::min(r + dy, h - 1), k) / 4;
          }
        }
        ASSERT_NEAR(uv[std::size_t(r / 2) * pitch + x], ExactBt709::u(c[2], c[1], c[0]), 0.6) << x << "," << r;
        ASSERT_NEAR(uv[std::size_t(r / 2) * pitch + x + 1], ExactBt709::v(c[2], c[1], c[0]), 0.6) << x << "," << r;
      }
    }

    // Back: any Y, U and V, also outside the range the forward matrix makes.
    for (auto& b : y) b = next();
    for (auto& b : uv) b = next();
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    nv12_to_bgra_bt709(y.data(), pitch, uv.data(), pitch, w, h, out.data(), w * 4);
    for (std::uint32_t r = 0; r < h; ++r) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* chroma = &uv[std::size_t(r / 2) * pitch + (x & ~1u)];
        double want[3];
        ExactBt709::bgr(y[std::size_t(r) * pitch + x], chroma[0], chroma[1], want);
        const std::uint8_t* got = &out[(std::size_t(r) * w + x) * 4];
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], std::clamp(want[k], 0.0, 255.0), 0.6) << x << "," << r << " c" << k;
        ASSERT_EQ(got[3], 255);
      }
    }
  }
}

// Every colour of a coarse grid, as flat 2x2 blocks, comes back within the rounding of the two planes.
TEST_F(ConverterTest, DecodeMatrixInvertsTheEncodeMatrix) {
  std::vector<std::array<std::uint8_t, 3>> colours;
  for (int r = 0; r <= 255; r += 15) {
    for (int g = 0; g <= 255; g += 15) {
      for (int b = 0; b <= 255; b += 15) colours.push_back({std::uint8_t(b), std::uint8_t(g), std::uint8_t(r)});
    }
  }
  const std::uint32_t w = 64, blocks_per_row = w / 2;
  const std::uint32_t h = std::uint32_t((colours.size() + blocks_per_row - 1) / blocks_per_row) * 2;
  std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4, 255);
  auto colour_at = [&](std::uint32_t x, std::uint32_t y) { return colours[std::min<std::size_t>((y / 2) * blocks_per_row + x / 2, colours.size() - 1)]; };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) std::copy_n(colour_at(x, y).data(), 3, &bgra[(std::size_t(y) * w + x) * 4]);
  }
  std::vector<std::uint8_t> yp(std::size_t(w) * h), uvp(std::size_t(w) * h / 2), back(bgra.size());
  bgra_to_nv12_bt709(bgra.data(), w * 4, w, h, yp.data(), w, uvp.data(), w);
  nv12_to_bgra_bt709(yp.data(), w, uvp.data(), w, w, h, back.data(), w * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    for (int k = 0; k < 3; ++k) {
      ASSERT_NEAR(back[i + k], bgra[i + k], 2) << "pixel " << i / 4 << " channel " << k << " of B,G,R "
                                               << int(bgra[i]) << "," << int(bgra[i + 1]) << "," << int(bgra[i + 2]);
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

// A large picture is converted in bands on several threads: the result is byte for byte the one-pass
// conversion, odd sizes included (bands meet at even rows, where chroma rows begin).
TEST_F(ConverterTest, LargePictureInBandsMatchesOnePass) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1920, 1080}, {1281, 801}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    CpuFrame noise{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h, PixelFormat::Bgra8};
    for (std::size_t i = 0; i < noise.data.size(); ++i) noise.data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
    auto src = *upload_bgra(device, noise);
    auto dst = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
    const std::uint32_t pitch = dst.row_pitch();
    std::vector<std::uint8_t> expected(dst.pixels().size());
    bgra_to_nv12_bt709(src.pixels().data(), src.row_pitch(), w, h, expected.data(), pitch,
                       expected.data() + dst.chroma_offset(), pitch);
    auto conv = *VideoConverter::create(device, w, h, w, h);
    for (int frame = 0; frame < 3; ++frame) {
      std::fill(dst.pixels().begin(), dst.pixels().end(), std::uint8_t{0x55});
      ASSERT_TRUE(video_processor_convert(conv, src, dst).ok());
      auto got = dst.pixels();
      // Padding bytes past each row are left alone by both, so compare the planes' visible bytes.
      for (std::uint32_t r = 0; r < h + (h + 1) / 2; ++r) {
        const std::size_t at = r < h ? std::size_t(r) * pitch : dst.chroma_offset() + std::size_t(r - h) * pitch;
        const std::size_t bytes = r < h ? w : (w + 1) / 2 * 2;
        ASSERT_TRUE(std::equal(got.begin() + at, got.begin() + at + bytes, expected.begin() + at)) << "frame " << frame << " row " << r;
      }
    }
  }
}

// Converting only what changed into the conversion of the previous picture gives the bytes of a whole
// conversion of the new one: rectangles at odd rows and columns (widened to the 2x2 chroma blocks
// they touch), at the right and bottom edges of an odd-sized picture, reaching past it, overlapping,
// empty; a scaling converter converts the whole picture whatever it is told.
TEST_F(ConverterTest, ConvertingTheChangesMatchesAWholeConversion) {
  const std::uint32_t w = 161, h = 121;
  auto noise = [&](std::uint32_t seed) {
    CpuFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h, PixelFormat::Bgra8};
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 11);
    return f;
  };
  const CpuFrame before = noise(0), fresh = noise(7);
  struct Case {
    const char* name;
    std::vector<PictureRect> changed;
  };
  const Case cases[] = {
      {"one odd rectangle", {{3, 5, 40, 27}}},
      {"a single pixel", {{9, 9, 10, 10}}},
      {"right and bottom edges", {{150, 100, 161, 121}}},
      {"past the picture", {{120, 90, 4000, 4000}}},
      {"overlapping and empty", {{10, 10, 60, 60}, {30, 30, 90, 70}, {50, 50, 50, 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new picture: the old one with the changed rectangles taken from `fresh`.
    CpuFrame after = before;
    for (PictureRect r : c.changed) {
      for (std::uint32_t y = r.top; y < std::min(r.bottom, h); ++y) {
        for (std::uint32_t x = r.left; x < std::min(r.right, w); ++x) {
          std::copy_n(fresh.data.begin() + (std::size_t(y) * w + x) * 4, 4, after.data.begin() + (std::size_t(y) * w + x) * 4);
        }
      }
    }
    auto conv = *VideoConverter::create(device, w, h, w, h);
    auto got = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
    auto expected = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
    ASSERT_TRUE(video_processor_convert(conv, *upload_bgra(device, before), got).ok());
    ASSERT_TRUE(video_processor_convert_changed(conv, *upload_bgra(device, after), got, c.changed).ok());
    ASSERT_TRUE(video_processor_convert(conv, *upload_bgra(device, after), expected).ok());
    const std::uint32_t pitch = got.row_pitch();
    for (std::uint32_t r = 0; r < h + (h + 1) / 2; ++r) {
      const std::size_t at = r < h ? std::size_t(r) * pitch : got.chroma_offset() + std::size_t(r - h) * pitch;
      const std::size_t bytes = r < h ? w : (w + 1) / 2 * 2;
      ASSERT_TRUE(std::equal(got.pixels().begin() + at, got.pixels().begin() + at + bytes, expected.pixels().begin() + at))
          << "row " << r;
    }
  }
  auto scaler = *VideoConverter::create(device, w, h, 80, 60);
  auto scaled = *FrameSurface::create(device, 80, 60, PixelFormat::Nv12);
  auto reference = *FrameSurface::create(device, 80, 60, PixelFormat::Nv12);
  std::fill(scaled.pixels().begin(), scaled.pixels().end(), std::uint8_t{0x55});
  ASSERT_TRUE(video_processor_convert_changed(scaler, *upload_bgra(device, fresh), scaled, std::vector<PictureRect>{{0, 0, 2, 2}}).ok());
  ASSERT_TRUE(video_processor_convert(scaler, *upload_bgra(device, fresh), reference).ok());
  EXPECT_TRUE(std::equal(scaled.pixels().begin(), scaled.pixels().begin() + 80, reference.pixels().begin()));
  EXPECT_TRUE(std::equal(scaled.pixels().begin() + scaled.chroma_offset(), scaled.pixels().begin() + scaled.chroma_offset() + 80,
                         reference.pixels().begin() + reference.chroma_offset()));
}

// The NV12 scaler against bilinear filtering in floating point (pixel centres aligned, edges
// clamped): down and up, odd sizes, a single row or column, both planes; and scaled in bands, or in
// blocks of columns, it gives the same bytes as scaled whole.
TEST_F(ConverterTest, Nv12ScaleIsBilinearOnBothPlanes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  std::uint32_t seed = 99;
  auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (const Case c : {Case{1920, 1080, 1280, 720}, Case{77, 41, 50, 30}, Case{50, 30, 77, 41}, Case{33, 17, 33, 9},
                       Case{1, 1, 7, 5}, Case{9, 1, 4, 3}, Case{64, 64, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    const std::uint32_t scw = (c.sw + 1) / 2, sch = (c.sh + 1) / 2, dcw = (c.dw + 1) / 2, dch = (c.dh + 1) / 2;
    std::vector<std::uint8_t> y(std::size_t(c.sw) * c.sh), uv(std::size_t(scw) * 2 * sch);
    for (auto& v : y) v = next();
    for (auto& v : uv) v = next();
    std::vector<std::uint8_t> dy(std::size_t(c.dw) * c.dh), duv(std::size_t(dcw) * 2 * dch);
    scale_nv12(y.data(), c.sw, uv.data(), scw * 2, c.sw, c.sh, dy.data(), c.dw, duv.data(), dcw * 2, c.dw, c.dh);
    auto check = [](const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                    const std::vector<std::uint8_t>& dst, std::uint32_t dw, std::uint32_t dh, std::uint32_t channels) {
      auto coord = [](std::uint32_t d, std::uint32_t dn, std::uint32_t sn) {
        return std::clamp((d + 0.5) * sn / dn - 0.5, 0.0, double(sn - 1));
      };
      for (std::uint32_t r = 0; r < dh; ++r) {
        const double fy = coord(r, dh, sh);
        const std::uint32_t y0 = std::uint32_t(fy), y1 = std::min(y0 + 1, sh - 1);
        for (std::uint32_t x = 0; x < dw; ++x) {
          const double fx = coord(x, dw, sw);
          const std::uint32_t x0 = std::uint32_t(fx), x1 = std::min(x0 + 1, sw - 1);
          for (std::uint32_t k = 0; k < channels; ++k) {
            auto at = [&](std::uint32_t xx, std::uint32_t yy) { return double(src[(std::size_t(yy) * sw + xx) * channels + k]); };
            const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * (fx - x0);
            const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * (fx - x0);
            const double want = top + (bottom - top) * (fy - y0);
            ASSERT_NEAR(dst[(std::size_t(r) * dw + x) * channels + k], want, 1.5) << "plane of " << channels << " at " << x << "," << r;
          }
        }
      }
    };
    check(y, c.sw, c.sh, dy, c.dw, c.dh, 1);
    check(uv, scw, sch, duv, dcw, dch, 2);
    // In bands split at every even row up to the height: byte for byte the whole.
    for (std::uint32_t split = 0; split <= c.dh && split <= 8; split += 2) {
      std::vector<std::uint8_t> by(dy.size(), 0), buv(duv.size(), 0);
      for (auto [b, e] : {std::pair{0u, split}, std::pair{split, c.dh}}) {
        scale_nv12_rows(y.data(), c.sw, uv.data(), scw * 2, c.sw, c.sh, by.data(), c.dw, buv.data(), dcw * 2, c.dw, c.dh, b, e);
      }
      ASSERT_TRUE(by == dy && buv == duv) << "split at " << split;
    }
    // In blocks of columns split at even columns (near the left edge, past the vector kernel's first
    // steps and next to the right edge), each block over rows split as well.
    for (const std::uint32_t at : {2u, 10u, 18u, c.dw / 2 * 2, (c.dw - 1) / 2 * 2}) {
      const std::uint32_t split = std::min(at, c.dw / 2 * 2);
      std::vector<std::uint8_t> by(dy.size(), 0), buv(duv.size(), 0);
      for (auto [l, r] : {std::pair{0u, split}, std::pair{split, c.dw}}) {
        for (auto [b, e] : {std::pair{0u, c.dh / 2 * 2}, std::pair{c.dh / 2 * 2, c.dh}}) {
          scale_nv12_rows(y.data(), c.sw, uv.data(), scw * 2, c.sw, c.sh, by.data(), c.dw, buv.data(), dcw * 2, c.dw,
                          c.dh, b, e, l, r);
        }
      }
      ASSERT_TRUE(by == dy && buv == duv) << "columns split at " << split;
    }
  }
}

TEST_F(ConverterTest, MismatchedSurfacesFailWithTheStepTexts) {
  auto conv = *VideoConverter::create(device, 1920, 1080, 1280, 720);
  auto small_dst = *FrameSurface::create(device, 640, 360, PixelFormat::Nv12);
  auto src = *FrameSurface::create(device, 1920, 1080, PixelFormat::Bgra8);
  auto r = video_processor_convert(conv, src, small_dst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecErrorKind::Processing);
  EXPECT_EQ(r.error().to_string(),
            "codec processing failed: converter output (in 1920x1080 -> out 1280x720, dst 640x360): smaller than the "
            "output size");
  auto bgra_dst = *FrameSurface::create(device, 1280, 720, PixelFormat::Bgra8);
  EXPECT_EQ(video_processor_convert(conv, src, bgra_dst).error().text, "converter output (dst 1280x720 fmt=Bgra8): not an Nv12 surface");
  auto small_src = *FrameSurface::create(device, 1280, 720, PixelFormat::Bgra8);
  auto dst = *FrameSurface::create(device, 1280, 720, PixelFormat::Nv12);
  EXPECT_EQ(video_processor_convert(conv, small_src, dst).error().text, "converter input (src 1280x720 fmt=Bgra8, conv 1920x1080): not a Bgra8 surface of the input size");
}

}  // namespace
}  // namespace media
