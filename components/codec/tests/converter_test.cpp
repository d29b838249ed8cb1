#include "codec/video_converter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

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
  // Seeded noise in every byte.
  static CpuFrame noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    CpuFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h, PixelFormat::Bgra8};
    for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 11);
    return f;
  }
  // Smooth waves in each colour, a few dozen pixels long: any bilinear scaler lands close to the
  // exact one on them, and a picture one pixel out of place far from it.
  static CpuFrame waves(std::uint32_t w, std::uint32_t h) {
    CpuFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h, PixelFormat::Bgra8};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &f.data[(std::size_t(y) * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(std::lround(128 + 100 * std::sin(x * 0.21 + y * 0.09)));
        p[1] = static_cast<std::uint8_t>(std::lround(128 + 100 * std::sin(x * 0.07 - y * 0.23 + 1)));
        p[2] = static_cast<std::uint8_t>(std::lround(128 + 100 * std::cos((x + y) * 0.15)));
        p[3] = 255;
      }
    }
    return f;
  }
  // The first row of the planes of `got` whose visible bytes differ from `expected` (laid out as
  // `got`), or -1. The padding past each row is left alone by every path, so it is not compared.
  static int first_different_row(const FrameSurface& got, const std::uint8_t* expected) {
    const std::uint32_t w = got.width(), h = got.height(), pitch = got.row_pitch();
    for (std::uint32_t r = 0; r < h + (h + 1) / 2; ++r) {
      const std::size_t at = r < h ? std::size_t(r) * pitch : got.chroma_offset() + std::size_t(r - h) * pitch;
      const std::size_t bytes = r < h ? w : (w + 1) / 2 * 2;
      if (!std::equal(got.pixels().begin() + at, got.pixels().begin() + at + bytes, expected + at)) return int(r);
    }
    return -1;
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
    auto src = *upload_bgra(device, noise(w, h, 0));
    auto dst = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
    const std::uint32_t pitch = dst.row_pitch();
    std::vector<std::uint8_t> expected(dst.pixels().size());
    bgra_to_nv12_bt709(src.pixels().data(), src.row_pitch(), w, h, expected.data(), pitch,
                       expected.data() + dst.chroma_offset(), pitch);
    auto conv = *VideoConverter::create(device, w, h, w, h);
    for (int frame = 0; frame < 3; ++frame) {
      std::fill(dst.pixels().begin(), dst.pixels().end(), std::uint8_t{0x55});
      ASSERT_TRUE(video_processor_convert(conv, src, dst).ok());
      ASSERT_EQ(first_different_row(dst, expected.data()), -1) << "frame " << frame;
    }
  }
}

