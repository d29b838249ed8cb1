// RenderError: the error of the presenter window and its renderer.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace media {

enum class RenderErrorKind : std::uint8_t {
  ConnectionLost,  // the display connection is gone; the renderer cannot be used again
  SurfaceMissing,  // the renderer holds no back buffer, or a frame has no pixels to draw
  CallFailed,      // a call failed: op, and a detail with its errno or X error when it gave one
};

struct RenderError {
  RenderErrorKind kind = RenderErrorKind::CallFailed;
  std::string text;  // ConnectionLost and SurfaceMissing: the message; CallFailed: the detail
  std::string op;    // CallFailed only: the failed call or step

  static RenderError connection_lost(std::string text) {
    return {RenderErrorKind::ConnectionLost, std::move(text), ""};
  }
  static RenderError surface_missing(std::string text) { return {RenderErrorKind::SurfaceMissing, std::move(text), ""}; }
  static RenderError call_failed(std::string detail, std::string op) {
    return {RenderErrorKind::CallFailed, std::move(detail), std::move(op)};
  }

  // to_string(): "render connection lost: {}", "render surface error: {}" or "{op} failed: {detail}".
  std::string to_string() const;
  bool operator==(const RenderError&) const = default;
};

template <class T>
using RenderResult = base::Result<T, RenderError>;

}  // namespace media
