/*
 * Drives the controlling side of a session as a state machine: step() takes one event with the
 * current time, changes the state and returns the actions for the caller to carry out. The normal
 * path runs from Start through Registering, Online, Requesting, Offering and Connecting to
 * Connected. An attempt or session that ends goes to Disconnected, which only a new Start leaves.
 * Session messages take their peer and session id from the state, so handlers enter a session
 * before sending in it and send the last message before ending it.
 */
#include "session_runtime/controller_machine.hpp"

#include <utility>

#include "machine_step.hpp"

namespace node {

using K = ControllerStateKind;
using EndKind = SessionEndCause::Kind;
using protocol::ControlDisconnectReason;
using protocol::SignalingBody;

// Two machines with different ids reach opposite outcomes without exchanging a message: "dev-a"
// against "dev-b" keeps, "dev-b" against "dev-a" withdraws. Equal ids give Withdraw.
CollisionOutcome resolve_collision(std::string_view own, std::string_view peer) {
  // string_view compares characters as unsigned bytes, and a proper prefix sorts first.
  return own < peer ? CollisionOutcome::Keep : CollisionOutcome::Withdraw;
}

// ControllerStep: one step of the controller machine; see HostStep.
struct ControllerStep : MachineStep<ControllerState> {
  // A step lives for one event, so the capabilities stay in the machine and are held here by
  // reference. A refused event restores the state and the counter but not the capabilities, so a
  // handler must check the state before writing them.
  ControllerStep(MachineCore& core, ControllerState& state, std::uint64_t now_ms,
                 std::optional<protocol::Capabilities>& capabilities)
      : MachineStep(core, state, now_ms), capabilities_(capabilities) {}

  // The timer that guards the current attempt.
  TimerKind attempt_timer() const {
    // Reads the current state, so it must be called before end_reported() moves the machine to
    // Disconnected.
    return is(K::Requesting) ? TimerKind::ControllerRequest : TimerKind::ControllerConnect;
  }
  // Unlike the host, which reports only the end of a connected session, the controller reports
  // failed attempts too.
  void end_reported(SessionEndCause cause) { end(cause, /*report=*/true); }

