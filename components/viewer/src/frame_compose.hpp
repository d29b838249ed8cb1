// Drawing one decoded picture into a BGRA back buffer: the picture's visible area scaled into the
// destination rectangle, black everywhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

}  // namespace media
