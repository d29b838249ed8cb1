#include "session_runtime/host_machine.hpp"

#include <utility>

#include "machine_step.hpp"

namespace node {

using K = HostStateKind;
using protocol::SignalingBody;

// HostStep: one step of the host machine. Each on() handles one event in every state that takes it and
// returns false for the states where the pair is illegal.
struct HostStep : MachineStep<HostState> {
  using MachineStep::MachineStep;

  void busy_reply(const events::IncomingRequest& e) {
    send_to(e.from_device_id, e.session_id, SignalingBody::Reject{protocol::SignalingRejectReason::Busy});
  }
  void disconnect_peer(protocol::ControlDisconnectReason reason) {
    send_in_session(SignalingBody::Disconnect{reason});
  }

  bool on(const events::Start& e) {
    if (!is(K::Idle, K::Disconnected)) return false;
    set(HostState::plain(K::Registering));
    send_register(e.capabilities);
    return true;
  }
  bool on(const events::Registered&) {
    if (!is(K::Registering)) return false;
    set(HostState::plain(K::Online));
    return true;
  }
  bool on(const events::RegistrationFailed&) {
    if (!is(K::Registering)) return false;
    set(HostState::plain(K::Idle));
    return true;
  }
  bool on(const events::HeartbeatDue&) {
    if (is(K::Online)) {
      send_heartbeat();
      return true;
    }
    if (!in_session(state().kind)) return false;
    send_heartbeat();
    return true;
  }
  bool on(const events::IncomingRequest& e) {
    if (in_session(state().kind)) {
      busy_reply(e);
      return true;
    }
    if (!is(K::Online)) {
      // Not sharing (stopped, still registering, or between sessions): the controller is told at once
      // rather than left waiting for an answer that would never come.
      send_to(e.from_device_id, e.session_id, SignalingBody::Reject{protocol::SignalingRejectReason::Unavailable});
      return true;
    }
    set(HostState::in_session(K::ConsentPrompted, SessionData{e.session_id, e.from_device_id, std::nullopt}));
    emit(actions::PromptConsent{e.from_device_id, e.session_id,
                                e.capabilities.features.has(protocol::FeatureFlags::kAiSession),
                                e.capabilities.features.has(protocol::FeatureFlags::kPairingProof)});
    arm(TimerKind::HostConsent, timings().consent_timeout_ms);
    return true;
  }
  bool on(const events::ConsentAccepted& e) {
    if (!is(K::ConsentPrompted)) return false;
    SessionData data = state().session;
    data.session_secret = e.session_secret;
    set(HostState::in_session(K::Exchanging, std::move(data)));
    cancel(TimerKind::HostConsent);
    send_in_session(SignalingBody::Accept{e.session_secret});
    arm(TimerKind::HostConnect, timings().connect_timeout_ms);
    return true;
  }
  bool on(const events::ConsentRejected&) {
    if (!is(K::ConsentPrompted)) return false;
    cancel(TimerKind::HostConsent);
    send_in_session(SignalingBody::Reject{protocol::SignalingRejectReason::Declined});
    set(HostState::plain(K::Online));
    return true;
  }
  bool on(const events::ConsentTimeout&) {
    if (!is(K::ConsentPrompted)) return false;
    send_in_session(SignalingBody::Reject{protocol::SignalingRejectReason::Timeout});
    set(HostState::plain(K::Online));
    return true;
  }
  bool on(const events::OfferReceived& e) {
    if (is(K::Disconnected)) return true;  // late message of the ended session
    if (!is(K::Exchanging)) return false;
    emit(actions::ComposeAnswer{e.sdp});
    return true;
  }
  bool on(const events::AnswerComposed& e) {
    if (!is(K::Exchanging)) return false;
    send_in_session(SignalingBody::Answer{e.sdp});
    set(HostState::in_session(K::Connecting, state().session));
    return true;
  }
  bool on(const events::CancelReceived&) {
    if (is(K::Online)) return true;  // the cancel of a request that was never prompted
    return peer_left_early();
  }
  bool on(const events::DisconnectReceived& e) {
    if (is(K::Connected)) {
      emit(actions::HostMediaStop{});
      // The reason the peer gives is kept: a peer whose link broke did not end the session by choice.
      end(e.reason == protocol::ControlDisconnectReason::TransportError
              ? SessionEndCause::of(SessionEndCause::Kind::TransportError, std::string(kPeerLostLink))
              : SessionEndCause::of(SessionEndCause::Kind::Peer),
          /*report=*/true);
      return true;
    }
    return peer_left_early();
  }
  bool on(const events::IceCandidateReceived& e) {
    if (is(K::Disconnected)) return true;
    if (!is(K::Exchanging, K::Connecting, K::Connected)) return false;
    add_remote_candidate(e);
    return true;
  }
  bool on(const events::ConnectTimeout&) {
    if (!is(K::Exchanging, K::Connecting)) return false;
    disconnect_peer(protocol::ControlDisconnectReason::Timeout);
    end(SessionEndCause::of(SessionEndCause::Kind::Timeout), /*report=*/false);
    return true;
  }
  bool on(const events::DataChannelOpen&) {
    if (!is(K::Connecting)) return false;
    set(HostState::in_session(K::Connected, state().session));
    cancel(TimerKind::HostConnect);
    emit(actions::HostMediaStart{});
    emit(actions::SessionEstablished{state().session.session_id});
    return true;
  }
  bool on(const events::TransportFailed& e) { return end_by_us(SessionEndCause::Kind::TransportError, e.reason); }
  bool on(const events::Stop&) {
    // Outside a session Stop puts the role to rest, whence only a new Start takes it: also a host
    // still registering (its register's late answer is then no news), and one whose session ended
    // (the engine stops a role that the user stopped once the end has been taken in), so that a
    // stopped role never waits in Disconnected for a re-registration that will not come.
    if (is(K::Online, K::Registering, K::Disconnected)) {
      set(HostState::plain(K::Idle));
      return true;
    }
    if (is(K::ConsentPrompted)) {
      // The pending request is left to time out on the controller side.
      cancel(TimerKind::HostConsent);
      set(HostState::disconnected(SessionEndCause::of(SessionEndCause::Kind::User)));
      return true;
    }
    return end_by_us(SessionEndCause::Kind::User);
  }