// A scaled picture is the source scaled bilinearly and converted with the one matrix. Against
// bilinear filtering and the exact matrix in floating point on smooth waves (a picture shifted by a
// pixel, or bands that meet at the wrong row, fall far short of the bound), and byte for byte the
// picture scaled whole and then converted, however many bands it took: down by 3/4 (the balanced
// preset on a 1440p screen), by exactly half (which libyuv scales with kernels of its own), to odd
// sizes, and up.
TEST_F(ConverterTest, ScaledPictureIsTheBilinearScaleConverted) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const Case c : {Case{2560, 1440, 1920, 1080}, Case{2560, 1440, 1280, 720}, Case{1600, 1000, 1281, 801},
                       Case{1280, 720, 1920, 1080}, Case{161, 121, 80, 60}}) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    const CpuFrame source = waves(c.sw, c.sh);
    auto src = *upload_bgra(device, source);
    auto dst = *FrameSurface::create(device, c.dw, c.dh, PixelFormat::Nv12);
    const std::uint32_t pitch = dst.row_pitch();
    auto conv = *VideoConverter::create(device, c.sw, c.sh, c.dw, c.dh);
    std::vector<std::uint8_t> scaled(std::size_t(c.dw) * c.dh * 4), expected(dst.pixels().size());
    scale_bgra(source.data.data(), c.sw * 4, c.sw, c.sh, scaled.data(), c.dw * 4, c.dw, c.dh);
    bgra_to_nv12_bt709(scaled.data(), c.dw * 4, c.dw, c.dh, expected.data(), pitch, expected.data() + dst.chroma_offset(),
                       pitch);
    for (int frame = 0; frame < 2; ++frame) {
      std::fill(dst.pixels().begin(), dst.pixels().end(), std::uint8_t{0x55});
      ASSERT_TRUE(video_processor_convert(conv, src, dst).ok());
      ASSERT_EQ(first_different_row(dst, expected.data()), -1) << "frame " << frame;
    }
    // Each output pixel's B, G, R: the source mixed between its four nearest samples around the
    // pixel's centre.
    auto coord = [](std::uint32_t d, std::uint32_t dn, std::uint32_t sn) {
      return std::clamp((d + 0.5) * sn / dn - 0.5, 0.0, double(sn - 1));
    };
    auto bilinear = [&](std::uint32_t x, std::uint32_t r, double out[3]) {
      const double fx = coord(x, c.dw, c.sw), fy = coord(r, c.dh, c.sh);
      const std::uint32_t x0 = std::uint32_t(fx), y0 = std::uint32_t(fy);
      const std::uint32_t x1 = std::min(x0 + 1, c.sw - 1), y1 = std::min(y0 + 1, c.sh - 1);
      for (int k = 0; k < 3; ++k) {
        auto at = [&](std::uint32_t xx, std::uint32_t yy) { return double(source.data[(std::size_t(yy) * c.sw + xx) * 4 + k]); };
        const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * (fx - x0);
        const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * (fx - x0);
        out[k] = top + (bottom - top) * (fy - y0);
      }
    };
    double luma_error = 0, chroma_error = 0;
    const auto px = dst.pixels();
    for (std::uint32_t r = 0; r < c.dh; r += 2) {
      for (std::uint32_t x = 0; x < c.dw; x += 2) {
        double block[3] = {0, 0, 0};
        for (std::uint32_t dy = 0; dy < 2; ++dy) {
          for (std::uint32_t dx = 0; dx < 2; ++dx) {
            const std::uint32_t xx = std::min(x + dx, c.dw - 1), yy = std::min(r + dy, c.dh - 1);
            double bgr[3];
            bilinear(xx, yy, bgr);
            for (int k = 0; k < 3; ++k) block[k] += bgr[k] / 4;
            if (xx != x + dx || yy != r + dy) continue;  // an odd edge counts twice in chroma alone
            const double e = px[std::size_t(yy) * pitch + xx] - ExactBt709::y(bgr[2], bgr[1], bgr[0]);
            luma_error += e * e;
          }
        }
        const std::uint8_t* uv = &px[dst.chroma_offset() + std::size_t(r / 2) * pitch + x];
        const double eu = uv[0] - ExactBt709::u(block[2], block[1], block[0]);
        const double ev = uv[1] - ExactBt709::v(block[2], block[1], block[0]);
        chroma_error += eu * eu + ev * ev;
      }
    }
    const double luma_psnr = 10 * std::log10(255.0 * 255.0 * c.dw * c.dh / std::max(luma_error, 1e-9));
    const double chroma_psnr =
        10 * std::log10(255.0 * 255.0 * 2 * ((c.dw + 1) / 2) * ((c.dh + 1) / 2) / std::max(chroma_error, 1e-9));
    EXPECT_GT(luma_psnr, 41) << "luma";
    EXPECT_GT(chroma_psnr, 41) << "chroma";
  }
}

