/*
 * Turns status codes into CaptureError values, and those into display text and a retry decision.
 * The kind chosen from the code decides both the wording and the policy. No state is kept here: a
 * ReinitRetry carries the failure count to pass in with the next error.
 */
#include "capture/capture_error.hpp"

#include <cstdio>

#include "frame_surface/surface_error.hpp"

namespace media {

namespace {

constexpr std::uint32_t kMaxReinitFailures = 8;

std::string hex8(std::int32_t hr) {
  char buf[16];
  // The cast prints a negative code as its 32 bits, which gives eight digits.
  std::snprintf(buf, sizeof buf, "%08X", static_cast<std::uint32_t>(hr));
  return buf;
}

}  // namespace

std::string CaptureError::to_string() const {
  switch (kind) {
    case CaptureErrorKind::AccessLost: return "duplication access lost (reinit): " + text;
    case CaptureErrorKind::DeviceLost: return "device lost (recreate device): " + text;
    case CaptureErrorKind::AccessDenied: return "access denied (lock screen/protected content): " + text;
    case CaptureErrorKind::DisplayChanged: return "display changed (re-enumerate): " + text;
    case CaptureErrorKind::DuplicationLimit: return "duplication limit reached: " + text;
    case CaptureErrorKind::InvalidState: return "invalid capture state: " + text;
    case CaptureErrorKind::CaptureDead: return "capture dead (end the session): " + text;
    case CaptureErrorKind::CallFailed: return format_status(op, hr, text);
  }
  return text;
}

ReinitDecision classify_capture_error(const CaptureError& error, std::uint32_t failures) {
  switch (error.kind) {
    // The count goes back unchanged, so a long lock screen uses up none of the eight retries.
    case CaptureErrorKind::AccessDenied: return ReinitRetry{std::chrono::milliseconds(500), failures, error.to_string()};
    case CaptureErrorKind::DeviceLost: return ReinitGiveUp{"device removed/reset: " + error.text};
    case CaptureErrorKind::CaptureDead: return ReinitGiveUp{"capture already dead: " + error.text};
    default: break;
  }
  // Counts 0 to 7 retry, waiting 100 ms at 0 and 100 * 2^7 = 12800 ms at 7; a count of 8 gives up.
  // The total in the message below is written out by hand and must follow any change of the limit
  // or the base delay.
  if (failures + 1 <= kMaxReinitFailures) {
    const auto backoff = std::chrono::milliseconds(100) * (std::int64_t{1} << std::min<std::uint32_t>(failures, 20));
    return ReinitRetry{backoff, failures + 1, error.to_string()};
  }
  // The eight back-offs 0.1 + 0.2 + ... + 12.8 seconds.
  return ReinitGiveUp{"reinit failed " + std::to_string(kMaxReinitFailures) + " times (last: " + error.to_string() +
                      "); giving up after 25.5s"};
}

CaptureError capture_error_from_status(std::int32_t hr, const char* op) {
  // The labels do not fit a signed 32-bit value, so the code is compared as unsigned.
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x887A0026u: return CaptureError::of(CaptureErrorKind::AccessLost, "DXGI_ERROR_ACCESS_LOST (0x" + hex8(hr) + ")");
    case 0x887A0005u:
    case 0x887A0007u: return CaptureError::of(CaptureErrorKind::DeviceLost, "device removed/reset (0x" + hex8(hr) + ")");
    case 0x80070005u:
      return CaptureError::of(CaptureErrorKind::AccessDenied,
                              "E_ACCESSDENIED \xE2\x80\x94 protected content or secure desktop (0x" + hex8(hr) + ")");
    // Only this branch uses op, which becomes a std::string and so must not be null.
    default: return CaptureError::call_failed(op, hr, status_message(hr));
  }
}

}  // namespace media
