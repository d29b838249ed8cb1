// Helpers of the presenter tests that run against a real X server: pumping with a bounded wait,
// reading the window's pixels back through another client, and a known decoded picture.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/color_convert.hpp"
#include "viewer/presenter.hpp"

// Xlib last: its macros (None, Bool, Status) clash with test framework names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace media::x11_test {

// Waits (at most 3 s) for `done`, pumping the window meanwhile; false at once when the pump ends.
inline bool pump_until(PresenterWindow& window, const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!presenter_pump(window)) return false;
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The pixel of `window` at (x, y) as 0xRRGGBB, read by the client `probe`.
inline unsigned long pixel_at(Display* probe, unsigned long window, int x, int y) {
  XImage* img = XGetImage(probe, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return 0xDEADBEEF;
  const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

// True when each channel of `rgb` is within 24 of `want` (the BT.709 round trip is not exact).
inline bool near(unsigned long rgb, unsigned long want) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((rgb >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > 24) return false;
  }
  return true;
}

struct PixelProbe {
  int x, y;
  unsigned long rgb;
};

// Pumps until every probe shows its colour (at most 3 s).
inline bool window_shows(PresenterWindow& window, Display* probe, std::initializer_list<PixelProbe> probes) {
  return pump_until(window, [&] {
    for (const auto& p : probes) {
      if (!near(pixel_at(probe, window.x_window(), p.x, p.y), p.rgb)) return false;
    }
    return true;
  });
}

// A w x h Nv12 picture on `device` whose left half is red and right half blue, as the decoder gives it;
// rows from `green_from` on are green.
inline DecodedFrame red_blue_frame(const FrameDevice& device, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t green_from = UINT32_MAX) {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool left = x < w / 2, green = y >= green_from;
      p[0] = left || green ? 0 : 255;
      p[1] = green ? 255 : 0;
      p[2] = left && !green ? 255 : 0;
      p[3] = 255;
    }
  }
  CpuFrame nv12 = CpuFrame::make_nv12(w, h);
  bgra_to_nv12_bt709(bgra.data(), w * 4, w, h, nv12.data.data(), w, nv12.data.data() + static_cast<std::size_t>(w) * h, w);
  std::optional<FrameSurface> slot;
  if (!upload_nv12(device, nv12, slot).ok()) std::abort();
  return DecodedFrame{1, 0, *slot, w, h};
}

// Presents a picture into `window` (a 320 x 240 client area at (64, 64)) fitted, one to one and after a
// buffer resize, and checks through `probe` that it lies in its destination rectangle with black
// around it, and that it comes back after another window covered it.
inline void expect_presents_in_rectangle(PresenterWindow& window, Display* probe) {
  auto device = create_device();
  ASSERT_TRUE(device.ok());
  auto renderer = presenter_create_swap_chain(*device, window, 320, 240);
  ASSERT_TRUE(renderer.ok()) << renderer.error().to_string();
  const DecodedFrame frame = red_blue_frame(*device, 64, 32);  // fit: 320 x 160 at y 40
  EXPECT_EQ(presenter_dest_rect(*renderer, 64, 32), (DestRect{0, 40, 320, 160}));

  ASSERT_TRUE(presenter_present(*renderer, frame).ok());
  EXPECT_TRUE(window_shows(window, probe, {{80, 120, 0xFF0000}, {240, 120, 0x0000FF}, {160, 20, 0}, {160, 220, 0},
                                          {5, 39, 0}, {5, 41, 0xFF0000}}));

  renderer->set_scale(PresenterScale::OneToOne);
  ASSERT_TRUE(presenter_present(*renderer, frame).ok());
  EXPECT_TRUE(window_shows(window, probe, {{10, 10, 0xFF0000}, {50, 10, 0x0000FF}, {100, 10, 0}, {10, 100, 0}}));

  renderer->set_scale(PresenterScale::Fit);
  ASSERT_TRUE(presenter_resize_buffers(*renderer, 160, 240).ok());  // 160 x 80 at y 80
  ASSERT_TRUE(presenter_present(*renderer, frame).ok());
  EXPECT_TRUE(window_shows(window, probe, {{40, 120, 0xFF0000}, {120, 120, 0x0000FF}, {80, 60, 0}, {80, 170, 0}}));

  // Covered by a white window and uncovered again: the last picture comes back without a new frame
  // (the window has no background, so without a redraw the white would stay).
  Window cover = XCreateSimpleWindow(probe, DefaultRootWindow(probe), 64, 64, 200, 200, 0, 0, 0xFFFFFF);
  XMapRaised(probe, cover);
  XSync(probe, False);
  XDestroyWindow(probe, cover);
  XSync(probe, False);
  EXPECT_TRUE(window_shows(window, probe, {{40, 120, 0xFF0000}, {120, 120, 0x0000FF}, {80, 60, 0}}));

  // Pictures that differ in their lowest rows only (drawn and put again there alone), in turn into
  // both back buffers: the window shows each whole, the changed rows in their place.
  const DecodedFrame banded = red_blue_frame(*device, 64, 32, 24);  // green from window row 140
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(presenter_present(*renderer, banded).ok());
    EXPECT_TRUE(window_shows(window, probe, {{40, 150, 0x00FF00}, {120, 150, 0x00FF00}, {40, 100, 0xFF0000},
                                            {120, 100, 0x0000FF}, {80, 170, 0}}));
    ASSERT_TRUE(presenter_present(*renderer, frame).ok());
    EXPECT_TRUE(window_shows(window, probe, {{40, 150, 0xFF0000}, {120, 150, 0x0000FF}, {40, 100, 0xFF0000},
                                            {80, 170, 0}}));
  }
}

}  // namespace media::x11_test
