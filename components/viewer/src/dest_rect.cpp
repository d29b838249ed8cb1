/*
 * Places a picture in the client area, either unscaled and cropped at the top-left or scaled to
 * fit with its aspect ratio kept and centred.
 */
#include "viewer/dest_rect.hpp"

#include <algorithm>
#include <cmath>

namespace media {

const char* to_string(PresenterScale scale) {
  switch (scale) {
    case PresenterScale::Fit: return "fit";
    case PresenterScale::OneToOne: return "one_to_one";
  }
  return "unknown";
}

namespace {

std::uint32_t scaled_extent(std::uint32_t extent, double s) {
  const double v = std::round(static_cast<double>(extent) * s);  // halves away from zero
  const double clamped = std::clamp(v, 0.0, 4294967295.0);
  // A 4000x1 picture fitted into 100x100 has s = 0.025, so its height rounds to 0 and is raised to
  // 1.
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(clamped), 1);
}

}  // namespace

DestRect compute_dest_rect(PresenterScale scale, std::uint32_t cw, std::uint32_t ch, std::uint32_t fw,
                           std::uint32_t fh) {
  if (scale == PresenterScale::OneToOne) return {0, 0, std::min(cw, fw), std::min(ch, fh)};
  if (cw == 0 || ch == 0 || fw == 0 || fh == 0) return {};
  // The tighter axis decides: 1280x720 in 1920x1200 gives min(1.5, 1.667), so 1920x1080 at y = 60.
  const double s = std::min(static_cast<double>(cw) / fw, static_cast<double>(ch) / fh);
  DestRect r;
  r.width = scaled_extent(fw, s);
  r.height = scaled_extent(fh, s);
  // The subtraction is unsigned and would wrap if the width exceeded cw.
  r.x = r.width > cw ? 0 : (cw - r.width) / 2;
  r.y = r.height > ch ? 0 : (ch - r.height) / 2;
  return r;
}

}  // namespace media