  // Cancel or disconnect from the peer before Connected: straight back to Online, no report.
  bool peer_left_early() {
    if (is(K::Disconnected)) return true;  // late message of the ended session
    if (is(K::ConsentPrompted)) {
      cancel(TimerKind::HostConsent);
    } else if (is(K::Exchanging, K::Connecting)) {
      cancel(TimerKind::HostConnect);
    } else {
      return false;
    }
    set(HostState::plain(K::Online));
    return true;
  }

  // TransportFailed or Stop from Exchanging onwards: tell the peer, end with the cause; a connected
  // session also stops its media and reports the end.
  bool end_by_us(SessionEndCause::Kind kind, std::string detail = {}) {
    const auto reason = kind == SessionEndCause::Kind::User ? protocol::ControlDisconnectReason::User
                                                            : protocol::ControlDisconnectReason::TransportError;
    if (is(K::Exchanging, K::Connecting)) {
      cancel(TimerKind::HostConnect);
      disconnect_peer(reason);
      end(SessionEndCause::of(kind, std::move(detail)), /*report=*/false);
      return true;
    }
    if (!is(K::Connected)) return false;
    emit(actions::HostMediaStop{});
    disconnect_peer(reason);
    end(SessionEndCause::of(kind, std::move(detail)), /*report=*/true);
    return true;
  }
};

HostMachine::HostMachine(std::string device_id, SessionTimings timings, std::string run_tag)
    : core_(std::move(device_id), MachineRole::Host, timings, std::move(run_tag)) {}

StepResult HostMachine::step(HostEvent event, std::uint64_t now_ms) {
  return run_machine_step<HostStep>(core_, state_, event, now_ms);
}

}  // namespace node
