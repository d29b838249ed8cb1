// Drawing decoded pictures into a back buffer: odd sizes, both formats, clipping to the visible area.
#include "frame_compose.hpp"

#include <gtest/gtest.h>

#include "codec/color_convert.hpp"

namespace media {
namespace {

struct Target {
  std::vector<std::uint8_t> pixels;
  BgraTarget view;
  Target(std::uint32_t w, std::uint32_t h, std::uint32_t pad) : pixels(static_cast<std::size_t>(w * 4 + pad) * h, 0x77) {
    view = {pixels.data(), w * 4 + pad, w, h};
  }
  std::uint32_t bgr(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &pixels[static_cast<std::size_t>(y) * view.pitch + x * 4];
    return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
  }
};

// A surface filled with one colour (0xRRGGBB) in either format.
FrameSurface solid(const FrameDevice& device, std::uint32_t w, std::uint32_t h, PixelFormat format, std::uint32_t rgb) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = rgb & 0xFF;
    bgra[i + 1] = (rgb >> 8) & 0xFF;
    bgra[i + 2] = (rgb >> 16) & 0xFF;
    bgra[i + 3] = 255;
  }
  auto surface = FrameSurface::create(device, w, h, format);
  EXPECT_TRUE(surface.ok());
  auto px = surface->pixels();
  if (format == PixelFormat::Bgra8) {
    std::copy(bgra.begin(), bgra.end(), px.begin());
  } else {
    bgra_to_nv12_bt709(bgra.data(), w * 4, w, h, px.data(), surface->row_pitch(), px.data() + surface->chroma_offset(),
                       surface->row_pitch());
  }
  return *surface;
}

bool near(std::uint32_t a, std::uint32_t b) {
  for (int s : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > 24) return false;
  }
  return true;
}

TEST(FrameCompose, PictureInRectangleBlackAroundIt) {
  auto device = create_device();
  ASSERT_TRUE(device.ok());
  struct Case {
    const char* name;
    PixelFormat format;
    std::uint32_t sw, sh, vw, vh;  // surface and visible size
    DestRect rect;
  } cases[] = {
      {"nv12 odd, scaled", PixelFormat::Nv12, 33, 17, 33, 17, {3, 5, 41, 23}},
      {"nv12 same size", PixelFormat::Nv12, 31, 9, 31, 9, {0, 1, 31, 9}},
      {"nv12 visible smaller", PixelFormat::Nv12, 64, 64, 30, 20, {10, 0, 30, 20}},
      {"nv12 visible larger", PixelFormat::Nv12, 16, 16, 40, 40, {2, 2, 16, 16}},
      {"bgra scaled", PixelFormat::Bgra8, 21, 13, 21, 13, {0, 0, 47, 50}},
      {"bgra same size", PixelFormat::Bgra8, 20, 10, 20, 10, {7, 3, 20, 10}},
      {"empty rect", PixelFormat::Nv12, 8, 8, 8, 8, {0, 0, 0, 0}},
      {"rect past the buffer", PixelFormat::Bgra8, 8, 8, 8, 8, {40, 40, 30, 30}},
  };
  ComposeScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSurface surface = solid(*device, c.sw, c.sh, c.format, 0x20C040);
    Target t(50, 50, 12);
    ASSERT_TRUE(compose_frame(surface, c.vw, c.vh, c.rect, t.view, scratch));
    const std::uint32_t right = std::min(c.rect.x + c.rect.width, 50u), bottom = std::min(c.rect.y + c.rect.height, 50u);
    for (std::uint32_t y = 0; y < 50; ++y) {
      for (std::uint32_t x = 0; x < 50; ++x) {
        const bool inside = x >= c.rect.x && x < right && y >= c.rect.y && y < bottom;
        if (inside) {
          ASSERT_TRUE(near(t.bgr(x, y), 0x20C040)) << x << "," << y << " " << std::hex << t.bgr(x, y);
        } else {
          ASSERT_EQ(t.bgr(x, y), 0u) << x << "," << y;
        }
      }
    }
    // Row padding beyond the buffer's width is never written.
    EXPECT_EQ(t.pixels[50 * 4], 0x77);
  }
}

