#include "frame_compose.hpp"

#include <algorithm>
#include <cstring>

#include "codec/color_convert.hpp"

namespace media {

namespace {

void clear_outside(const BgraTarget& t, DestRect r) {
  for (std::uint32_t y = 0; y < t.height; ++y) {
    std::uint8_t* row = t.pixels + static_cast<std::size_t>(y) * t.pitch;
    if (y < r.y || y >= r.y + r.height || r.width == 0) {
      std::memset(row, 0, static_cast<std::size_t>(t.width) * 4);
      continue;
    }
    std::memset(row, 0, static_cast<std::size_t>(r.x) * 4);
    const std::uint32_t right = r.x + r.width;
    if (right < t.width) std::memset(row + static_cast<std::size_t>(right) * 4, 0, static_cast<std::size_t>(t.width - right) * 4);
  }
}

// Large pictures are drawn in bands on several threads: at 1080p scaling and converting take one core
// well over a millisecond, a large part of a 60 fps frame's time.
base::SplitWorker* helper_for(std::uint64_t pixels, ComposeScratch& scratch) {
  if (pixels < base::SplitWorker::kPicturePixels) return nullptr;
  if (!scratch.bands) scratch.bands = std::make_unique<base::SplitWorker>("compose", base::SplitWorker::picture_helpers());
  return scratch.bands.get();
}

// Runs band(begin, end) over rows [0, rows): whole, or in bands that start at even rows (where
// chroma rows begin) on the helpers.
template <class F>
void run_bands(std::uint32_t rows, F& band, base::SplitWorker* helpers) {
  if (helpers == nullptr) {
    band(0, rows);
  } else {
    helpers->run(rows, 2, band);
  }
}

// Draws rows of an Nv12 picture into the rectangle: scaled first when the sizes differ, converting
// only the pixels that are shown. Bands of rows starting at even rows (where chroma rows begin) can be
// drawn on different threads.
struct Nv12Drawing {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* uv = nullptr;
  std::uint32_t pitch = 0, sw = 0, sh = 0;
  DestRect rect;
  std::uint8_t* dst = nullptr;  // the rectangle's first pixel
  std::uint32_t dst_pitch = 0;
  bool same_size = false;
  std::uint8_t* sy = nullptr;  // the scaled planes
  std::uint8_t* suv = nullptr;
  std::uint32_t uv_pitch = 0;

  Nv12Drawing(const FrameSurface& surface, std::uint32_t width, std::uint32_t height, DestRect r,
              const BgraTarget& target, ComposeScratch& scratch)
      : y(surface.pixels().data()),
        uv(surface.pixels().data() + surface.chroma_offset()),
        pitch(surface.row_pitch()),
        sw(width),
        sh(height),
        rect(r),
        dst(target.pixels + static_cast<std::size_t>(r.y) * target.pitch + static_cast<std::size_t>(r.x) * 4),
        dst_pitch(target.pitch),
        same_size(r.width == width && r.height == height) {
    if (same_size) return;
    const std::uint32_t chroma_rows = (rect.height + 1) / 2;
    uv_pitch = (rect.width + 1) / 2 * 2;
    scratch.planes.resize(static_cast<std::size_t>(rect.width) * rect.height +
                          static_cast<std::size_t>(uv_pitch) * chroma_rows);
    sy = scratch.planes.data();
    suv = sy + static_cast<std::size_t>(rect.width) * rect.height;
  }

