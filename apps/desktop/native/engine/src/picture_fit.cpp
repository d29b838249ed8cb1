#include "picture_fit.hpp"

#include <algorithm>

namespace engine {

namespace {

std::uint32_t even(std::uint64_t side) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(side & ~1ull, 2)); }

// round(a * b / c) in integers; c > 0.
std::uint64_t scaled(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return (a * b + c / 2) / c; }

}  // namespace

PictureSize fit_picture(PictureSize screen, PictureSize box) {
  if (box.width == 0 || box.height == 0) return {even(screen.width), even(screen.height)};
  if (screen.width == 0 || screen.height == 0) return {even(box.width), even(box.height)};
  if (screen.width <= box.width && screen.height <= box.height) return {even(screen.width), even(screen.height)};
  // The side that meets its edge of the box first sets the factor: compare box.w / screen.w with
  // box.h / screen.h without dividing.
  const std::uint64_t sw = screen.width, sh = screen.height, bw = box.width, bh = box.height;
  if (bw * sh <= bh * sw) return {even(bw), even(std::min(scaled(sh, bw, sw), bh))};
  return {even(std::min(scaled(sw, bh, sh), bw)), even(bh)};
}

}  // namespace engine
