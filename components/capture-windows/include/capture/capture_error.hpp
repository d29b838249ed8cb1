// CaptureError: why a desktop capture call failed, sorted by what the caller should do about it, and
// the recovery policy that turns an error into "retry after a back-off" or "give up".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace media {

enum class CaptureErrorKind : std::uint8_t {
  AccessLost,        // re-create the duplication
  DeviceLost,        // the device is gone: end the session
  AccessDenied,      // lock screen or protected content: wait it out
  DisplayChanged,    // re-enumerate the monitors
  DuplicationLimit,  // too many duplications at once
  InvalidState,      // a request that cannot be met (for example an unknown monitor)
  CaptureDead,       // the capturer gave up: end the session
  CallFailed,        // a platform call failed: op, hr, detail
};

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::InvalidState;
  std::string text;     // the kind's text; the detail for CallFailed
  std::string op;       // CallFailed only
  std::int32_t hr = 0;  // CallFailed only

  static CaptureError of(CaptureErrorKind kind, std::string text) { return {kind, std::move(text), "", 0}; }
  static CaptureError call_failed(std::string op, std::int32_t hr, std::string detail) {
    return {CaptureErrorKind::CallFailed, std::move(detail), std::move(op), hr};
  }

  // to_string() is the display text, e.g. "duplication access lost (reinit): ..." or
  // "{op} failed: hr=0x{hr:08X} {detail}".
  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;
};

struct ReinitRetry {
  std::chrono::milliseconds backoff;
  std::uint32_t failures;
  std::string message;  // the error's display text, for logging
};
struct ReinitGiveUp {
  std::string message;
};
using ReinitDecision = std::variant<ReinitRetry, ReinitGiveUp>;

// classify_capture_error() applies the recovery policy to an error after `failures` consecutive failed
// re-creations: retry with exponential back-off from 100 ms up to eight times, wait out access denial
// every 500 ms without limit, and give up on a lost device or a dead capturer.
ReinitDecision classify_capture_error(const CaptureError& error, std::uint32_t failures);

// The error of a failed duplication or frame acquisition status code (see the mapping table in the
// source); `op` names the call for codes outside the table.
CaptureError capture_error_from_status(std::int32_t hr, const char* op);

}  // namespace media