  bool on(const events::Start& e) {
    if (!is(K::Idle, K::Disconnected)) return false;
    // Kept beyond this step because a later Connect puts them into its request.
    capabilities_ = e.capabilities;
    set(ControllerState::plain(K::Registering));
    send_register(e.capabilities);
    return true;
  }
  bool on(const events::Registered&) {
    if (!is(K::Registering)) return false;
    set(ControllerState::plain(K::Online));
    return true;
  }
  bool on(const events::RegistrationFailed&) {
    if (!is(K::Registering)) return false;
    set(ControllerState::plain(K::Idle));
    return true;
  }
  bool on(const events::HeartbeatDue&) {
    if (!is(K::Online) && !in_session(state().kind)) return false;
    send_heartbeat();
    return true;
  }
  bool on(const events::Connect& e) {
    if (!is(K::Online) || !capabilities_) return false;
    std::string session_id = new_session_id(core());
    set(ControllerState::in_session(K::Requesting, SessionData{session_id, e.target_device_id, std::nullopt}));
    // Must follow the state change above, which supplies the new session id and the target device
    // as the addressee.
    send_in_session(SignalingBody::ConnectRequest{*capabilities_});
    arm(TimerKind::ControllerRequest, timings().request_timeout_ms);
    return true;
  }
  bool on(const events::AcceptReceived& e) {
    if (is(K::Disconnected)) return true;  // late message of the ended attempt
    if (!is(K::Requesting)) return false;
    SessionData data = state().session;
    data.session_secret = e.session_secret;
    set(ControllerState::in_session(K::Offering, std::move(data)));
    cancel(TimerKind::ControllerRequest);
    emit(actions::ComposeOffer{});
    // One deadline covers Offering and Connecting together, since the answer does not restart it.
    // With a timeout of 10000 ms, an accept handled at 5000 sets it to 15000, however long the
    // offer takes.
    arm(TimerKind::ControllerConnect, timings().connect_timeout_ms);
    return true;
  }
  bool on(const events::RejectReceived& e) {
    if (is(K::Disconnected)) return true;
    if (!is(K::Requesting, K::Offering)) return false;
    // A timer names its machine and kind but no session, so one left armed could fire during a
    // later attempt and cut it short.
    cancel(attempt_timer());
    end_reported(SessionEndCause::rejected(e.reason));
    return true;
  }
  bool on(const events::OfferComposed& e) {
    // An offer that is finished after its attempt ended is refused here and never sent.
    if (!is(K::Offering)) return false;
    send_in_session(SignalingBody::Offer{e.sdp});
    return true;
  }
  bool on(const events::AnswerReceived&) {
    if (is(K::Disconnected)) return true;
    if (!is(K::Offering)) return false;
    set(ControllerState::in_session(K::Connecting, state().session));
    return true;
  }
  bool on(const events::RequestTimeout&) {
    if (!is(K::Requesting)) return false;
    // Withdraw the request, so that a host whose answer got lost closes its prompt instead of
    // offering a session to nobody.
    send_in_session(SignalingBody::Cancel{protocol::SignalingCancelReason::User});
    // No cancel is needed, as the timer queue removes a timer when it fires.
    end_reported(SessionEndCause::of(EndKind::Timeout));
    return true;
  }
  bool on(const events::ConnectTimeout&) {
    if (!is(K::Offering, K::Connecting)) return false;
    send_in_session(SignalingBody::Disconnect{ControlDisconnectReason::Timeout});
    end_reported(SessionEndCause::of(EndKind::Timeout));
    return true;
  }
  bool on(const events::Cancel&) {
    if (!is(K::Requesting, K::Offering, K::Connecting)) return false;
    cancel(attempt_timer());
    send_in_session(SignalingBody::Cancel{protocol::SignalingCancelReason::User});
    end_reported(SessionEndCause::of(EndKind::Canceled));
    return true;
  }
  bool on(const events::CollisionDetected& e) {
    if (!is(K::Requesting, K::Offering, K::Connecting)) return false;
    // Keep leaves the state and the timer alone, so this side's attempt simply goes on.
    if (resolve_collision(core().device_id, e.peer_device_id) == CollisionOutcome::Keep) return true;
    cancel(attempt_timer());
    send_in_session(SignalingBody::Cancel{protocol::SignalingCancelReason::Collision});
    end_reported(SessionEndCause::of(EndKind::Collision));
    return true;
  }
  bool on(const events::IceCandidateReceived& e) {
    if (is(K::Disconnected)) return true;
    // Candidates are still taken once Connected, but refused in Requesting, before the host has
    // accepted.
    if (!is(K::Offering, K::Connecting, K::Connected)) return false;
    add_remote_candidate(e);
    return true;
  }
  bool on(const events::DataChannelOpen&) {
    if (!is(K::Connecting)) return false;
    set(ControllerState::in_session(K::Connected, state().session));
    cancel(TimerKind::ControllerConnect);
    emit(actions::ViewerMediaStart{});
    emit(actions::SessionEstablished{state().session.session_id});
    return true;
  }
  // The state decides how the peer's reason is read: Timeout ends an attempt as Timeout, but a
  // connected session as Peer. TransportError is kept in both cases.
  bool on(const events::DisconnectReceived& e) {
    if (is(K::Disconnected)) return true;
    if (is(K::Offering, K::Connecting)) {
      cancel(TimerKind::ControllerConnect);
      // Both sides time the connection from the host's acceptance; the host's timer runs out a moment
      // earlier. Its "timeout" ends the attempt the way this side's own timer would have, a few
      // milliseconds later, so the user sees the connection failure and not a peer that hung up.
      if (e.reason == protocol::ControlDisconnectReason::Timeout) {
        end_reported(SessionEndCause::of(EndKind::Timeout));
        return true;
      }
    } else if (is(K::Connected)) {
      emit(actions::ViewerMediaStop{});
    } else {
      return false;
    }
    // The reason the peer gives is kept: a peer whose link broke did not end the session by choice.
    if (e.reason == ControlDisconnectReason::TransportError) {
      end_reported(SessionEndCause::of(EndKind::TransportError, std::string(kPeerLostLink)));
    } else {
      end_reported(SessionEndCause::of(EndKind::Peer));
    }
    return true;
  }
  bool on(const events::TransportFailed& e) {
    if (is(K::Connecting)) {
      cancel(TimerKind::ControllerConnect);
    } else if (is(K::Connected)) {
      emit(actions::ViewerMediaStop{});
    } else {
      return false;
    }
    // The peer learns only the kind of failure, while the detailed reason stays in this side's end
    // cause.
    send_in_session(SignalingBody::Disconnect{ControlDisconnectReason::TransportError});
    end_reported(SessionEndCause::of(EndKind::TransportError, e.reason));
    return true;
  }
  bool on(const events::Disconnect&) {
    // Before Connected, Cancel is the event that gives up an attempt.
    if (!is(K::Connected)) return false;
    emit(actions::ViewerMediaStop{});
    send_in_session(SignalingBody::Disconnect{ControlDisconnectReason::User});
    end_reported(SessionEndCause::of(EndKind::User));
    return true;
  }

 private:
  std::optional<protocol::Capabilities>& capabilities_;
};

ControllerMachine::ControllerMachine(std::string device_id, SessionTimings timings, std::string run_tag)
    : core_(std::move(device_id), MachineRole::Controller, timings, std::move(run_tag)) {}

StepResult ControllerMachine::step(ControllerEvent event, std::uint64_t now_ms) {
  return run_machine_step<ControllerStep>(core_, state_, event, now_ms, capabilities_);
}

}  // namespace node
