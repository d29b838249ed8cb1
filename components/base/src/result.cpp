/*
 * Maps each error code to a fixed phrase that lives as long as the program.
 */
#include "base/result.hpp"

namespace base {

const char* to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidInput: return "invalid input";
    case ErrorCode::NotFound: return "not found";
    case ErrorCode::State: return "state";
    case ErrorCode::Io: return "io";
    case ErrorCode::Timeout: return "timeout";
    case ErrorCode::Peer: return "peer";
    case ErrorCode::Internal: return "internal";
  }
  // Reached by a value outside the cases above.
  return "unknown";
}

}  // namespace base
