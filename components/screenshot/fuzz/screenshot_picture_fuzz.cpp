// Pictures of any size, stride and buffer length: the screenshot encoder refuses or encodes them,
// and never reads outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "screenshot/screenshot_encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  // Header: width, height (1..64 each, 0 kept as is), stride and chroma stride deltas, format, limit.
  const std::uint32_t width = data[0] % 65;
  const std::uint32_t height = data[1] % 65;
  const std::uint32_t stride = data[2] == 0 ? 0 : width * ((data[6] & 1) ? 1u : 4u) + (data[2] % 16) - 4;
  const std::uint32_t chroma_stride = data[3] % 80;
  const auto format = (data[4] & 1) ? node::ScreenshotPixelFormat::Nv12 : node::ScreenshotPixelFormat::Bgra8;
  const std::uint32_t max_side = 1 + data[5] % 80;
  // The picture's bytes live in their own allocation so that a read past them is caught.
  const std::size_t n = size - 8;
  auto* copy = new std::uint8_t[n == 0 ? 1 : n];
  std::memcpy(copy, data + 8, n);
  node::PictureView view{base::ByteView(copy, n), width, height, stride, format, chroma_stride};
  node::ScreenshotOptions options{max_side, static_cast<std::uint8_t>(1 + data[7] % 100)};
  auto shot = node::encode_screenshot_jpeg(options, view);
  if (shot.ok() && (shot.value().width_px > max_side || shot.value().height_px > max_side)) __builtin_trap();
  delete[] copy;
  return 0;
}