  void operator()(std::uint32_t begin, std::uint32_t end) const {  // `begin` is even
    if (same_size) {
      nv12_to_bgra_bt709(y + std::size_t(begin) * pitch, pitch, uv + std::size_t(begin / 2) * pitch, pitch, sw,
                         end - begin, dst + std::size_t(begin) * dst_pitch, dst_pitch);
      return;
    }
    scale_nv12_rows(y, pitch, uv, pitch, sw, sh, sy, rect.width, suv, uv_pitch, rect.width, rect.height, begin, end);
    nv12_to_bgra_bt709(sy + std::size_t(begin) * rect.width, rect.width, suv + std::size_t(begin / 2) * uv_pitch,
                       uv_pitch, rect.width, end - begin, dst + std::size_t(begin) * dst_pitch, dst_pitch);
  }
};

// The rectangle always lies in the buffer; clip anyway so that a caller's mistake cannot write past it.
DestRect clip_to(DestRect rect, const BgraTarget& target) {
  rect.x = std::min(rect.x, target.width);
  rect.y = std::min(rect.y, target.height);
  rect.width = std::min(rect.width, target.width - rect.x);
  rect.height = std::min(rect.height, target.height - rect.y);
  return rect;
}

// Copies each row of the visible area that differs from `history.last` there and marks it in
// `history.changed` (luma rows, then chroma rows); with no earlier picture every row counts as changed.
void take_changes(const FrameSurface& surface, std::uint32_t sw, std::uint32_t sh, ComposeHistory& history) {
  const std::uint32_t chroma_rows = (sh + 1) / 2, chroma_bytes = (sw + 1) / 2 * 2;
  const std::size_t luma_size = std::size_t(sw) * sh;
  const std::size_t size = luma_size + std::size_t(chroma_bytes) * chroma_rows;
  const bool fresh = !history.has_last || history.last.size() != size;
  // Made anew on a change of size, with its pages made at once: the first 1440p picture after a
  // change of quality took 40 ms here when the copy below made them, one fault a page.
  if (fresh) history.last.reset(size);
  history.changed.assign(sh + chroma_rows, 1);
  const std::uint8_t* px = surface.pixels().data();
  const std::uint32_t pitch = surface.row_pitch();
  auto take = [&](const std::uint8_t* src, std::uint8_t* kept, std::uint32_t bytes, std::uint8_t& changed) {
    if (fresh || std::memcmp(src, kept, bytes) != 0) {
      std::memcpy(kept, src, bytes);
    } else {
      changed = 0;
    }
  };
  for (std::uint32_t row = 0; row < sh; ++row) {
    take(px + std::size_t(row) * pitch, history.last.data() + std::size_t(row) * sw, sw, history.changed[row]);
  }
  const std::uint8_t* uv = px + surface.chroma_offset();
  for (std::uint32_t row = 0; row < chroma_rows; ++row) {
    take(uv + std::size_t(row) * pitch, history.last.data() + luma_size + std::size_t(row) * chroma_bytes, chroma_bytes,
         history.changed[sh + row]);
  }
  history.has_last = true;
}

// Whether rectangle row `row` reads a row that take_changes() marked.
bool reads_changed(const ComposeHistory& history, const Nv12Drawing& drawing, std::uint32_t row) {
  const std::uint8_t* luma = history.changed.data();
  const std::uint8_t* chroma = luma + drawing.sh;
  if (drawing.same_size) return luma[row] != 0 || chroma[row / 2] != 0;
  const SourceRows l = scale_rows_read(row, drawing.rect.height, drawing.sh);
  const SourceRows c = scale_rows_read(row / 2, (drawing.rect.height + 1) / 2, (drawing.sh + 1) / 2);
  return luma[l.first] != 0 || luma[l.last] != 0 || chroma[c.first] != 0 || chroma[c.last] != 0;
}

}  // namespace

bool compose_frame(const FrameSurface& surface, std::uint32_t visible_width, std::uint32_t visible_height,
                   DestRect rect, const BgraTarget& target, ComposeScratch& scratch) {
  const auto pixels = surface.pixels();
  if (pixels.empty()) return false;
  rect = clip_to(rect, target);
  const std::uint32_t sw = std::min(surface.width(), visible_width);
  const std::uint32_t sh = std::min(surface.height(), visible_height);
  if (sw == 0 || sh == 0) rect = {};
  clear_outside(target, rect);
  if (rect.width == 0 || rect.height == 0) return true;

  if (surface.format() == PixelFormat::Nv12) {
    // With helpers, each thread scales and converts its own band of rows.
    Nv12Drawing band(surface, sw, sh, rect, target, scratch);
    run_bands(rect.height, band, helper_for(std::uint64_t(sw) * sh, scratch));
    return true;
  }
  std::uint8_t* dst = target.pixels + static_cast<std::size_t>(rect.y) * target.pitch + static_cast<std::size_t>(rect.x) * 4;
  const std::uint8_t* src = pixels.data();
  const std::uint32_t src_pitch = surface.row_pitch();
  if (rect.width == sw && rect.height == sh) {
    for (std::uint32_t y = 0; y < sh; ++y) {
      std::memcpy(dst + static_cast<std::size_t>(y) * target.pitch, src + static_cast<std::size_t>(y) * src_pitch,
                  static_cast<std::size_t>(sw) * 4);
    }
    return true;
  }
  scale_bgra(src, src_pitch, sw, sh, dst, target.pitch, rect.width, rect.height);
  return true;
}

// A buffer that holds the picture drawn before it is drawn again in runs of rows, on this thread:
// when few rows changed that takes less than waking the helpers, most of all on a busy machine. When
// most rows changed (a key frame, a scrolled page) it is drawn whole, in bands.
std::optional<RowsDrawn> redraw_frame(const FrameSurface& surface, std::uint32_t visible_width,
                                      std::uint32_t visible_height, DestRect rect, const BgraTarget& target,
                                      std::size_t buffer, ComposeScratch& scratch, ComposeHistory& history) {
  if (surface.pixels().empty()) return std::nullopt;
  const DestRect r = clip_to(rect, target);
  const std::uint32_t sw = std::min(surface.width(), visible_width);
  const std::uint32_t sh = std::min(surface.height(), visible_height);
  auto whole = [&] {
    compose_frame(surface, visible_width, visible_height, rect, target, scratch);
    return RowsDrawn{0, target.height};
  };
  if (surface.format() != PixelFormat::Nv12 || sw == 0 || sh == 0 || r.width == 0 || r.height == 0 ||
      buffer >= ComposeHistory::kBuffers) {
    history.forget();
    return whole();
  }
  const ComposeHistory::Layout layout{sw, sh, r, target.width, target.height, target.pitch};
  if (!(history.layout == layout)) {
    history.forget();
    history.layout = layout;
  }
  take_changes(surface, sw, sh, history);
  const Nv12Drawing drawing(surface, sw, sh, r, target, scratch);
  std::uint32_t stale_rows = 0;
  for (std::size_t b = 0; b < ComposeHistory::kBuffers; ++b) history.stale[b].resize(r.height, 0);
  std::vector<std::uint8_t>& mine = history.stale[buffer];
  for (std::uint32_t row = 0; row < r.height; ++row) {
    if (reads_changed(history, drawing, row)) {
      for (auto& stale : history.stale) stale[row] = 1;
    }
    stale_rows += mine[row];
  }
  // A buffer of another layout, or that was lost, has every row stale, and is drawn whole with the
  // black around the rectangle.
  if (stale_rows > r.height / 2) {
    std::fill(mine.begin(), mine.end(), std::uint8_t{0});
    return whole();
  }
  // Runs of row pairs with a stale row: a pair shares its chroma row.
  const auto stale_pair = [&](std::uint32_t at) { return mine[at] != 0 || (at + 1 < r.height && mine[at + 1] != 0); };
  RowsDrawn drawn{r.y + r.height, r.y};
  for (std::uint32_t row = 0; row < r.height;) {
    if (!stale_pair(row)) {
      row += 2;
      continue;
    }
    const std::uint32_t begin = row;
    while (row < r.height && stale_pair(row)) row += 2;
    const std::uint32_t end = std::min(row, r.height);
    drawing(begin, end);
    drawn.top = std::min(drawn.top, r.y + begin);
    drawn.bottom = r.y + end;
  }
  std::fill(mine.begin(), mine.end(), std::uint8_t{0});
  if (drawn.bottom <= drawn.top) return RowsDrawn{};
  return drawn;
}

}  // namespace media
