// CaptureError: why a desktop capture call failed, sorted by what the caller should do about it, and
// the recovery policy that turns an error into "retry after a back-off" or "give up".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "base/result.hpp"

namespace media {

enum class CaptureErrorKind : std::uint8_t {
  CaptureLost,     // reading the monitor's image failed: re-create the capture
  ConnectionLost,  // the X server connection is gone: end the session
  AccessDenied,    // the server refused access to the image: wait it out
  DisplayChanged,  // the monitors changed: re-enumerate them
  ResourceLimit,   // no shared-memory segment or server resource to spare: retry later
  InvalidState,    // a request that cannot be met (for example an unknown monitor)
  CaptureDead,     // the capturer gave up: end the session
  CallFailed,      // a call failed: op and detail (its errno or X error)
};

struct CaptureError {
  CaptureErrorKind kind = CaptureErrorKind::InvalidState;
  std::string text;  // the kind's text; the detail for CallFailed
  std::string op;    // CallFailed only: the failed call

  static CaptureError of(CaptureErrorKind kind, std::string text) { return {kind, std::move(text), ""}; }
  static CaptureError call_failed(std::string op, std::string detail) {
    return {CaptureErrorKind::CallFailed, std::move(detail), std::move(op)};
  }

  // to_string() is the display text, e.g. "capture lost (reopen): ..." or "{op} failed: {detail}".
  std::string to_string() const;
  bool operator==(const CaptureError&) const = default;
};

template <class T>
using CaptureResult = base::Result<T, CaptureError>;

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
// every 500 ms without limit, and give up on a lost connection or a dead capturer.
ReinitDecision classify_capture_error(const CaptureError& error, std::uint32_t failures);

}  // namespace media
