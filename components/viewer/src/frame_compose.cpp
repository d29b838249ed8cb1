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

}  // namespace

bool compose_frame(const FrameSurface& surface, std::uint32_t visible_width, std::uint32_t visible_height,
                   DestRect rect, const BgraTarget& target, ComposeScratch& scratch) {
  const auto pixels = surface.pixels();
  if (pixels.empty()) return false;
  // The rectangle always lies in the buffer; clip anyway so that a caller's mistake cannot write past it.
  rect.x = std::min(rect.x, target.width);
  rect.y = std::min(rect.y, target.height);
  rect.width = std::min(rect.width, target.width - rect.x);
  rect.height = std::min(rect.height, target.height - rect.y);
  const std::uint32_t sw = std::min(surface.width(), visible_width);
  const std::uint32_t sh = std::min(surface.height(), visible_height);
  if (sw == 0 || sh == 0) rect = {};
  clear_outside(target, rect);
  if (rect.width == 0 || rect.height == 0) return true;

  std::uint8_t* dst = target.pixels + static_cast<std::size_t>(rect.y) * target.pitch + static_cast<std::size_t>(rect.x) * 4;
  const bool same_size = rect.width == sw && rect.height == sh;
  const std::uint8_t* src = pixels.data();
  const std::uint32_t src_pitch = surface.row_pitch();
  if (surface.format() == PixelFormat::Nv12) {
    const std::uint8_t* y = pixels.data();
    const std::uint8_t* uv = pixels.data() + surface.chroma_offset();
    std::uint32_t pitch = surface.row_pitch();
    base::SplitWorker* helper = helper_for(std::uint64_t(sw) * sh, scratch);
    if (!same_size) {
      // Scale the planes first, then convert only the pixels that are shown; with helpers, each
      // thread scales and converts its own band of rows.
      const std::uint32_t chroma_rows = (rect.height + 1) / 2;
      const std::uint32_t uv_pitch = (rect.width + 1) / 2 * 2;
      scratch.planes.resize(static_cast<std::size_t>(rect.width) * rect.height +
                            static_cast<std::size_t>(uv_pitch) * chroma_rows);
      std::uint8_t* sy = scratch.planes.data();
      std::uint8_t* suv = sy + static_cast<std::size_t>(rect.width) * rect.height;
      auto band = [&](std::uint32_t begin, std::uint32_t end) {  // `begin` is even
        scale_nv12_rows(y, pitch, uv, pitch, sw, sh, sy, rect.width, suv, uv_pitch, rect.width, rect.height, begin, end);
        nv12_to_bgra_bt709(sy + std::size_t(begin) * rect.width, rect.width, suv + std::size_t(begin / 2) * uv_pitch,
                           uv_pitch, rect.width, end - begin, dst + std::size_t(begin) * target.pitch, target.pitch);
      };
      run_bands(rect.height, band, helper);
      return true;
    }
    auto band = [&](std::uint32_t begin, std::uint32_t end) {
      nv12_to_bgra_bt709(y + std::size_t(begin) * pitch, pitch, uv + std::size_t(begin / 2) * pitch, pitch, sw,
                         end - begin, dst + std::size_t(begin) * target.pitch, target.pitch);
    };
    run_bands(sh, band, helper);
    return true;
  }
  if (same_size) {
    for (std::uint32_t y = 0; y < sh; ++y) {
      std::memcpy(dst + static_cast<std::size_t>(y) * target.pitch, src + static_cast<std::size_t>(y) * src_pitch,
                  static_cast<std::size_t>(sw) * 4);
    }
    return true;
  }
  scale_bgra(src, src_pitch, sw, sh, dst, target.pitch, rect.width, rect.height);
  return true;
}

}  // namespace media
