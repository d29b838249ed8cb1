// Picture helpers for the codec tests: a moving pattern and a PSNR measure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "frame_surface/frame_surface.hpp"

namespace media::testing {

// A gradient background with a bright square that moves with `t`.
inline FrameSurface pattern(const FrameDevice& device, std::uint32_t w, std::uint32_t h, int t) {
  CpuFrame f{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h, PixelFormat::Bgra8};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.data[(std::size_t(y) * w + x) * 4];
      const bool square = x >= std::uint32_t(t * 3) % w && x < std::uint32_t(t * 3) % w + 40 && y >= 30 && y < 70;
      p[0] = square ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = square ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = square ? 20 : static_cast<std::uint8_t>(128);
      p[3] = 255;
    }
  }
  return *upload_bgra(device, f);
}

// PSNR of two luma planes (packed, w x h).
inline double luma_psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

}  // namespace media::testing

namespace media::testing {

// The moving pattern with seeded grain of +-16 on top: content whose size follows the bitrate.
inline FrameSurface noise(const FrameDevice& device, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  auto base = *frame_surface_read_back(device, pattern(device, w, h, static_cast<int>(seed)));
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : base.data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(std::clamp(int(byte) + int(x % 33) - 16, 0, 255));
  }
  return *upload_bgra(device, base);
}

}  // namespace media::testing
