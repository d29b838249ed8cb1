// SurfaceError: the error of the frame surface operations. It names the failed step, the errno of the
// call that failed in it (0 when the failure is our own check) and a detail text.
#pragma once

#include <string>

#include "base/result.hpp"

namespace media {

struct SurfaceError {
  std::string op;
  int error_number = 0;  // errno of the failed call; 0 for a failed check of our own
  std::string detail;

  // of_errno() describes a failed call: detail strerror(error_number).
  static SurfaceError of_errno(std::string op, int error_number);
  // own() describes a failure found by our own check (errno 0).
  static SurfaceError own(std::string op, std::string detail) { return {std::move(op), 0, std::move(detail)}; }

  // to_string() is "{op} failed: {detail}", followed by " (errno {n})" for a failed call.
  std::string to_string() const;
  // debug() is "SurfaceError { op: \"...\", errno: N, detail: \"...\" }".
  std::string debug() const;
  bool operator==(const SurfaceError&) const = default;
};

template <class T>
using SurfaceResult = base::Result<T, SurfaceError>;

// errno_text() is strerror(error_number) without depending on the thread's locale or a shared buffer;
// errno_detail() is "{errno_text} (errno {n})", the detail of every failed system call in media.
std::string errno_text(int error_number);
std::string errno_detail(int error_number);

}  // namespace media
