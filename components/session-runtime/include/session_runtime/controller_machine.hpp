// ControllerMachine: the controller side of every session as a pure state machine.
//
// Registration, heartbeats, the connect request with this machine's capabilities, the offer,
// candidates, the end of the session and the tie-break when two machines try to control each other at
// once. step() does no input or output. Single-threaded (the engine thread, through the node).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session_runtime/session_action.hpp"
#include "session_runtime/session_events.hpp"
#include "session_runtime/session_machine_core.hpp"
#include "session_runtime/session_state.hpp"
#include "protocol/capabilities.hpp"

namespace node {

enum class CollisionOutcome : std::uint8_t { Keep, Withdraw };

// resolve_collision(): whether a controller with device id `own` keeps its attempt when the peer
// `peer` tries to control it at the same time. The ids compare byte by byte over the shorter length,
// the shorter id being the smaller on a tie; the smaller id keeps, equal or greater withdraws. Both
// machines apply the same rule with the roles reversed, so exactly one of them withdraws when the ids
// differ.
CollisionOutcome resolve_collision(std::string_view own, std::string_view peer);

class ControllerMachine {
 public:
  // A machine in Idle with counter 0, an empty id history and no capabilities. The run tag goes into
  // every id the machine makes (see session_machine_core.hpp).
  ControllerMachine(std::string device_id, SessionTimings timings, std::string run_tag = {});

  // step(): the duplicate check (as for the host), then the transition of the (state, event) pair or
  // IllegalTransition. Every failure from Requesting onwards ends in Disconnected with its cause and a
  // SessionEnded action. Connect is illegal outside Online and while no capabilities are stored; the
  // session id is drawn from the counter before the connect_request's message id.
  StepResult step(ControllerEvent event, std::uint64_t now_ms);

  const ControllerState& state() const { return state_; }
  const MachineCore& core() const { return core_; }
  // The capabilities stored by the last Start; sent with every connect_request.
  const std::optional<protocol::Capabilities>& capabilities() const { return capabilities_; }

 private:
  friend struct ControllerStep;
  MachineCore core_;
  ControllerState state_;
  std::optional<protocol::Capabilities> capabilities_;
};

// controller_machine_step(): the same as machine.step(event, now_ms).
inline StepResult controller_machine_step(ControllerMachine& machine, ControllerEvent event,
                                          std::uint64_t now_ms) {
  return machine.step(std::move(event), now_ms);
}

}  // namespace node
