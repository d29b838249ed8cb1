/*
 * Turns a CaptureError into display text and decides, from its kind and the count of consecutive
 * failures, whether to retry after a back-off or give up. Nothing is remembered between calls, so
 * the caller stores the returned count and passes it back next time.
 */
#include "capture/capture_error.hpp"

#include <algorithm>

namespace media {

namespace {

constexpr std::uint32_t kMaxReinitFailures = 8;

}  // namespace

std::string CaptureError::to_string() const {
  switch (kind) {
    case CaptureErrorKind::CaptureLost: return "capture lost (reopen): " + text;
    case CaptureErrorKind::ConnectionLost: return "display connection lost (end the session): " + text;
    case CaptureErrorKind::AccessDenied: return "access denied (wait and retry): " + text;
    case CaptureErrorKind::DisplayChanged: return "display changed (re-enumerate): " + text;
    case CaptureErrorKind::ResourceLimit: return "capture resources exhausted (retry later): " + text;
    case CaptureErrorKind::InvalidState: return "invalid capture state: " + text;
    case CaptureErrorKind::CaptureDead: return "capture dead (end the session): " + text;
    case CaptureErrorKind::CallFailed: return op + " failed: " + text;
  }
  return text;
}

ReinitDecision classify_capture_error(const CaptureError& error, std::uint32_t failures) {
  switch (error.kind) {
    // The count goes back unchanged, so waiting out a denial uses up none of the eight attempts.
    case CaptureErrorKind::AccessDenied: return ReinitRetry{std::chrono::milliseconds(500), failures, error.to_string()};
    case CaptureErrorKind::ConnectionLost: return ReinitGiveUp{"display connection lost: " + error.text};
    case CaptureErrorKind::CaptureDead: return ReinitGiveUp{"capture already dead: " + error.text};
    default: break;
  }
  if (failures + 1 <= kMaxReinitFailures) {
    // The delay doubles with each failure: a count of 0 gives 100 ms, a count of 7 gives 12.8 s
    // and returns 8, and 8 no longer passes the test above. The cap of 20 bounds the shift.
    const auto backoff = std::chrono::milliseconds(100) * (std::int64_t{1} << std::min<std::uint32_t>(failures, 20));
    return ReinitRetry{backoff, failures + 1, error.to_string()};
  }
  // The eight back-offs 0.1 + 0.2 + ... + 12.8 seconds.
  return ReinitGiveUp{"reinit failed " + std::to_string(kMaxReinitFailures) + " times (last: " + error.to_string() +
                      "); giving up after 25.5s"};
}

}  // namespace media
