// Screenshot encoder: one decoded picture in memory → a baseline JPEG whose longest side does not
// exceed a limit (1600 pixels at quality 80 on the controller's decode thread).
//
// The picture comes from the media devices' frame read-back, which copies a GPU texture to memory;
// the encoder itself works on that memory only, so it runs without a device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace node {

enum class ScreenshotPixelFormat { Bgra8, Nv12 };
std::string_view to_string(ScreenshotPixelFormat format);

// A picture in memory, not owned. Bgra8: `height` rows of width × 4 bytes, row r at r × stride.
// Nv12: `height` luma rows of `width` bytes at stride apart, then ⌈height / 2⌉ chroma rows of
// `width` bytes of interleaved U, V pairs at chroma_stride apart (0: `stride`), the layout a read-back
// packs: at an odd width the last column has a U only and takes the V of the pair to its left.
struct PictureView {
  base::ByteView data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // 0: tightly packed (width × 4 for Bgra8, width for Nv12)
  ScreenshotPixelFormat format = ScreenshotPixelFormat::Bgra8;
  std::uint32_t chroma_stride = 0;  // Nv12 only
};

// check_picture() refuses a picture whose buffer is too short for its size, stride and format, or
// that is empty; the conversions below require a checked picture.
base::Status check_picture(const PictureView& picture);

struct ScreenshotOptions {
  std::uint32_t max_side = 1600;  // largest allowed width or height in pixels
  std::uint8_t quality = 80;      // JPEG quality, 1..100
};

struct Screenshot {
  base::Bytes jpeg;  // a complete baseline JPEG file
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint32_t frame_width_px = 0;
  std::uint32_t frame_height_px = 0;
};

enum class ScreenshotErrorKind {
  Readback,  // reading the picture back (or the picture read back) failed
  Encode,    // the JPEG encoder failed
};
std::string_view to_string(ScreenshotErrorKind kind);

struct ScreenshotError {
  ScreenshotErrorKind kind = ScreenshotErrorKind::Encode;
  std::string message;
  // display(): "screenshot readback failed: <message>" or "screenshot encode failed: <message>".
  std::string display() const;
};

// A Screenshot or a ScreenshotError.
using ScreenshotResult = base::Result<Screenshot, ScreenshotError>;

// screenshot_target_size() is the encoded size for a frame: scaled down (rounding down, each side at
// least 1) so that its longest side is max_side, or the frame size when it already fits.
std::pair<std::uint32_t, std::uint32_t> screenshot_target_size(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t max_side);

// encode_screenshot_jpeg() converts the picture to RGB, scales it down with a bilinear filter when
// needed and encodes it. A malformed picture is a Readback error; an encoder failure an Encode error.
ScreenshotResult encode_screenshot_jpeg(const ScreenshotOptions& options, const PictureView& picture);

// A picture read back into memory that owns its bytes.
struct CpuPicture {
  base::Bytes data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // 0: tightly packed
  ScreenshotPixelFormat format = ScreenshotPixelFormat::Bgra8;
  PictureView view() const { return PictureView{data, width, height, stride, format, 0}; }
};

// The same with the read-back done by `read_back`; its error becomes a Readback error.
ScreenshotResult encode_screenshot_jpeg(const ScreenshotOptions& options,
                                        const std::function<base::Result<CpuPicture>()>& read_back);

// Building blocks on checked pictures; each allocates its packed RGB result (R, G, B per pixel,
// rows top to bottom without padding).
base::Bytes bgra_to_rgb(const PictureView& picture);
base::Bytes nv12_to_rgb(const PictureView& picture);
base::Bytes resize_rgb_bilinear(base::ByteView rgb, std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w,
                                std::uint32_t dst_h);
base::Result<base::Bytes> encode_jpeg_rgb(base::ByteView rgb, std::uint32_t width, std::uint32_t height,
                                          std::uint8_t quality);

}  // namespace node
