/*
 * Builds the message for each kind of RenderError; a failed call passes its step, status code and
 * detail to format_status.
 */
#include "input/render_error.hpp"

#include "frame_surface/surface_error.hpp"

namespace media {

std::string RenderError::to_string() const {
  switch (kind) {
    case RenderErrorKind::DeviceLost: return "render device lost: " + text;
    case RenderErrorKind::SurfaceMissing: return "render surface error: " + text;
    case RenderErrorKind::CallFailed: return format_status(op, hr, text);
  }
  return text;
}

}  // namespace media
