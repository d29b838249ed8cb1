// SessionObserver: how the session node reports to its owner (the engine).
//
// Every node operation that may report takes the observer as an argument; the node keeps no
// reference. Calls arrive on the thread that called the node, in the order the events happened.
#pragma once

#include <optional>
#include <string_view>

#include "session_runtime/session_roles.hpp"
#include "session_runtime/session_state.hpp"
#include "session_runtime/transport_records.hpp"
#include "protocol/control_message.hpp"

namespace node {

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;

  // A machine's state name changed ("Online", "Connected", ...).
  virtual void on_state_changed(MachineRole machine, std::string_view state) = 0;
  // The host machine asks the user to decide on a request. proves_pairing: the controller answers a
  // pairing challenge (FeatureFlags::kPairingProof).
  virtual void on_consent_prompt(std::string_view controller_device_id, std::string_view session_id, bool ai_session,
                                 bool proves_pairing) = 0;
  // A machine reached Connected.
  virtual void on_session_established(std::string_view session_id) = 0;
  // A machine ended a session.
  virtual void on_session_ended(const SessionEndCause& cause) = 0;
  virtual void on_host_media_started() = 0;
  virtual void on_host_media_stopped() = 0;
  virtual void on_viewer_media_started() = 0;
  virtual void on_viewer_media_stopped() = 0;
  // A message arrived on a data channel. No channel check has been made.
  virtual void on_control_message(ChannelKind channel, const protocol::ControlMessage& message) = 0;
  // The message that arrived is KeyframeRequest (any channel); called before on_control_message.
  virtual void on_keyframe_request() = 0;
  // The message that arrived is Goodbye (any channel); called before on_control_message.
  virtual void on_peer_goodbye(protocol::ControlDisconnectReason reason) = 0;
  // The connected session's direct link is interrupted (the transport hears nothing from the other
  // machine, and has heard nothing for `silent_for` where it can say); the session ends as lost
  // unless on_link_restored() follows in time.
  virtual void on_link_interrupted(std::optional<base::Duration> silent_for) = 0;
  // The interrupted link carries traffic again.
  virtual void on_link_restored() = 0;
  // The signaling service became unreachable (`text` says at which URL and why) or reachable again
  // (`text` is empty). The client keeps trying meanwhile; sessions on the direct link go on.
  virtual void on_signaling_status(bool reachable, std::string_view text) = 0;
  // A send through the signaling service failed (refused, timed out, the service out of reach):
  // "signaling: <reason>". Sessions on the direct link are not concerned.
  virtual void on_signaling_failure(std::string_view text) = 0;
  // A transport operation or the transport failed. SDP material never reaches this text (nor that of
  // on_signaling_failure): such a text is replaced as a whole.
  virtual void on_failure(std::string_view text) = 0;
  // A machine refused an event in its current state.
  virtual void on_illegal_transition(MachineRole machine, std::string_view state, std::string_view event) = 0;
};

}  // namespace node