// Converting only what changed into the conversion of the previous picture gives the bytes of a whole
// conversion of the new one: rectangles at odd rows and columns (widened to the 2x2 chroma blocks
// they touch), at the right and bottom edges of an odd-sized picture, reaching past it, overlapping,
// empty, a column one pixel wide; at the picture's own size and scaled (down to odd sizes, by exactly
// half, up). What is out of the changes' reach is left as it was: a change in the top left corner
// does not convert the bottom right one.
TEST_F(ConverterTest, ConvertingTheChangesMatchesAWholeConversion) {
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  struct Case {
    const char* name;
    std::vector<PictureRect> changed;  // on a 161x121 picture, doubled on a 322x242 one
  };
  const Case cases[] = {
      {"one odd rectangle", {{3, 5, 40, 27}}},
      {"a single pixel", {{9, 9, 10, 10}}},
      {"right and bottom edges", {{150, 100, 161, 121}}},
      {"past the picture", {{120, 90, 4000, 4000}}},
      {"overlapping and empty", {{10, 10, 60, 60}, {30, 30, 90, 70}, {50, 50, 50, 80}}},
      {"a column one pixel wide", {{101, 0, 102, 121}}},
  };
  for (const Size z : {Size{161, 121, 161, 121}, Size{161, 121, 120, 91}, Size{161, 121, 250, 187},
                       Size{322, 242, 161, 121}, Size{322, 242, 240, 180}}) {
    SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " -> " + std::to_string(z.dw) + "x" +
                 std::to_string(z.dh));
    const std::uint32_t k = z.sw / 161;
    const CpuFrame before = noise(z.sw, z.sh, 0), fresh = noise(z.sw, z.sh, 7);
    auto conv = *VideoConverter::create(device, z.sw, z.sh, z.dw, z.dh);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<PictureRect> changed;
      for (PictureRect r : c.changed) changed.push_back({r.left * k, r.top * k, r.right * k, r.bottom * k});
      // The new picture: the old one with the changed rectangles taken from `fresh`.
      CpuFrame after = before;
      for (PictureRect r : changed) {
        for (std::uint32_t y = r.top; y < std::min(r.bottom, z.sh); ++y) {
          for (std::uint32_t x = r.left; x < std::min(r.right, z.sw); ++x) {
            std::copy_n(fresh.data.begin() + (std::size_t(y) * z.sw + x) * 4, 4, after.data.begin() + (std::size_t(y) * z.sw + x) * 4);
          }
        }
      }
      auto got = *FrameSurface::create(device, z.dw, z.dh, PixelFormat::Nv12);
      auto expected = *FrameSurface::create(device, z.dw, z.dh, PixelFormat::Nv12);
      ASSERT_TRUE(video_processor_convert(conv, *upload_bgra(device, before), got).ok());
      ASSERT_TRUE(video_processor_convert_changed(conv, *upload_bgra(device, after), got, changed).ok());
      ASSERT_TRUE(video_processor_convert(conv, *upload_bgra(device, after), expected).ok());
      ASSERT_EQ(first_different_row(got, expected.pixels().data()), -1);
    }
    auto got = *FrameSurface::create(device, z.dw, z.dh, PixelFormat::Nv12);
    ASSERT_TRUE(video_processor_convert(conv, *upload_bgra(device, before), got).ok());
    std::vector<std::uint8_t> kept(got.pixels().begin(), got.pixels().end());
    for (std::uint32_t r = z.dh / 2; r < z.dh; ++r) {
      std::fill_n(got.pixels().begin() + std::size_t(r) * got.row_pitch() + z.dw / 2, z.dw - z.dw / 2, std::uint8_t{0x55});
      std::fill_n(kept.begin() + std::size_t(r) * got.row_pitch() + z.dw / 2, z.dw - z.dw / 2, std::uint8_t{0x55});
    }
    ASSERT_TRUE(video_processor_convert_changed(conv, *upload_bgra(device, fresh), got,
                                                std::vector<PictureRect>{{3 * k, 5 * k, 20 * k, 17 * k}}).ok());
    for (std::uint32_t r = z.dh / 2; r < z.dh; ++r) {
      const std::size_t at = std::size_t(r) * got.row_pitch() + z.dw / 2;
      ASSERT_TRUE(std::equal(kept.begin() + at, kept.begin() + at + (z.dw - z.dw / 2), got.pixels().begin() + at))
          << "luma row " << r;
    }
  }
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
