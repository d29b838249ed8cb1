// The intake side of the session node: registrations, timers, heartbeats, inbound envelopes and
// transport events.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/redact.hpp"
#include "session_node_internal.hpp"
#include "session_runtime/session_node.hpp"

namespace node {
namespace {

using internal::Overloaded;
using internal::signaling_failure;

bool attempting(ControllerStateKind k) {
  return k == ControllerStateKind::Requesting || k == ControllerStateKind::Offering ||
         k == ControllerStateKind::Connecting;
}

// The states in which a due heartbeat is sent.
bool sends_heartbeats(HostStateKind k) { return k == HostStateKind::Online || in_session(k); }
bool sends_heartbeats(ControllerStateKind k) { return k == ControllerStateKind::Online || in_session(k); }

// An envelope of a session must come from the session's peer and carry the session's id; anything else
// would let a third device on the service steer (or take over) a session it is not part of. Outside a
// session the machine itself ignores or refuses the event.
template <class State>
bool belongs_to_session(const State& state, const protocol::SignalingEnvelope& env) {
  if (!in_session(state.kind)) return true;
  return env.from_device_id == state.session.peer && env.session_id.value_or("") == state.session.session_id;
}

}  // namespace

void SessionNode::poll_timers(SessionObserver& observer) {
  const std::uint64_t now = clock_->now_ms();
  // The service's reachability first: the sends that failed for want of it come after its report.
  if (auto status = signaling_->poll_service_status()) observer.on_signaling_status(status->reachable, status->text);
  take_send_results(observer, now);
  retry_registrations(observer, now);
  // A machine becomes Online on the first poll after the service accepted its register envelope; a
  // host stopped while it registered has no use for the answer.
  while (!pending_registrations_.empty()) {
    const MachineRole role = pending_registrations_.front();
    pending_registrations_.pop_front();
    if (role == MachineRole::Host) {
      if (host_.state().kind == HostStateKind::Registering) dispatch_host(observer, events::Registered{});
    } else {
      dispatch_controller(observer, events::Registered{});
    }
  }
  fire_timers(observer, now);
  raise_heartbeats(observer, now);
  for (auto& inbound : signaling_->poll_inbound()) dispatch_inbound_envelope(observer, std::move(inbound));
}

void SessionNode::fire_timers(SessionObserver& observer, std::uint64_t now_ms) {
  // Every due timer is taken out before the first is delivered, so a timer whose kind an earlier
  // delivery cancelled still arrives (and is usually refused by its machine).
  for (const TimerEntry& timer : timers_.fire(now_ms)) {
    if (timer.machine == MachineRole::Host && timer.kind == TimerKind::HostConsent) {
      dispatch_host(observer, events::ConsentTimeout{});
    } else if (timer.machine == MachineRole::Host && timer.kind == TimerKind::HostConnect) {
      dispatch_host(observer, events::ConnectTimeout{});
    } else if (timer.machine == MachineRole::Controller && timer.kind == TimerKind::ControllerRequest) {
      dispatch_controller(observer, events::RequestTimeout{});
    } else if (timer.machine == MachineRole::Controller && timer.kind == TimerKind::ControllerConnect) {
      dispatch_controller(observer, events::ConnectTimeout{});
    } else if (timer.kind == TimerKind::LinkLost) {
      // Cancelled when the machine leaves Connected, so the session it was armed for is still on.
      if (link_watch_ == timer.machine) end_session(observer, internal::kPeerStoppedAnswering);
    } else {
      observer.on_illegal_transition(timer.machine, "TimerQueue", "machine/timer pairing mismatch");
    }
  }
}

void SessionNode::raise_heartbeats(SessionObserver& observer, std::uint64_t now_ms) {
  if (host_heartbeat_due_ && now_ms >= *host_heartbeat_due_) {
    host_heartbeat_due_ = now_ms + timings_.heartbeat_interval_ms;
    if (sends_heartbeats(host_.state().kind)) dispatch_host(observer, events::HeartbeatDue{});
  }
  if (controller_heartbeat_due_ && now_ms >= *controller_heartbeat_due_) {
    controller_heartbeat_due_ = now_ms + timings_.heartbeat_interval_ms;
    if (sends_heartbeats(controller_.state().kind)) dispatch_controller(observer, events::HeartbeatDue{});
  }
}

void SessionNode::dispatch_inbound_envelope(SessionObserver& observer, InboundEnvelope inbound) {
  using B = protocol::SignalingBody;
  protocol::SignalingEnvelope& env = inbound.envelope;
  const bool for_host = inbound.for_host;
  const bool host_may = belongs_to_session(host_.state(), env);
  const bool controller_may = belongs_to_session(controller_.state(), env);
  std::visit(
      Overloaded{
          [](B::Register&) {},  // meant for the service, never for a peer
          [](B::Heartbeat&) {},
          [&](B::ConnectRequest& b) {
            const std::string from = env.from_device_id;
            dispatch_host(observer, events::IncomingRequest{env.message_id, from, env.session_id.value_or(""),
                                                            std::move(b.capabilities)});
            // The tie-break assumes that this machine's host side took the crossing request. When it
            // did not (host role not started, or busy with another peer), withdrawing would leave
            // neither request served, so the attempt stays.
            const bool host_took_it = in_session(host_.state().kind) && host_.state().session.peer == from;
            if (attempting(controller_.state().kind) && controller_.state().session.peer == from && host_took_it) {
              dispatch_controller(observer, events::CollisionDetected{from});
            }
          },
          [&](B::Accept& b) {
            if (!controller_may) return;
            dispatch_controller(observer, events::AcceptReceived{env.message_id, std::move(b.session_secret)});
          },
          [&](B::Reject& b) {
            if (controller_may) dispatch_controller(observer, events::RejectReceived{env.message_id, b.reason});
          },
          [&](B::Offer& b) {
            if (host_may) dispatch_host(observer, events::OfferReceived{env.message_id, std::move(b.sdp)});
          },
          [&](B::Answer& b) {
            // Only the peer of a live attempt may set the transport's remote description.
            if (!transport_ || !in_session(controller_.state().kind) || !controller_may) return;
            base::Status applied = transport_->apply_answer(b.sdp);
            if (!applied.ok()) {
              // No event: the controller's connect timer ends the attempt.
              observer.on_failure(base::redact_sdp_text(applied.error().message));
              return;
            }
            fingerprints_.remote = sdp_fingerprint(b.sdp);
            dispatch_controller(observer, events::AnswerReceived{env.message_id, std::move(b.sdp)});
          },
          [&](B::IceCandidate& b) {
            events::IceCandidateReceived e{env.message_id, std::move(b.candidate), std::move(b.sdp_mid),
                                           b.sdp_mline_index};
            if (for_host) {
              if (host_may) dispatch_host(observer, std::move(e));
            } else if (controller_may) {
              dispatch_controller(observer, std::move(e));
            }
          },
          [](B::IceComplete&) {},
          [](B::Error&) {},
          [&](B::Cancel&) {
            if (host_may) dispatch_host(observer, events::CancelReceived{env.message_id});
          },
          [&](B::Disconnect& b) {
            if (for_host) {
              if (host_may) dispatch_host(observer, events::DisconnectReceived{env.message_id, b.reason});
            } else if (controller_may) {
              dispatch_controller(observer, events::DisconnectReceived{env.message_id, b.reason});
            }
          },
      },
      env.body.value);
}

void SessionNode::pump_transport(SessionObserver& observer) {
  while (transport_) {
    std::optional<TransportEvent> event = transport_->poll_event();
    if (!event) return;
    handle_transport_event(observer, std::move(*event));
  }
}

void SessionNode::handle_transport_event(SessionObserver& observer, TransportEvent event) {
  using E = TransportEvent;
  std::visit(
      Overloaded{
          [&](E::Message& m) {
            const auto* bye = m.message.get_if<protocol::ControlMessage::Goodbye>();
            if (m.message.get_if<protocol::ControlMessage::Hello>()) {
              // The host answers a Hello with its own capabilities, once connected.
              if (host_capabilities_ && host_.state().kind == HostStateKind::Connected) {
                send_control(ChannelKind::Control, protocol::ControlMessage::CapabilitiesUpdate{*host_capabilities_})
                    .ignore_error();  // best effort, like the Hello itself
              } else if (host_.state().kind == HostStateKind::Connecting) {
                hello_unanswered_ = true;
              }
            } else if (m.message.get_if<protocol::ControlMessage::KeyframeRequest>()) {
              observer.on_keyframe_request();
            } else if (bye) {
              observer.on_peer_goodbye(bye->reason);
            }
            observer.on_control_message(m.channel, m.message);
            if (bye) end_on_goodbye(observer, bye->reason);
          },
          [&](E::ChannelsReady&) {
            if (host_.state().kind == HostStateKind::Connecting) {
              dispatch_host(observer, events::DataChannelOpen{});
            } else if (controller_.state().kind == ControllerStateKind::Connecting) {
              dispatch_controller(observer, events::DataChannelOpen{});
            }
          },
          [](E::ChannelOpen&) {},
          [](E::VideoTrackReady&) {},
          [&](E::StateChanged& s) { on_link_state(observer, s.state, s.silent_for); },
          [&](E::LocalCandidate& c) { send_local_candidate(observer, std::move(c)); },
          [&](E::Error& e) {
            observer.on_failure(base::redact_sdp_text(e.text));
            end_session(observer, e.text);
          },
      },
      event.value);
}

std::optional<MachineRole> SessionNode::connected_role() const {
  if (host_.state().kind == HostStateKind::Connected) return MachineRole::Host;
  if (controller_.state().kind == ControllerStateKind::Connected) return MachineRole::Controller;
  return std::nullopt;
}

void SessionNode::forget_link_watch(MachineRole role) {
  timers_.cancel(role, TimerKind::LinkLost);
  if (link_watch_ == role) link_watch_.reset();
}

void SessionNode::on_link_state(SessionObserver& observer, TransportState state,
                                std::optional<base::Duration> silent_for) {
  switch (state) {
    case TransportState::Failed:
      end_session(observer, internal::kLinkFailed);
      return;
    case TransportState::Closed:
      end_session(observer, internal::kLinkClosed);
      return;
    case TransportState::Disconnected: {
      // Only a connected session waits for its link; before that the connect timers bound the wait.
      const auto role = connected_role();
      if (!role || link_watch_) return;
      link_watch_ = role;
      // The bound counts from when the other machine went quiet, as far as the transport knows it.
      const std::uint64_t silent_ms =
          silent_for ? static_cast<std::uint64_t>(std::max<std::int64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(*silent_for).count(), 0))
                     : 0;
      const std::uint64_t left_ms = timings_.link_lost_timeout_ms - std::min(silent_ms, timings_.link_lost_timeout_ms);
      timers_.arm(*role, TimerKind::LinkLost, clock_->now_ms() + left_ms);
      observer.on_link_interrupted(silent_for);
      return;
    }
    case TransportState::Connected:
      if (!link_watch_) return;
      forget_link_watch(*link_watch_);
      observer.on_link_restored();
      return;
    case TransportState::New:
    case TransportState::Connecting:
      return;
  }
}

