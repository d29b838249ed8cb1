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

// Redrawing only what changed: after each picture of a sequence, drawn in turn into two buffers (or
// into one), the buffer holds exactly what a whole drawing of that picture gives, and the area said to
// be written includes every pixel in which that picture differs from the one before it (what a window
// showing the earlier picture needs again). The changes reach single luma rows, single chroma bytes,
// the first and last rows and columns, narrow and wide blocks, a moving block and the whole picture;
// the layout changes midway, and the buffers are lost once, which must be drawn whole.
TEST(FrameCompose, RedrawMatchesWholeDrawingAfterEachChange) {
  auto device = create_device();
  ASSERT_TRUE(device.ok());
  struct Case {
    const char* name;
    std::uint32_t sw, sh;  // the surface
    DestRect rect;
    std::uint32_t tw, th;  // the buffers
  } cases[] = {
      {"1080p into 720p", 1920, 1080, {0, 0, 1280, 720}, 1280, 720},
      {"scaled down, odd", 64, 48, {3, 5, 41, 23}, 50, 40},
      {"same size, odd", 33, 17, {2, 1, 33, 17}, 40, 20},
      {"scaled up", 20, 14, {0, 3, 47, 33}, 50, 40},
  };
  // What changes from one picture to the next: luma rows [top, bottom) of the surface in columns
  // [left, right) (negative: from the bottom or the right edge; right 0 is the right edge), or the
  // chroma byte `chroma_byte` of one chroma row; `visible` shrinks the visible area (another layout),
  // `lose` loses the buffers' contents before the picture is drawn.
  struct Step {
    const char* name;
    int luma_top = 0, luma_bottom = 0;  // negative: from the bottom
    int chroma_row = -1000;
    bool all = false, lose = false, smaller = false;
    int left = 0, right = 0;
    int chroma_byte = -1;
    bool twin = false;  // the same rows change in the last two columns too
  } steps[] = {
      {"first"},
      {"one luma row", 7, 8},
      {"nothing"},
      {"one chroma byte, last row", 0, 0, -1},
      {"a block", 3, 12},
      {"first row", 0, 1},
      {"last row", -1, 0},
      {"a chroma byte, first row", 0, 0, 0},
      {.name = "a narrow block", .luma_top = 4, .luma_bottom = 11, .left = 5, .right = 9},
      {.name = "the first pixel", .luma_top = 0, .luma_bottom = 1, .left = 0, .right = 1},
      {.name = "the last pixel", .luma_top = -1, .luma_bottom = 0, .left = -1, .right = 0},
      {.name = "a chroma byte, first column", .chroma_row = 3, .chroma_byte = 0},
      {.name = "a chroma byte, in the middle", .chroma_row = 2, .chroma_byte = 7},
      {.name = "two narrow blocks far apart", .luma_top = 1, .luma_bottom = 6, .left = 1, .right = 3, .twin = true},
      {"everything", 0, 0, -1000, true},
      {"smaller visible area", 2, 3, -1000, false, false, true},
      {"back to the whole area", 5, 6},
      {"buffers lost", 1, 2, -1000, false, true},
      {"one more row", 9, 10},
      {.name = "one more narrow block", .luma_top = 9, .luma_bottom = 13, .left = -6, .right = -2},
  };
  for (const Case& c : cases) {
    for (const std::size_t buffers : {std::size_t{2}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(buffers) + " buffers");
      auto surface = FrameSurface::create(*device, c.sw, c.sh, PixelFormat::Nv12);
      ASSERT_TRUE(surface.ok());
      auto px = surface->pixels();
      const std::uint32_t pitch = surface->row_pitch();
      std::uint32_t seed = 1;
      auto noise = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
      for (auto& b : px) b = noise();
      std::vector<Target> targets;
      for (std::size_t b = 0; b < buffers; ++b) targets.emplace_back(c.tw, c.th, 8);
      Target before(c.tw, c.th, 8);
      ComposeScratch scratch, whole_scratch;
      ComposeHistory history;
      int n = 0;
      for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto row_of = [&](int r) { return static_cast<std::uint32_t>(r < 0 ? int(c.sh) + r : r); };
        const std::uint32_t top = row_of(step.luma_top);
        const std::uint32_t bottom = step.luma_bottom == 0 && step.luma_top < 0 ? c.sh : row_of(step.luma_bottom);
        const auto column_of = [&](int x) { return static_cast<std::uint32_t>(x < 0 ? int(c.sw) + x : x); };
        const std::uint32_t left = column_of(step.left), right = step.right == 0 ? c.sw : column_of(step.right);
        const bool narrow = step.left != 0 || step.right != 0;
        for (std::uint32_t y = top; y < std::min(bottom, c.sh); ++y) {
          for (std::uint32_t x = left; x < right; x += narrow ? 1 : 3) px[std::size_t(y) * pitch + x] ^= 0x5A;
          if (step.twin) px[std::size_t(y) * pitch + c.sw - 2] ^= 0x5A;
        }
        if (step.chroma_row != -1000) {
          const std::uint32_t chroma_rows = (c.sh + 1) / 2;
          const std::uint32_t row = step.chroma_row < 0 ? chroma_rows - 1 : std::uint32_t(step.chroma_row);
          const std::uint32_t chroma_bytes = (c.sw / 2) * 2;
          const std::uint32_t at = step.chroma_byte < 0 ? chroma_bytes - 1 : std::min<std::uint32_t>(step.chroma_byte, chroma_bytes - 1);
          px[surface->chroma_offset() + std::size_t(row) * pitch + at] ^= 0x33;
        }
        if (step.all) {
          for (auto& b : px) b = noise();
        }
        const std::size_t buffer = static_cast<std::size_t>(n++) % buffers;
        if (step.lose) {
          history.forget();
          for (auto& t : targets) std::fill(t.pixels.begin(), t.pixels.end(), std::uint8_t{0x77});
        }
        const std::uint32_t vw = step.smaller ? c.sw - 4 : c.sw, vh = step.smaller ? c.sh - 2 : c.sh;
        Target expected(c.tw, c.th, 8);
        ASSERT_TRUE(compose_frame(*surface, vw, vh, c.rect, expected.view, whole_scratch));
        const auto drawn = redraw_frame(*surface, vw, vh, c.rect, targets[buffer].view, buffer, scratch, history);
        ASSERT_TRUE(drawn.has_value());
        ASSERT_TRUE(targets[buffer].pixels == expected.pixels) << "buffer " << buffer;
        if (n > 1 && !step.lose) {
          for (std::uint32_t y = 0; y < c.th; ++y) {
            const auto row = expected.pixels.begin() + std::ptrdiff_t(y) * expected.view.pitch;
            const auto row_before = before.pixels.begin() + std::ptrdiff_t(y) * expected.view.pitch;
            if (std::equal(row, row + c.tw * 4, row_before)) continue;
            for (std::uint32_t x = 0; x < c.tw; ++x) {
              if (std::equal(row + x * 4, row + x * 4 + 4, row_before + x * 4)) continue;
              ASSERT_TRUE(y >= drawn->top && y < drawn->bottom && x >= drawn->left && x < drawn->right)
                  << "pixel " << x << "," << y << " not written";
            }
          }
        }
        before.pixels = expected.pixels;
      }
    }
  }
}

}  // namespace
}  // namespace media
