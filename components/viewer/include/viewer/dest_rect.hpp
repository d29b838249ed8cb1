// Where the presenter draws a picture inside its back buffer.
#pragma once

#include <cstdint>

namespace media {

// fit keeps the aspect ratio and centres the picture (scaled up or down); one_to_one places it at the
// top-left corner, and shrinks the whole picture into the buffer when the buffer is smaller.
enum class PresenterScale : std::uint8_t { Fit = 0, OneToOne = 1 };

// to_string() is "fit" or "one_to_one".
const char* to_string(PresenterScale scale);

// A rectangle in back-buffer (client) pixels.
struct DestRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DestRect&) const = default;
};

// compute_dest_rect() places a fw x fh picture in a cw x ch buffer.
//  one_to_one: (0, 0, min(cw, fw), min(ch, fh)).
//  fit: all zero when any size is 0; else s = min(cw / fw, ch / fh) in double precision, width and
//  height = round(fw * s), round(fh * s) (halves away from zero, at least 1), centred with the offsets
//  rounded down (0 when the picture is larger than the buffer).
DestRect compute_dest_rect(PresenterScale scale, std::uint32_t cw, std::uint32_t ch, std::uint32_t fw,
                           std::uint32_t fh);

}  // namespace media
