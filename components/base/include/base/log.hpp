// One-line diagnostics on standard error.
//
// Each line is written with a single write() so that lines from different threads never interleave.
// The prefix names the component: bracketed in session code ("[engine] ", "[host] "), a word and a
// colon in document code ("store: "). Lines never carry typed text, chat bodies, tokens or SDP; use
// redact.hpp before logging anything that came from outside.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// diag() writes `prefix` + `message` + "\n" to standard error (or to the active capture).
void diag(std::string_view prefix, std::string_view message);

// DiagCapture collects every diag() line while it lives, instead of writing them; for tests.
// Only one capture may be active at a time.
class DiagCapture {
 public:
  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  // lines() returns a copy of the lines captured so far, without their newlines.
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
};

}  // namespace base