// A scaled picture keeps its layout: each quadrant of the source lands in the same quadrant of the
// rectangle, in its own colour (a mix-up of rows, columns or chroma planes would show here).
TEST(FrameCompose, ScaledNv12KeepsEachQuadrantInPlace) {
  auto device = create_device();
  ASSERT_TRUE(device.ok());
  constexpr std::uint32_t kW = 64, kH = 48;
  const std::uint32_t colours[4] = {0xE02020, 0x20E020, 0x2020E0, 0xE0E020};  // top left, top right, bottom ...
  std::vector<std::uint8_t> bgra(kW * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const std::uint32_t rgb = colours[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)];
      std::uint8_t* p = &bgra[(y * kW + x) * 4];
      p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF, p[3] = 255;
    }
  }
  auto surface = FrameSurface::create(*device, kW, kH, PixelFormat::Nv12);
  ASSERT_TRUE(surface.ok());
  auto px = surface->pixels();
  bgra_to_nv12_bt709(bgra.data(), kW * 4, kW, kH, px.data(), surface->row_pitch(), px.data() + surface->chroma_offset(),
                     surface->row_pitch());
  ComposeScratch scratch;
  for (const DestRect rect : {DestRect{1, 2, 31, 23}, DestRect{0, 0, 50, 50}}) {
    SCOPED_TRACE(rect.width);
    Target t(50, 50, 0);
    ASSERT_TRUE(compose_frame(*surface, kW, kH, rect, t.view, scratch));
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t x = rect.x + rect.width * (q % 2 ? 3 : 1) / 4;
      const std::uint32_t y = rect.y + rect.height * (q / 2 ? 3 : 1) / 4;
      EXPECT_TRUE(near(t.bgr(x, y), colours[q])) << q << ": " << std::hex << t.bgr(x, y);
    }
  }
}

// Large pictures are drawn in bands on several threads: every byte must come out as the one-thread
// path draws it, odd sizes included, frame after frame.
TEST(FrameCompose, LargePictureInBandsMatchesOneThread) {
  auto device = create_device();
  ASSERT_TRUE(device.ok());
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const Case c : {Case{1920, 1080, 1280, 720}, Case{1920, 1080, 1920, 1080}, Case{1281, 801, 1001, 601},
                       Case{1281, 801, 1281, 801}}) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    auto surface = FrameSurface::create(*device, c.sw, c.sh, PixelFormat::Nv12);
    ASSERT_TRUE(surface.ok());
    auto px = surface->pixels();
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    const std::uint32_t pitch = surface->row_pitch();
    const std::uint8_t* y = px.data();
    const std::uint8_t* uv = px.data() + surface->chroma_offset();
    // The one-thread drawing: the whole planes scaled, then converted in one pass.
    Target expected(c.dw, c.dh, 0);
    if (c.dw == c.sw && c.dh == c.sh) {
      nv12_to_bgra_bt709(y, pitch, uv, pitch, c.sw, c.sh, expected.pixels.data(), c.dw * 4);
    } else {
      const std::uint32_t uv_pitch = (c.dw + 1) / 2 * 2;
      std::vector<std::uint8_t> sy(std::size_t(c.dw) * c.dh), suv(std::size_t(uv_pitch) * ((c.dh + 1) / 2));
      scale_nv12(y, pitch, uv, pitch, c.sw, c.sh, sy.data(), c.dw, suv.data(), uv_pitch, c.dw, c.dh);
      nv12_to_bgra_bt709(sy.data(), c.dw, suv.data(), uv_pitch, c.dw, c.dh, expected.pixels.data(), c.dw * 4);
    }
    ComposeScratch scratch;
    for (int frame = 0; frame < 3; ++frame) {
      Target t(c.dw, c.dh, 0);
      ASSERT_TRUE(compose_frame(*surface, c.sw, c.sh, {0, 0, c.dw, c.dh}, t.view, scratch));
      ASSERT_NE(scratch.bands, nullptr);
      ASSERT_TRUE(t.pixels == expected.pixels) << "frame " << frame;
    }
  }
}

}  // namespace
}  // namespace media
