// Envelopes and waiting for the signaling tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "protocol/signaling_envelope.hpp"

namespace node::testing {

inline protocol::SignalingEnvelope make_envelope(std::string from, std::string to, protocol::SignalingBody body,
                                                 std::string message_id, std::optional<std::string> session = {}) {
  protocol::SignalingEnvelope e;
  e.message_id = std::move(message_id);
  e.session_id = std::move(session);
  e.from_device_id = std::move(from);
  e.to_device_id = std::move(to);
  e.timestamp_ms = 1000;
  e.body = std::move(body);
  return e;
}

// eventually() is true once `pred` holds, false when it still does not after `limit` (generous, for
// loaded machines: it bounds a failing test, not a passing one).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

inline protocol::SignalingEnvelope heartbeat(std::string from, std::string message_id) {
  return make_envelope(std::move(from), "signaling", protocol::SignalingBody::Heartbeat{}, std::move(message_id));
}

inline protocol::SignalingEnvelope offer(std::string from, std::string to, std::string message_id,
                                         std::string session = "s1") {
  return make_envelope(std::move(from), std::move(to), protocol::SignalingBody::Offer{"v=0\r\n"},
                       std::move(message_id), std::move(session));
}

}  // namespace node::testing
