// Envelopes for the signaling tests.
#pragma once

#include <string>

#include "protocol/signaling_envelope.hpp"

namespace node::testing {

// Without a session argument, session_id stays empty. The strings are taken by value and moved
// into the envelope.
inline protocol::SignalingEnvelope make_envelope(std::string from, std::string to, protocol::SignalingBody body,
                                                 std::string message_id, std::optional<std::string> session = {}) {
  protocol::SignalingEnvelope e;
  e.message_id = std::move(message_id);
  e.session_id = std::move(session);
  e.from_device_id = std::move(from);
  e.to_device_id = std::move(to);
  // A fixed time keeps envelopes built from equal arguments identical from run to run.
  e.timestamp_ms = 1000;
  e.body = std::move(body);
  return e;
}

// Addressed to "signaling" and given no session.
inline protocol::SignalingEnvelope heartbeat(std::string from, std::string message_id) {
  return make_envelope(std::move(from), "signaling", protocol::SignalingBody::Heartbeat{}, std::move(message_id));
}

// Offers made without a session argument all share "s1", so a test about separate sessions has to
// pass its own.
inline protocol::SignalingEnvelope offer(std::string from, std::string to, std::string message_id,
                                         std::string session = "s1") {
  return make_envelope(std::move(from), std::move(to), protocol::SignalingBody::Offer{"v=0\r\n"},
                       std::move(message_id), std::move(session));
}

}  // namespace node::testing
