// The one colour matrix of the video path: BT.709 with limited (studio, 16-235) range, used to turn
// captured BGRA into NV12 for the encoder and decoded NV12 back into BGRA for the viewer.
#pragma once

#include <cstdint>

namespace media {

// bgra_to_nv12_bt709() converts a BGRA picture (width x height, `bgra_pitch` bytes per row) into
// NV12 planes; chroma is averaged over each 2x2 block (odd edges repeat the last row or column).
// The chroma plane has ceil(height / 2) rows of ceil(width / 2) U,V pairs.
void bgra_to_nv12_bt709(const std::uint8_t* bgra, std::uint32_t bgra_pitch, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* y_plane, std::uint32_t y_pitch, std::uint8_t* uv_plane,
                        std::uint32_t uv_pitch);

// nv12_to_bgra_bt709() is the inverse, writing opaque BGRA.
void nv12_to_bgra_bt709(const std::uint8_t* y_plane, std::uint32_t y_pitch, const std::uint8_t* uv_plane,
                        std::uint32_t uv_pitch, std::uint32_t width, std::uint32_t height, std::uint8_t* bgra,
                        std::uint32_t bgra_pitch);

// scale_bgra() scales a BGRA picture into another size (bilinear).
void scale_bgra(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width, std::uint32_t src_height,
                std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width, std::uint32_t dst_height);

// scale_bgra_part() writes only the destination columns [col_begin, col_end) of rows [row_begin,
// row_end), the same bytes scale_bgra() writes there, so that bands of a picture can be scaled on
// different threads and a picture that changed in one place scaled again there alone. `col_begin`
// is a multiple of kScaleBgraColumns and `col_end` one too or the destination width: libyuv's vector
// kernels take columns in groups from the first one written, and round the last few apart.
inline constexpr std::uint32_t kScaleBgraColumns = 32;
void scale_bgra_part(const std::uint8_t* src, std::uint32_t src_pitch, std::uint32_t src_width,
                     std::uint32_t src_height, std::uint8_t* dst, std::uint32_t dst_pitch, std::uint32_t dst_width,
                     std::uint32_t dst_height, std::uint32_t col_begin, std::uint32_t col_end, std::uint32_t row_begin,
                     std::uint32_t row_end);

// scale_bgra_reach() is the span of destination columns (or rows) of a scale_bgra() from `src_size`
// to `dst_size` that read any of the source columns (or rows) [src_first, src_last]; a little wider
// than the exact reach, never narrower. `src_first` <= `src_last` < `src_size`.
struct SampleSpan {
  std::uint32_t first = 0, last = 0;
};
SampleSpan scale_bgra_reach(std::uint32_t src_first, std::uint32_t src_last, std::uint32_t src_size,
                            std::uint32_t dst_size);

// scale_nv12() scales NV12 planes into another size (bilinear on each plane); the destination chroma
// plane has ceil(dst_height / 2) rows of ceil(dst_width / 2) pairs. Scaling before the conversion to
// BGRA touches 1.5 instead of 4 bytes a pixel, and converts only the pixels that are shown.
void scale_nv12(const std::uint8_t* src_y, std::uint32_t src_y_pitch, const std::uint8_t* src_uv,
                std::uint32_t src_uv_pitch, std::uint32_t src_width, std::uint32_t src_height, std::uint8_t* dst_y,
                std::uint32_t dst_y_pitch, std::uint8_t* dst_uv, std::uint32_t dst_uv_pitch, std::uint32_t dst_width,
                std::uint32_t dst_height);

// scale_nv12_rows() writes only the destination luma rows [row_begin, row_end) (`row_begin` even) and
// the chroma rows that go with them, and of those only the luma columns [col_begin, col_end)
// (`col_begin` even) and the chroma pairs that go with them, exactly as scale_nv12() would: bands of
// one picture can be scaled on different threads, and a picture that changed in one place can be
// scaled again there alone.
void scale_nv12_rows(const std::uint8_t* src_y, std::uint32_t src_y_pitch, const std::uint8_t* src_uv,
                     std::uint32_t src_uv_pitch, std::uint32_t src_width, std::uint32_t src_height,
                     std::uint8_t* dst_y, std::uint32_t dst_y_pitch, std::uint8_t* dst_uv, std::uint32_t dst_uv_pitch,
                     std::uint32_t dst_width, std::uint32_t dst_height, std::uint32_t row_begin, std::uint32_t row_end,
                     std::uint32_t col_begin = 0, std::uint32_t col_end = UINT32_MAX);

// scale_rows_read() is the first and the last source row (or column) that destination row `dst_row`
// of a scale_nv12() plane from `src_rows` to `dst_rows` rows reads: a picture redrawn where it
// changed must redraw every destination row that reads a changed source row.
struct SourceRows {
  std::uint32_t first = 0, last = 0;
};
SourceRows scale_rows_read(std::uint32_t dst_row, std::uint32_t dst_rows, std::uint32_t src_rows);

}  // namespace media
