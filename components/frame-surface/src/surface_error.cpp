/*
 * Turns a failed step and its errno into a SurfaceError. The system's text is looked up once, when
 * the error is built, so printing later uses only the stored fields.
 */
#include "frame_surface/surface_error.hpp"

#include <string.h>

namespace media {

std::string errno_text(int error_number) {
  char buffer[128] = {};
  // The GNU strerror_r returns the text, which may or may not be the buffer.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string errno_detail(int error_number) {
  return errno_text(error_number) + " (errno " + std::to_string(error_number) + ")";
}

SurfaceError SurfaceError::of_errno(std::string op, int error_number) {
  return {std::move(op), error_number, errno_text(error_number)};
}

std::string SurfaceError::to_string() const {
  std::string text = op + " failed: " + detail;
  // An error number of 0 means no errno belongs to the error, so the suffix is left out.
  if (error_number != 0) text += " (errno " + std::to_string(error_number) + ")";
  return text;
}

std::string SurfaceError::debug() const {
  return "SurfaceError { op: \"" + op + "\", errno: " + std::to_string(error_number) + ", detail: \"" + detail +
         "\" }";
}

}  // namespace media