// A goodbye ends the connected session at once, as the signaling disconnect that the peer sends along
// would, had it come: the service may be down, or slower than the direct link. The machine takes it
// as that disconnect (the later envelope then finds the session ended); the event's id only has to
// be one that no envelope carries.
void SessionNode::end_on_goodbye(SessionObserver& observer, protocol::ControlDisconnectReason reason) {
  const auto role = connected_role();
  if (!role) return;
  std::string id = device_id_ + "-goodbye-" + (run_tag_.empty() ? "" : run_tag_ + "-") + std::to_string(++goodbye_counter_);
  if (*role == MachineRole::Host) {
    dispatch_host(observer, events::DisconnectReceived{std::move(id), reason});
  } else {
    dispatch_controller(observer, events::DisconnectReceived{std::move(id), reason});
  }
}

void SessionNode::send_local_candidate(SessionObserver& observer, TransportEvent::LocalCandidate candidate) {
  auto live = live_session();
  if (!live) return;  // gathered before a session exists or after it ended
  const MachineRole live_role = in_session(controller_.state().kind) ? MachineRole::Controller : MachineRole::Host;
  ++candidate_counter_;
  protocol::SignalingEnvelope env;
  env.protocol_version = protocol::SIGNALING_PROTOCOL_VERSION;
  env.message_id = device_id_ + "-rt-" + (run_tag_.empty() ? "" : run_tag_ + "-") + std::to_string(candidate_counter_);
  env.session_id = std::move(live->first);
  env.from_device_id = device_id_;
  env.to_device_id = std::move(live->second);
  env.timestamp_ms = clock_->now_ms();
  env.body = protocol::SignalingBody::IceCandidate{std::move(candidate.candidate), std::move(candidate.sdp_mid),
                                                   candidate.sdp_mline_index};
  // Its answer is taken by a later poll; only a failure is reported.
  auto ticket = signaling_->send(std::move(env));
  if (!ticket.ok()) {
    observer.on_signaling_failure(signaling_failure(ticket.error().message));
    return;
  }
  open_sends_[*ticket] = OpenSend{live_role, false};
}

}  // namespace node
