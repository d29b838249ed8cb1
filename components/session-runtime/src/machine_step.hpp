// MachineStep: the shared mechanics of one step of a session machine (private to session_runtime).
//
// A machine's step struct derives from MachineStep<State> and adds one on() per event; each on()
// checks the state first and returns false for an illegal pair before it changes anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "session_runtime/session_action.hpp"
#include "session_runtime/session_events.hpp"
#include "session_runtime/session_machine_core.hpp"
#include "session_runtime/session_state.hpp"

namespace node {

inline std::string_view machine_name(HostStateKind) { return "host"; }
inline std::string_view machine_name(ControllerStateKind) { return "controller"; }

// The detail of an end that the other machine reported as its link breaking.
inline constexpr std::string_view kPeerLostLink = "the other machine lost the direct connection";

template <class State>
struct MachineStep {
  MachineStep(MachineCore& core, State& state, std::uint64_t now_ms) : core_(core), state_(state), now_(now_ms) {}

  const State& state() const { return state_; }
  const SessionTimings& timings() const { return core_.timings; }
  MachineCore& core() { return core_; }

  template <class... Kinds>
  bool is(Kinds... kinds) const {
    return ((state_.kind == kinds) || ...);
  }
  // set_state(): every transition of the machine goes through here; a change of state is logged as
  // old -> new with its reason. set() gives the event being handled as the reason.
  void set_state(State next, std::string_view reason) {
    if (next.kind != state_.kind) {
      base::diag("node::session: ", std::string(machine_name(state_.kind)) + " state " + std::string(state_.name()) +
                                        " -> " + std::string(next.name()) + " (" + std::string(reason) + ")");
    }
    state_ = std::move(next);
  }
  void set(State next) { set_state(std::move(next), event_reason); }
  void emit(SessionAction action) { actions_.push_back(std::move(action)); }

  void send_to(std::string to, std::optional<std::string> session_id, protocol::SignalingBody body) {
    emit(actions::SendEnvelope{build_envelope(core_, std::move(to), std::move(session_id), std::move(body), now_)});
  }
  // To the session's peer, in the session.
  void send_in_session(protocol::SignalingBody body) {
    send_to(state_.session.peer, state_.session.session_id, std::move(body));
  }
  void send_register(const protocol::Capabilities& capabilities) {
    send_to(std::string(protocol::kSignalingServiceId), std::nullopt,
            protocol::SignalingBody::Register{capabilities});
  }
  // A heartbeat carries the current session's id, or none outside a session.
  void send_heartbeat() {
    std::optional<std::string> session_id;
    if (in_session(state_.kind)) session_id = state_.session.session_id;
    send_to(std::string(protocol::kSignalingServiceId), std::move(session_id), protocol::SignalingBody::Heartbeat{});
  }
  void arm(TimerKind kind, std::uint64_t after_ms) { emit(actions::ArmTimer{kind, now_ + after_ms}); }
  void cancel(TimerKind kind) { emit(actions::CancelTimer{kind}); }
  void add_remote_candidate(const events::IceCandidateReceived& e) {
    emit(actions::AddRemoteCandidate{e.candidate, e.sdp_mid, e.sdp_mline_index});
  }
  // Ends in Disconnected(cause); `report` adds the SessionEnded action.
  void end(SessionEndCause cause, bool report) {
    set(State::disconnected(cause));
    if (report) emit(actions::SessionEnded{cause});
  }

  std::vector<SessionAction> take_actions() { return std::move(actions_); }

  std::string_view event_reason;  // the name of the event this step handles

 private:
  MachineCore& core_;
  State& state_;
  std::uint64_t now_;
  std::vector<SessionAction> actions_;
};

// run_machine_step(): the duplicate check, then the transition. A refused event leaves state and
// counter as they were (the handlers refuse before changing anything; the copies make sure of it).
template <class Step, class State, class Event, class... Extra>
StepResult run_machine_step(MachineCore& core, State& state, const Event& event, std::uint64_t now_ms,
                            Extra&... extra) {
  if (auto id = inbound_message_id(event); id && !core.seen.insert(*id)) return {};
  const State before = state;
  const std::uint64_t counter_before = core.counter;
  Step step(core, state, now_ms, extra...);
  step.event_reason = event_name(event);
  const bool legal = std::visit([&](const auto& e) { return step.on(e); }, event);
  if (!legal) {
    state = before;
    core.counter = counter_before;
    return StepResult::refused(before.name(), event_name(event));
  }
  return StepResult{step.take_actions(), std::nullopt};
}

}  // namespace node
