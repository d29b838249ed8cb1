/*
 * Turns a picture in memory into a JPEG within a size limit. The work runs in a fixed order: check
 * the picture, convert it to packed RGB, shrink it if it is too large, then compress. The
 * conversions index the buffer without bounds checks, so they depend on check_picture() having
 * accepted the same picture. The check and the conversions take their strides from the same
 * helpers, which keeps what is checked equal to what is read. The read-back overload fetches a
 * picture first and then joins this path.
 */
#include "screenshot/screenshot_encoder.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace node {

namespace {

// Widened before multiplying, because width × 4 can exceed 32 bits.
std::uint64_t bgra_stride(const PictureView& p) { return p.stride != 0 ? p.stride : std::uint64_t{p.width} * 4; }
std::uint64_t luma_stride(const PictureView& p) { return p.stride != 0 ? p.stride : p.width; }
// A zero falls through twice: to the luma stride, and from there to the width when that is zero
// too.
std::uint64_t chroma_stride(const PictureView& p) { return p.chroma_stride != 0 ? p.chroma_stride : luma_stride(p); }
// A chroma row holds `width` bytes, as the read-back packs it: at an odd width the last U has no V.
std::uint64_t chroma_row_bytes(const PictureView& p) { return p.width; }

std::uint8_t clamp_u8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

std::string_view to_string(ScreenshotPixelFormat format) {
  switch (format) {
    case ScreenshotPixelFormat::Bgra8: return "Bgra8";
    case ScreenshotPixelFormat::Nv12: return "Nv12";
  }
  return "unknown";
}

std::string_view to_string(ScreenshotErrorKind kind) {
  switch (kind) {
    case ScreenshotErrorKind::Readback: return "readback";
    case ScreenshotErrorKind::Encode: return "encode";
  }
  return "unknown";
}

std::string ScreenshotError::display() const {
  return "screenshot " + std::string(to_string(kind)) + " failed: " + message;
}

base::Status check_picture(const PictureView& p) {
  if (p.width == 0 || p.height == 0) return base::invalid_input("picture has no pixels");
  // 128-bit sums: strides and heights near the 32-bit limit must not wrap into a small size.
  using Wide = unsigned __int128;
  const Wide w = p.width;
  const Wide h = p.height;
  Wide needed = 0;
  if (p.format == ScreenshotPixelFormat::Bgra8) {
    if (bgra_stride(p) < w * 4) return base::invalid_input("bgra stride is shorter than a row");
    // The last row counts without its padding: a 2x2 picture at stride 12 needs 12 + 8 = 20 bytes,
    // not 24.
    needed = Wide{bgra_stride(p)} * (h - 1) + w * 4;
  } else {
    if (luma_stride(p) < w) return base::invalid_input("nv12 stride is shorter than a row");
    if (chroma_stride(p) < chroma_row_bytes(p)) return base::invalid_input("nv12 chroma stride is shorter than a row");
    const Wide chroma_rows = (h + 1) / 2;
    // Luma counts h full strides, padding included, because the chroma plane starts at stride ×
    // height. Only the last chroma row goes without padding. A packed 3x2 picture needs 3 × 2 + 0
    // + 3 = 9 bytes.
    needed = Wide{luma_stride(p)} * h + Wide{chroma_stride(p)} * (chroma_rows - 1) + chroma_row_bytes(p);
  }
  if (Wide{p.data.size()} < needed) {
    // std::to_string takes no 128-bit value, and a plain cast could report a small, misleading
    // size.
    const std::string need = needed > Wide{UINT64_MAX} ? std::string("more than 2^64")
                                                       : std::to_string(static_cast<std::uint64_t>(needed));
    return base::invalid_input("picture of " + std::to_string(p.width) + "x" + std::to_string(p.height) + " needs " +
                               need + " bytes, got " + std::to_string(p.data.size()));
  }
  return {};
}

base::Bytes bgra_to_rgb(const PictureView& p) {
  base::Bytes out;
  out.reserve(std::size_t{p.width} * p.height * 3);
  const std::uint64_t stride = bgra_stride(p);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* row = p.data.data() + stride * y;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* px = row + std::size_t{x} * 4;
      // The source order is B, G, R, A, so the bytes are taken backwards and the fourth is
      // skipped.
      out.push_back(px[2]);
      out.push_back(px[1]);
      out.push_back(px[0]);
    }
  }
  return out;
}

base::Bytes nv12_to_rgb(const PictureView& p) {
  base::Bytes out;
  out.reserve(std::size_t{p.width} * p.height * 3);
  const std::uint64_t ls = luma_stride(p);
  const std::uint64_t cs = chroma_stride(p);
  const std::uint8_t* chroma = p.data.data() + ls * p.height;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* luma_row = p.data.data() + ls * y;
    // Two luma rows share one chroma row; with an odd height the last chroma row serves a single
    // luma row.
    const std::uint8_t* chroma_row = chroma + cs * (y / 2);
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const int Y = luma_row[x];
      const std::size_t pair = x & ~1u;
      const int U = chroma_row[pair] - 128;
      // The lone last column of an odd width borrows the V of the pair to its left (none: neutral).
      int V = 0;
      // At width 33 the last x is 32 and its pair starts at 32. Byte 33 would lie outside the row,
      // so V comes from byte 31. At width 1 there is no pair to the left and V stays 0.
      if (pair + 1 < p.width) {
        V = chroma_row[pair + 1] - 128;
      } else if (pair >= 2) {
        V = chroma_row[pair - 1] - 128;
      }
      // Full-range BT.601 in 8.8 fixed point; >> on a negative value rounds towards minus infinity.
      out.push_back(clamp_u8(Y + ((V * 359) >> 8)));
      // For Y 128, U -128 and V 127 the sum is 23241 - 11264 = 11977, and 11977 >> 8 = 46 gives G
      // 82.
      out.push_back(clamp_u8(Y - ((V * 183 + U * 88) >> 8)));
      out.push_back(clamp_u8(Y + ((U * 454) >> 8)));
    }
  }
  return out;
}

