/*
 * Draws one surface into a BGRA buffer, blanking what lies outside the destination rectangle. An
 * NV12 picture is converted first, straight into the target when the sizes match and into the
 * caller's scratch buffer when it must still be scaled. A BGRA picture is copied or scaled
 * directly from the surface.
 */
#include "frame_compose.hpp"

#include <algorithm>
#include <cstring>

#include "codec/color_convert.hpp"

namespace media {

namespace {

void clear_outside(const BgraTarget& t, DestRect r) {
  for (std::uint32_t y = 0; y < t.height; ++y) {
    std::uint8_t* row = t.pixels + static_cast<std::size_t>(y) * t.pitch;
    // Rows above and below the rectangle are cleared whole, and with a width of 0 so is every row.
    if (y < r.y || y >= r.y + r.height || r.width == 0) {
      std::memset(row, 0, static_cast<std::size_t>(t.width) * 4);
      continue;
    }
    std::memset(row, 0, static_cast<std::size_t>(r.x) * 4);
    const std::uint32_t right = r.x + r.width;
    if (right < t.width) std::memset(row + static_cast<std::size_t>(right) * 4, 0, static_cast<std::size_t>(t.width - right) * 4);
  }
}

}  // namespace

bool compose_frame(const FrameSurface& surface, std::uint32_t visible_width, std::uint32_t visible_height,
                   DestRect rect, const BgraTarget& target, std::vector<std::uint8_t>& scratch) {
  const auto pixels = surface.pixels();
  // False means only that the surface has no pixels; an empty rectangle still blanks the target
  // and returns true.
  if (pixels.empty()) return false;
  // The rectangle always lies in the buffer; clip anyway so that a caller's mistake cannot write past it.
  rect.x = std::min(rect.x, target.width);
  rect.y = std::min(rect.y, target.height);
  // x is clipped first, so the subtraction cannot wrap: x 90 and width 20 in a target 100 wide
  // leave 10.
  rect.width = std::min(rect.width, target.width - rect.x);
  rect.height = std::min(rect.height, target.height - rect.y);
  const std::uint32_t sw = std::min(surface.width(), visible_width);
  const std::uint32_t sh = std::min(surface.height(), visible_height);
  // With nothing to show, the empty rectangle makes clear_outside blank the whole buffer.
  if (sw == 0 || sh == 0) rect = {};
  clear_outside(target, rect);
  if (rect.width == 0 || rect.height == 0) return true;

  std::uint8_t* dst = target.pixels + static_cast<std::size_t>(rect.y) * target.pitch + static_cast<std::size_t>(rect.x) * 4;
  const bool same_size = rect.width == sw && rect.height == sh;
  const std::uint8_t* src = pixels.data();
  std::uint32_t src_pitch = surface.row_pitch();
  if (surface.format() == PixelFormat::Nv12) {
    std::uint8_t* out = dst;
    std::uint32_t out_pitch = target.pitch;
    if (!same_size) {
      // The caller keeps scratch between frames, so frames of the same size need no new
      // allocation.
      scratch.resize(static_cast<std::size_t>(sw) * sh * 4);
      out = scratch.data();
      out_pitch = sw * 4;
    }
    nv12_to_bgra_bt709(pixels.data(), surface.row_pitch(), pixels.data() + surface.chroma_offset(), surface.row_pitch(),
                       sw, sh, out, out_pitch);
    if (same_size) return true;
    src = scratch.data();
    src_pitch = sw * 4;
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
