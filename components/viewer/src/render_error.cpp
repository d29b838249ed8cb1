/*
 * Builds the message for a render error, such as "shmat failed: " followed by the detail when a
 * call failed.
 */
#include "viewer/render_error.hpp"

namespace media {

std::string RenderError::to_string() const {
  switch (kind) {
    case RenderErrorKind::ConnectionLost: return "render connection lost: " + text;
    case RenderErrorKind::SurfaceMissing: return "render surface error: " + text;
    case RenderErrorKind::CallFailed: return op + " failed: " + text;
  }
  return text;
}

}  // namespace media
