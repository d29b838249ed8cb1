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

  void operator()(std::uint32_t begin, std::uint32_t end) const { draw(begin, end, 0, rect.width); }

  // Rows [begin, end) (`begin` even) of the rectangle, and of them columns [left, right) (`left` even).
  void draw(std::uint32_t begin, std::uint32_t end, std::uint32_t left, std::uint32_t right) const {
    const std::size_t out = std::size_t(begin) * dst_pitch + std::size_t(left) * 4;
    if (same_size) {
      nv12_to_bgra_bt709(y + std::size_t(begin) * pitch + left, pitch, uv + std::size_t(begin / 2) * pitch + left, pitch,
                         right - left, end - begin, dst + out, dst_pitch);
      return;
    }
    scale_nv12_rows(y, pitch, uv, pitch, sw, sh, sy, rect.width, suv, uv_pitch, rect.width, rect.height, begin, end,
                    left, right);
    nv12_to_bgra_bt709(sy + std::size_t(begin) * rect.width + left, rect.width,
                       suv + std::size_t(begin / 2) * uv_pitch + left, uv_pitch, right - left, end - begin, dst + out,
                       dst_pitch);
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

// The bytes [begin, end) of `a` outside which it equals `b` (empty when the two are equal).
ColumnSpan differing(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t bytes) {
  if (std::memcmp(a, b, bytes) == 0) return {};
  constexpr std::uint32_t kStep = 64;
  std::uint32_t first = 0;
  while (first + kStep <= bytes && std::memcmp(a + first, b + first, kStep) == 0) first += kStep;
  while (a[first] == b[first]) ++first;
  std::uint32_t end = bytes;
  while (end - first > kStep && std::memcmp(a + end - kStep, b + end - kStep, kStep) == 0) end -= kStep;
  while (a[end - 1] == b[end - 1]) --end;
  return {first, end};
}

// Copies what differs in each row of the visible area from `history.last` there and notes it in
// `history.changed` (luma rows, then chroma rows, in picture columns: a chroma byte counts for both
// pixels of its pair); with no earlier picture every row counts as changed throughout.
void take_changes(const FrameSurface& surface, std::uint32_t sw, std::uint32_t sh, ComposeHistory& history) {
  const std::uint32_t chroma_rows = (sh + 1) / 2, chroma_bytes = (sw + 1) / 2 * 2;
  const std::size_t luma_size = std::size_t(sw) * sh;
  const std::size_t size = luma_size + std::size_t(chroma_bytes) * chroma_rows;
  const bool fresh = !history.has_last || history.last.size() != size;
  // Made anew on a change of size, with its pages made at once: the first 1440p picture after a
  // change of quality took 40 ms here when the copy below made them, one fault a page.
  if (fresh) history.last.reset(size);
  history.changed.resize(sh + chroma_rows);  // every row is written below
  const std::uint8_t* px = surface.pixels().data();
  const std::uint32_t pitch = surface.row_pitch();
  auto take = [&](const std::uint8_t* src, std::uint8_t* kept, std::uint32_t bytes) {
    const ColumnSpan d = fresh ? ColumnSpan{0, bytes} : differing(src, kept, bytes);
    if (!d.empty()) std::memcpy(kept + d.begin, src + d.begin, d.end - d.begin);
    return d;
  };
  for (std::uint32_t row = 0; row < sh; ++row) {
    history.changed[row] = take(px + std::size_t(row) * pitch, history.last.data() + std::size_t(row) * sw, sw);
  }
  const std::uint8_t* uv = px + surface.chroma_offset();
  for (std::uint32_t row = 0; row < chroma_rows; ++row) {
    const ColumnSpan d = take(uv + std::size_t(row) * pitch,
                              history.last.data() + luma_size + std::size_t(row) * chroma_bytes, chroma_bytes);
    history.changed[sh + row] = d.empty() ? d : ColumnSpan{d.begin / 2 * 2, std::min(sw, (d.end + 1) / 2 * 2)};
  }
  history.has_last = true;
}

// Fills history.reads_from / reads_to for the drawing's layout: the picture columns each rectangle
// column reads, through its luma and through its chroma pair. Both only grow from column to column.
void map_columns(const Nv12Drawing& drawing, ComposeHistory& history) {
  const std::uint32_t width = drawing.rect.width;
  if (history.reads_from.size() == width) return;  // made for this layout: a new one clears them
  history.reads_from.resize(width);
  history.reads_to.resize(width);
  const std::uint32_t chroma_width = (width + 1) / 2, source_pairs = (drawing.sw + 1) / 2;
  for (std::uint32_t x = 0; x < width; ++x) {
    const SourceRows luma = scale_rows_read(x, width, drawing.sw);
    const SourceRows pair = scale_rows_read(x / 2, chroma_width, source_pairs);
    history.reads_from[x] = std::min(luma.first, 2 * pair.first);
    history.reads_to[x] = std::min(drawing.sw - 1, std::max(luma.last, 2 * pair.last + 1));
  }
}

// The rectangle columns of rectangle row `row` that read a pixel take_changes() noted, widened to
// whole chroma pairs.
ColumnSpan columns_to_draw(const ComposeHistory& history, const Nv12Drawing& drawing, std::uint32_t row) {
  const ColumnSpan* luma = history.changed.data();
  const ColumnSpan* chroma = luma + drawing.sh;
  ColumnSpan changed;
  if (drawing.same_size) {
    changed.add(luma[row]);
    changed.add(chroma[row / 2]);
  } else {
    const SourceRows l = scale_rows_read(row, drawing.rect.height, drawing.sh);
    const SourceRows c = scale_rows_read(row / 2, (drawing.rect.height + 1) / 2, (drawing.sh + 1) / 2);
    for (const ColumnSpan& s : {luma[l.first], luma[l.last], chroma[c.first], chroma[c.last]}) changed.add(s);
  }
  if (changed.empty()) return {};
  // The first column that reads up to the change, and the first after it that reads only past it.
  const auto& from = history.reads_from;
  const auto& to = history.reads_to;
  const auto begin = std::uint32_t(std::lower_bound(to.begin(), to.end(), changed.begin) - to.begin());
  const auto end = std::uint32_t(std::upper_bound(from.begin(), from.end(), changed.end - 1) - from.begin());
  if (end <= begin) return {};  // a scale down that reads none of the changed columns
  return {begin / 2 * 2, std::min(drawing.rect.width, (end + 1) / 2 * 2)};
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

// A buffer that holds the picture drawn before it is drawn again where it changed, in runs of rows
// and of them only the columns that changed, on this thread: when little changed that takes less than
// waking the helpers, most of all on a busy machine. When most rows changed (a key frame, a scrolled
// page) it is drawn whole, in bands.
std::optional<AreaDrawn> redraw_frame(const FrameSurface& surface, std::uint32_t visible_width,
                                      std::uint32_t visible_height, DestRect rect, const BgraTarget& target,
                                      std::size_t buffer, ComposeScratch& scratch, ComposeHistory& history) {
  if (surface.pixels().empty()) return std::nullopt;
  const DestRect r = clip_to(rect, target);
  const std::uint32_t sw = std::min(surface.width(), visible_width);
  const std::uint32_t sh = std::min(surface.height(), visible_height);
  auto whole = [&] {
    compose_frame(surface, visible_width, visible_height, rect, target, scratch);
    return AreaDrawn{0, target.height, 0, target.width};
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
    history.reads_from.clear();
  }
  take_changes(surface, sw, sh, history);
  const Nv12Drawing drawing(surface, sw, sh, r, target, scratch);
  map_columns(drawing, history);
  std::uint32_t stale_rows = 0;
  for (std::size_t b = 0; b < ComposeHistory::kBuffers; ++b) history.stale[b].resize(r.height);
  std::vector<ColumnSpan>& mine = history.stale[buffer];
  for (std::uint32_t row = 0; row < r.height; ++row) {
    const ColumnSpan columns = columns_to_draw(history, drawing, row);
    if (!columns.empty()) {
      for (auto& stale : history.stale) stale[row].add(columns);
    }
    stale_rows += mine[row].empty() ? 0 : 1;
  }
  // A buffer of another layout, or that was lost, has every row stale, and is drawn whole with the
  // black around the rectangle.
  if (stale_rows > r.height / 2) {
    std::fill(mine.begin(), mine.end(), ColumnSpan{});
    return whole();
  }
  // Runs of row pairs with a stale row (a pair shares its chroma row), each drawn across the columns
  // any of its rows needs.
  const auto stale_pair = [&](std::uint32_t at) {
    return !mine[at].empty() || (at + 1 < r.height && !mine[at + 1].empty());
  };
  AreaDrawn drawn{r.y + r.height, r.y, r.x + r.width, r.x};
  for (std::uint32_t row = 0; row < r.height;) {
    if (!stale_pair(row)) {
      row += 2;
      continue;
    }
    const std::uint32_t begin = row;
    ColumnSpan columns;
    for (; row < r.height && stale_pair(row); row += 2) {
      columns.add(mine[row]);
      if (row + 1 < r.height) columns.add(mine[row + 1]);
    }
    const std::uint32_t end = std::min(row, r.height);
    drawing.draw(begin, end, columns.begin, columns.end);
    drawn.top = std::min(drawn.top, r.y + begin);
    drawn.bottom = r.y + end;
    drawn.left = std::min(drawn.left, r.x + columns.begin);
    drawn.right = std::max(drawn.right, r.x + columns.end);
  }
  std::fill(mine.begin(), mine.end(), ColumnSpan{});
  if (drawn.empty()) return AreaDrawn{};
  return drawn;
}

}  // namespace media
