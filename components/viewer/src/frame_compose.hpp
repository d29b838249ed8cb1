// Drawing one decoded picture into a BGRA back buffer: the picture's visible area scaled into the
// destination rectangle, black everywhere else.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/page_memory.hpp"
#include "base/split_worker.hpp"
#include "frame_surface/frame_surface.hpp"
#include "viewer/dest_rect.hpp"

namespace media {

struct BgraTarget {
  std::uint8_t* pixels = nullptr;
  std::uint32_t pitch = 0;  // bytes per row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What compose_frame() keeps between calls: the scaled planes, and for large pictures helper threads
// that draw bands of each frame beside the caller (made at the first such frame).
struct ComposeScratch {
  std::vector<std::uint8_t> planes;
  std::unique_ptr<base::SplitWorker> bands;
};

// compose_frame() draws the (min(surface width, visible_width) x min(surface height, visible_height))
// top-left area of `surface` (Nv12 through the BT.709 limited-range matrix, or Bgra8) into `rect` of
// `target`. False when the surface has no pixels.
bool compose_frame(const FrameSurface& surface, std::uint32_t visible_width, std::uint32_t visible_height,
                   DestRect rect, const BgraTarget& target, ComposeScratch& scratch);

// Columns [begin, end) of one row; empty when end <= begin.
struct ColumnSpan {
  std::uint32_t begin = 0, end = 0;
  bool empty() const { return end <= begin; }
  void add(ColumnSpan other) {
    if (other.empty()) return;
    *this = empty() ? other : ColumnSpan{std::min(begin, other.begin), std::max(end, other.end)};
  }
};

// Redrawing back buffers that still hold an earlier picture. Between two pictures of a screen that
// changes in places, most of the picture stays as it is; only the buffer pixels that read a changed
// pixel of the picture need drawing again. ComposeHistory keeps the visible area of the picture drawn
// last (in its own copy, whatever the decoder does with its surfaces) and, for each of up to two back
// buffers, the columns of each row that no longer show it. forget() whenever the buffers are made
// again or written by anything else; a buffer drawn for another layout (picture size, visible area,
// rectangle, buffer size) is drawn whole.
struct ComposeHistory {
  static constexpr std::size_t kBuffers = 2;
  struct Layout {
    std::uint32_t width = 0, height = 0;  // the visible area of the picture that is drawn
    DestRect rect;
    std::uint32_t target_width = 0, target_height = 0, target_pitch = 0;
    bool operator==(const Layout&) const = default;
  };
  bool has_last = false;
  Layout layout;
  base::PagedBytes last;  // its luma rows, then its chroma rows, packed
  // Per buffer, for each rectangle row, the rectangle columns to draw.
  std::array<std::vector<ColumnSpan>, kBuffers> stale;
  // Scratch: for each row of the picture (luma, then chroma), the picture columns that changed.
  std::vector<ColumnSpan> changed;
  // Of the layout: for each rectangle column, the first and last picture column it reads.
  std::vector<std::uint32_t> reads_from, reads_to;

  // After forget() the next picture counts as changed everywhere: every buffer is drawn whole.
  void forget() { has_last = false; }
};

// The part of the target a redraw wrote: rows [top, bottom), columns [left, right).
struct AreaDrawn {
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  bool empty() const { return bottom <= top || right <= left; }
};

// redraw_frame() leaves buffer `buffer` (below ComposeHistory::kBuffers) of `target` as compose_frame()
// would draw it, writing only the pixels that differ from what it held, and says where it wrote: every
// pixel that differs from the picture drawn before into any buffer lies in that area. Nothing when the
// surface has no pixels.
std::optional<AreaDrawn> redraw_frame(const FrameSurface& surface, std::uint32_t visible_width,
                                      std::uint32_t visible_height, DestRect rect, const BgraTarget& target,
                                      std::size_t buffer, ComposeScratch& scratch, ComposeHistory& history);

}  // namespace media
