// Colour conversion kernels; libyuv serves scaling and the decode-side conversion.
#include "codec/color_convert.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

namespace media {

namespace {

// BT.709 limited range, coefficients scaled by 256:
//   Y  =  16 + ( 47 R + 157 G +  16 B) / 256
//   Cb = 128 + (-26 R -  86 G + 112 B) / 256
//   Cr = 128 + (112 R - 102 G -  10 B) / 256
inline std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8)); }
inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void bgra_to_nv12_bt709(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* y_plane, std::uint32_t y_pitch, std::uint8_t* uv_plane,
                        std::uint32_t uv_pitch) {
  for (std::uint32_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = bgra + std::size_t(row) * bgra_pitch;
    const std::uint8_t* bottom = row + 1 < height ? top + bgra_pitch : top;
    std::uint8_t* y0 = y_plane + std::size_t(row) * y_pitch;
    std::uint8_t* y1 = row + 1 < height ? y0 + y_pitch : nullptr;
    std::uint8_t* uv = uv_plane + std::size_t(row / 2) * uv_pitch;
    for (std::uint32_t col = 0; col < width; col += 2) {
      const std::uint32_t col1 = col + 1 < width ? col + 1 : col;
      const std::uint8_t* px[4] = {top + col * 4, top + col1 * 4, bottom + col * 4, bottom + col1 * 4};
      int sr = 0, sg = 0, sb = 0;
      for (const std::uint8_t* p : px) {
        sb += p[0];
        sg += p[1];
        sr += p[2];
      }
      y0[col] = luma(px[0][2], px[0][1], px[0][0]);
      if (col + 1 < width) y0[col + 1] = luma(px[1][2], px[1][1], px[1][0]);
      if (y1 != nullptr) {
        y1[col] = luma(px[2][2], px[2][1], px[2][0]);
        if (col + 1 < width) y1[col + 1] = luma(px[3][2], px[3][1], px[3][0]);
      }
      // Averages of the block, rounded, then the chroma rows of the matrix.
      const int r = (sr + 2) >> 2, g = (sg + 2) >> 2, b = (sb + 2) >> 2;
      uv[col] = clamp8(128 + ((-26 * r - 86 * g + 112 * b + 128) >> 8));
      uv[col + 1] = clamp8(128 + ((112 * r - 102 * g - 10 * b + 128) >> 8));
    }
  }
}

void nv12_to_bgra_bt709(const std::uint8_t* y_plane, std::uint32_t y_pitch, const std::uint8_t* uv_plane,
                        std::uint32_t uv_pitch, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra,
                        std::uint32_t bgra_pitch) {
  // libyuv's "ARGB" is B, G, R, A in memory: our BGRA.
  libyuv::NV12ToARGBMatrix(y_plane, static_cast<int>(y_pitch), uv_plane, static_cast<int>(uv_pitch), bgra,
                           static_cast<int>(bgra_pitch), &libyuv::kYuvH709Constants, static_cast<int>(width),
                           static_cast<int>(height));
}

void scale_bgra(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width, std::uint32_t src_height,
                std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width, std::uint32_t dst_height) {
  libyuv::ARGBScale(src, static_cast<int>(src_pitch), static_cast<int>(src_width), static_cast<int>(src_height), dst,
                    static_cast<int>(dst_pitch), static_cast<int>(dst_width), static_cast<int>(dst_height),
                    libyuv::kFilterBilinear);
}

}  // namespace media
