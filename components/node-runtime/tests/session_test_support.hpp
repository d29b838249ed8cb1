// Test helpers: short texts for actions and states, so that tables can list what a step must do.
#pragma once

#include <string>
#include <vector>

#include "node_runtime/session_action.hpp"
#include "node_runtime/session_state.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node::testing {

// "send reject{busy} to ctrl in s-1", "arm HostConsent at 31000", "ended Rejected(Busy)", ...
std::string describe(const SessionAction& action);
std::vector<std::string> describe(const std::vector<SessionAction>& actions);
// "reject{busy}", "offer{sdp}", "heartbeat"
std::string describe_body(const protocol::SignalingBody& body);

// "Online", "Exchanging{s-1,ctrl,secret}", "Disconnected(Timeout)"
template <class Kind>
std::string describe(const MachineState<Kind>& state) {
  std::string text(state.name());
  if (state.kind == Kind::Disconnected) return text + "(" + to_string(state.cause) + ")";
  if (!in_session(state.kind)) return text;
  text += "{" + state.session.session_id + "," + state.session.peer;
  if (state.session.session_secret) text += "," + *state.session.session_secret;
  return text + "}";
}

inline protocol::Capabilities sample_capabilities(std::uint32_t features = 7) {
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  caps.features.bits = features;
  return caps;
}

}  // namespace node::testing
