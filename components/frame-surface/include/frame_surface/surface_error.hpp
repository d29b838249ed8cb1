// SurfaceError: the error of the frame surface, desktop capture and presenter operations. It names
// the failed step, the platform status code of that step (an HRESULT-style signed 32-bit value; 0 when
// the failure is our own check) and a detail text.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace media {

// Status codes the device layer reports, with the values the callers test for.
inline constexpr std::int32_t kEPointer = static_cast<std::int32_t>(0x80004003);
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000E);
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057);
inline constexpr std::int32_t kEAccessDenied = static_cast<std::int32_t>(0x80070005);
inline constexpr std::int32_t kDeviceRemoved = static_cast<std::int32_t>(0x887A0005);
inline constexpr std::int32_t kDeviceReset = static_cast<std::int32_t>(0x887A0007);
inline constexpr std::int32_t kAccessLost = static_cast<std::int32_t>(0x887A0026);
inline constexpr std::int32_t kWaitTimeout = static_cast<std::int32_t>(0x887A0027);
inline constexpr std::int32_t kUnsupported = static_cast<std::int32_t>(0x887A0004);
inline constexpr std::int32_t kNotCurrentlyAvailable = static_cast<std::int32_t>(0x887A0022);

// status_message() is the system text for a status code ("" when there is none), trailing white
// space removed.
std::string status_message(std::int32_t hr);

struct SurfaceError {
  std::string op;
  std::int32_t hr = 0;
  std::string detail;

  // of_call() describes a failed platform call: detail "HRESULT: " + status_message(hr).
  static SurfaceError of_call(std::string op, std::int32_t hr);
  // own() describes a failure found by our own check (hr 0).
  static SurfaceError own(std::string op, std::string detail) { return {std::move(op), 0, std::move(detail)}; }

  // to_string() is "{op} failed: hr=0x{hr:08X} {detail}".
  std::string to_string() const;
  // debug() is "SurfaceError { op: \"...\", hr: N, detail: \"...\" }".
  std::string debug() const;
  bool operator==(const SurfaceError&) const = default;
};

template <class T>
using SurfaceResult = base::Result<T, SurfaceError>;

// format_status() is "{op} failed: hr=0x{hr:08X} {detail}", shared by every error of this kind.
std::string format_status(const std::string& op, std::int32_t hr, const std::string& detail);

}  // namespace media
