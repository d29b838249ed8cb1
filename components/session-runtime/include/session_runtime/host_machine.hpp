// HostMachine: the host side of every session as a pure state machine.
//
// Registration, heartbeats, the consent prompt, accept or reject, the SDP answer, candidates and the
// end of the session. step() does no input or output: it changes the state and returns the actions for
// the node to carry out, in order. Single-threaded (the engine thread, through the node).
#pragma once

#include <cstdint>
#include <string>

#include "session_runtime/session_action.hpp"
#include "session_runtime/session_events.hpp"
#include "session_runtime/session_machine_core.hpp"
#include "session_runtime/session_state.hpp"

namespace node {

class HostMachine {
 public:
  // A machine in Idle with counter 0 and an empty id history. The run tag goes into every id the
  // machine makes (see session_machine_core.hpp).
  HostMachine(std::string device_id, SessionTimings timings, std::string run_tag = {});

  // step() first drops an event whose message id was seen before (empty result, nothing changes); the
  // id is remembered even when the event then proves illegal. Then it applies the transition of the
  // (state, event) pair, or returns IllegalTransition and changes nothing else.
  //
  // A session that never reached Connected ends without SessionEnded: a cancel or disconnect from the
  // peer returns to Online; a timeout, transport failure or Stop end in Disconnected. Stop outside a
  // session (Registering, Online, Disconnected) rests the machine in Idle. The host adopts
  // the session id of the request and never compares later events with its session: the node routes
  // them.
  StepResult step(HostEvent event, std::uint64_t now_ms);

  const HostState& state() const { return state_; }
  const MachineCore& core() const { return core_; }

 private:
  MachineCore core_;
  HostState state_;
};

// host_machine_step(): the same as machine.step(event, now_ms).
inline StepResult host_machine_step(HostMachine& machine, HostEvent event, std::uint64_t now_ms) {
  return machine.step(std::move(event), now_ms);
}

}  // namespace node
