#include "frame_surface/surface_error.hpp"

#include <cstdio>

namespace media {

std::string status_message(std::int32_t hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x80004003u: return "Invalid pointer";
    case 0x80004005u: return "Unspecified error";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x80070005u: return "Access is denied.";
    case 0x887A0005u: return "The GPU device instance has been suspended.";
    case 0x887A0007u: return "The GPU will not respond to more commands.";
    case 0x887A0026u: return "The keyed mutex was abandoned.";
    case 0x887A0027u: return "The timeout value has elapsed and the resource is not yet available.";
    case 0x887A0004u: return "The specified device interface or feature level is not supported on this system.";
    case 0x887A0022u: return "The resource or request is not currently available.";
    default: return "";
  }
}

std::string format_status(const std::string& op, std::int32_t hr, const std::string& detail) {
  char code[16];
  std::snprintf(code, sizeof code, "%08X", static_cast<std::uint32_t>(hr));
  return op + " failed: hr=0x" + code + " " + detail;
}

SurfaceError SurfaceError::of_call(std::string op, std::int32_t hr) {
  return {std::move(op), hr, "HRESULT: " + status_message(hr)};
}

std::string SurfaceError::to_string() const { return format_status(op, hr, detail); }

std::string SurfaceError::debug() const {
  return "SurfaceError { op: \"" + op + "\", hr: " + std::to_string(hr) + ", detail: \"" + detail + "\" }";
}

}  // namespace media
