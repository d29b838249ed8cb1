// RenderError: the error of the presenter window and its renderer.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace media {

enum class RenderErrorKind : std::uint8_t {
  DeviceLost,      // the display connection is gone; the renderer cannot be used again
  SurfaceMissing,  // the renderer holds no back buffer, or a frame has no pixels to draw
  CallFailed,      // a platform call failed: op, hr, detail
};

struct RenderError {
  RenderErrorKind kind = RenderErrorKind::CallFailed;
  std::string text;     // DeviceLost and SurfaceMissing: the message; CallFailed: the detail
  std::string op;       // CallFailed only: the failed call or step
  std::int32_t hr = 0;  // CallFailed only: its status code (0 when the call gives none)

  static RenderError device_lost(std::string text) { return {RenderErrorKind::DeviceLost, std::move(text), "", 0}; }
  static RenderError surface_missing(std::string text) {
    return {RenderErrorKind::SurfaceMissing, std::move(text), "", 0};
  }
  static RenderError call_failed(std::string detail, std::string op, std::int32_t hr) {
    return {RenderErrorKind::CallFailed, std::move(detail), std::move(op), hr};
  }

  // to_string(): "render device lost: {}", "render surface error: {}" or
  // "{op} failed: hr=0x{hr:08X} {detail}".
  std::string to_string() const;
  bool operator==(const RenderError&) const = default;
};

template <class T>
using RenderResult = base::Result<T, RenderError>;

}  // namespace media