base::Bytes resize_rgb_bilinear(base::ByteView rgb, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                                std::uint32_t th) {
  base::Bytes out(std::size_t{tw} * th * 3);
  // Empty or short input returns the buffer at its full target size with nothing sampled into it,
  // so the caller gets no error. This check also protects the divisions and the sw - 1 and sh - 1
  // below.
  if (sw == 0 || sh == 0 || tw == 0 || th == 0 || rgb.size() < std::size_t{sw} * sh * 3) return out;
  // Positions carry 8 fraction bits and the step rounds down: 1920 to 1600 columns gives 307,
  // slightly under 1.2 × 256.
  const std::uint64_t step_x = std::uint64_t{sw} * 256 / tw;
  const std::uint64_t step_y = std::uint64_t{sh} * 256 / th;
  const std::uint64_t max_fx = std::uint64_t{sw - 1} * 256;
  const std::uint64_t max_fy = std::uint64_t{sh - 1} * 256;
  std::uint8_t* dst = out.data();
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    // The 128 shifts the sample point by half a source pixel. The cap keeps it on the last source
    // row, where y1 equals y0.
    const std::uint64_t fy = std::min(ty * step_y + 128, max_fy);
    const std::uint64_t y0 = fy >> 8;
    const std::uint64_t y1 = std::min<std::uint64_t>(y0 + 1, sh - 1);
    const std::uint64_t wy = fy & 255;
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      const std::uint64_t fx = std::min(tx * step_x + 128, max_fx);
      const std::uint64_t x0 = fx >> 8;
      const std::uint64_t x1 = std::min<std::uint64_t>(x0 + 1, sw - 1);
      const std::uint64_t wx = fx & 255;
      const std::uint8_t* p00 = rgb.data() + (y0 * sw + x0) * 3;
      const std::uint8_t* p01 = rgb.data() + (y1 * sw + x0) * 3;
      const std::uint8_t* p10 = rgb.data() + (y0 * sw + x1) * 3;
      const std::uint8_t* p11 = rgb.data() + (y1 * sw + x1) * 3;
      for (int c = 0; c < 3; ++c) {
        // The four weights add up to 65536, so a flat area keeps its value, and 32768 rounds to
        // nearest. Halfway between 0 and 255 in one row: 255 × 128 × 256 + 32768 = 8388608, and >>
        // 16 gives 128.
        const std::uint64_t v = p00[c] * (256 - wx) * (256 - wy) + p01[c] * (256 - wx) * wy +
                                p10[c] * wx * (256 - wy) + p11[c] * wx * wy + 32768;
        *dst++ = static_cast<std::uint8_t>(v >> 16);
      }
    }
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> screenshot_target_size(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t max_side) {
  const std::uint64_t longest = std::max(width, height);
  // A longest side of 0 leaves here whatever the limit, so the division below cannot be by zero.
  if (max_side >= longest) return {width, height};
  const auto scale = [&](std::uint32_t side) {
    // The product needs 64 bits. With a limit of 1600, 10000x2 gives 2 × 1600 / 10000 = 0 for the
    // height, which is raised to 1.
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::uint64_t{side} * max_side / longest));
  };
  return {scale(width), scale(height)};
}

ScreenshotResult encode_screenshot_jpeg(const ScreenshotOptions& options, const PictureView& picture) {
  // Must come before any conversion, since those read the buffer on trust of this result.
  if (auto ok = check_picture(picture); !ok.ok()) return ScreenshotError{ScreenshotErrorKind::Readback, ok.error().message};
  base::Bytes rgb = picture.format == ScreenshotPixelFormat::Nv12 ? nv12_to_rgb(picture) : bgra_to_rgb(picture);
  const auto [tw, th] = screenshot_target_size(picture.width, picture.height, options.max_side);
  if (tw != picture.width || th != picture.height) {
    rgb = resize_rgb_bilinear(rgb, picture.width, picture.height, tw, th);
  }
  // A max_side above 65535 can let a side through that JPEG cannot store; that surfaces here as an
  // Encode error.
  auto jpeg = encode_jpeg_rgb(rgb, tw, th, options.quality);
  if (!jpeg.ok()) return ScreenshotError{ScreenshotErrorKind::Encode, jpeg.error().message};
  return Screenshot{std::move(jpeg).value(), tw, th, picture.width, picture.height};
}

ScreenshotResult encode_screenshot_jpeg(const ScreenshotOptions& options,
                                        const std::function<base::Result<CpuPicture>()>& read_back) {
  auto picture = read_back();
  if (!picture.ok()) return ScreenshotError{ScreenshotErrorKind::Readback, picture.error().message};
  // The view borrows the bytes owned by the local picture, which lives until this call returns. A
  // read-back that succeeds with too few bytes still ends as a Readback error, through
  // check_picture().
  return encode_screenshot_jpeg(options, picture->view());
}

}  // namespace node
