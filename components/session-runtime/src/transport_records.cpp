/*
 * Turns a transport state into lowercase text; the views point at string literals, and a value
 * outside the listed states gives "unknown".
 */
#include "session_runtime/transport_records.hpp"

namespace node {

std::string_view to_string(TransportState state) {
  switch (state) {
    case TransportState::New: return "new";
    case TransportState::Connecting: return "connecting";
    case TransportState::Connected: return "connected";
    case TransportState::Disconnected: return "disconnected";
    case TransportState::Failed: return "failed";
    case TransportState::Closed: return "closed";
  }
  return "unknown";
}

}  // namespace node
