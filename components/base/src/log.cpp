/*
 * Writes diagnostic lines to standard error, or keeps them in memory while a DiagCapture exists.
 * diag() and the capture share one process-wide state, and its mutex guards both the switch and
 * the stored lines.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <mutex>

namespace base {

namespace {

struct CaptureState {
  std::mutex mutex;
  bool active = false;              // guarded by mutex
  std::vector<std::string> lines;   // guarded by mutex
};

CaptureState& capture_state() {
  static CaptureState state;
  return state;
}

}  // namespace

void diag(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line.append(prefix).append(message);
  auto& capture = capture_state();
  {
    std::lock_guard guard(capture.mutex);
    if (capture.active) {
      capture.lines.push_back(line);
      // Captured lines are stored without the newline, which is added only for standard error.
      return;
    }
  }
  line.push_back('\n');
  const char* data = line.data();
  size_t left = line.size();
  // write() may accept only part of the line, so the loop continues from the first unwritten byte.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;  // nowhere to report a failing standard error
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// One capture at a time: a second would clear the first's lines, and the end of either stops
// capturing.
DiagCapture::DiagCapture() {
  auto& capture = capture_state();
  std::lock_guard guard(capture.mutex);
  capture.active = true;
  capture.lines.clear();
}

DiagCapture::~DiagCapture() {
  auto& capture = capture_state();
  std::lock_guard guard(capture.mutex);
  capture.active = false;
  capture.lines.clear();
}

std::vector<std::string> DiagCapture::lines() const {
  auto& capture = capture_state();
  std::lock_guard guard(capture.mutex);
  return capture.lines;
}

bool DiagCapture::contains(std::string_view needle) const {
  // Searches a copy, so the mutex is not held meanwhile.
  for (const auto& line : lines()) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace base
