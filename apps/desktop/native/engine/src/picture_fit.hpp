// fit_picture(): the size at which the host encodes a screen for a quality preset. The preset's size
// is the largest box the picture may fill: the screen keeps its aspect ratio and is only ever scaled
// down, so a 1920x1080 screen is never enlarged to 2560x1440 and a 1280x800 one is never squashed
// into 1920x1080. Pure; any thread.
#pragma once

#include <cstdint>

namespace engine {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// fit_picture() is `screen` scaled by the largest factor of at most 1 that keeps it within `box`
// (sides rounded to the nearest pixel), each side then rounded down to even (the encoder's 4:2:0
// input halves both) and at least 2. A screen of unknown size (a side 0) takes the box itself.
PictureSize fit_picture(PictureSize screen, PictureSize box);

}  // namespace engine
