// The session lifecycle step of a turn: pending changes, pipelines, session ends, re-registration.
#include <chrono>

#include "base/log.hpp"
#include "base/random.hpp"
#include "engine_loop.hpp"

namespace engine {

using namespace std::chrono_literals;
using node::MachineRole;

namespace {
constexpr std::size_t kNonceBytes = 32;
// How long a controller let in on its pairing has, from the challenge, until its proof is checked.
constexpr auto kProofWait = 10s;
}  // namespace

void EngineLoop::lifecycle() {
  auto& shared = ctx_.ends.records->shared;
  // 1. The viewer was closed.
  if (auto* c = media_.controller(); c && c->stats->viewer_closed.load()) ctx_.pending->lock()->viewer_closed = true;

  // 2. Drain.
  PendingChanges p = std::exchange(*ctx_.pending->lock(), PendingChanges{});

  // 3. The peer's capabilities.
  if (p.peer_caps) {
    auto entries = peer_monitor_entries(p.peer_caps->monitors);
    shared.set_peer_monitors(entries);
    ctx_.emit(EngineEvent::PeerCaps{std::move(entries)});
  }

  // 4. The host pipeline died during a session.
  if (HostPipeline* host = media_.host(); host && host->control->died.load() && ctx_.host_in_session()) {
    const std::string reason = host->control->fatal_reason().value_or("host pipeline died");
    ctx_.emit_error("host_pipeline_died", "The session ended because the host stopped producing video: " + reason);
    ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::TransportError}).ignore_error();
    ctx_.send(Channel::InputReliable, ControlMessage::Input{protocol::InputEvent::AllKeysUp{
                                     protocol::AllKeysUpReason::SessionEnding}}).ignore_error();
    ctx_.node->end_session(ctx_.observer, reason);
    p.host_media = false;
    p.viewer_media = false;
  }

  // 4b. Pairing proofs: the host's check of a controller let in without its user, and the
  // controller's answer to a host's challenge.
  check_unattended(p);
  if (p.pairing_challenge) answer_challenge(std::move(*p.pairing_challenge));

  // 5. A quality change: counted here once, whoever asked for it.
  if (p.quality) {
    quality_.handle_rebuild(*p.quality, p.quality_params);
    if (media_.rebuild_host()) p.host_media = true;
  }

  // 6. The peer chose a monitor.
  if (p.monitor_selection) {
    if (media_.select_monitor(*p.monitor_selection, false)) input_.set_monitor(*p.monitor_selection);
  }

  // 7. Key frame and display refresh.
  if (HostPipeline* host = media_.host()) {
    const bool display_changed = host->control->display_changed.exchange(false);
    if (p.keyframe_requested || display_changed) {
      host->control->keyframe_flag.store(true);
      input_.refresh_display_metrics();
    }
  }

  // 8. Host media.
  if (!p.host_media && media_.host_running()) {
    media_.stop_host();
  } else if (p.host_media && !media_.host_running() && media_.has_device() && !host_media_held()) {
    media_.start_host(quality_.stream_params());
    input_.ensure_pump();
  }

  // 9. Controller media.
  if (!p.viewer_media && media_.controller_running()) {
    media_.stop_controller();
  } else if (p.viewer_media && !media_.controller_running() && media_.has_device()) {
    media_.start_controller();
  }

  // 10. A goodbye from the peer: the session node has ended the session itself, whatever the reason.

  // 11. The viewer was closed while connected.
  if (p.viewer_closed && ctx_.controller_is(node::ControllerStateKind::Connected)) {
    ctx_.emit(EngineEvent::Info{"viewer window closed; disconnecting"});
    ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
    ctx_.node->controller_disconnect(ctx_.observer);
    p.host_media = false;
    p.viewer_media = false;
  }

  // 12, 13. Session ends (which release held input) and re-registration.
  roles_.drop_ended_transport(false);
  roles_.handle_session_ends();
  while (roles_.poll_session_end()) input_.release_held();
  roles_.handle_reregistration();

  // 14. A host in a session needs the host's transport, unless the controller holds one for its own.
  roles_.handle_host_transport();

  // 15. Write back the levels and what later steps of this turn take.
  {
    auto w = ctx_.pending->lock();
    *w = PendingChanges{};
    w->chats = std::move(p.chats);
    w->pairing_offer = std::move(p.pairing_offer);
    w->host_media = p.host_media;
    w->viewer_media = p.viewer_media;
  }
  if (p.keyframe_requested && !media_.host_running()) ctx_.pending->lock()->keyframe_requested = true;
}

// ---- pairing proofs ----

PairingBinding EngineLoop::host_binding() const {
  const node::HostState& host = ctx_.node->host_state();
  const node::SessionFingerprints& fp = ctx_.node->session_fingerprints();
  return PairingBinding{host.session.session_id, host.session.peer, ctx_.config.device_id, fp.remote, fp.local,
                        unattended_ ? unattended_->nonce : base::Bytes{}};
}

void EngineLoop::check_unattended(PendingChanges& p) {
  if (!unattended_) return;
  const node::HostState& host = ctx_.node->host_state();
  if (!node::in_session(host.kind) || host.session.session_id != unattended_->session_id) {
    // The lines of a peer that never proved its pairing go with its session.
    // What its transport still delivers in its last moments is as unproven as the peer: the observer
    // keeps refusing it until the next session begins (an accept or a connect).
    if (!unattended_->proven) p.chats.clear();
    unattended_.reset();
    return;
  }
  if (unattended_->proven || host.kind != node::HostStateKind::Connected) return;
  if (end_unattended_unless_proven(std::move(p.pairing_proof))) {
    p.chats.clear();
    p.host_media = false;
  }
}

bool EngineLoop::end_unattended_unless_proven(std::optional<base::Bytes> proof) {
  const node::HostState& host = ctx_.node->host_state();
  const base::Instant now = ctx_.now();
  if (unattended_->nonce.empty()) {
    // A proof sent before the challenge answers none.
    unattended_->nonce = base::random_bytes(kNonceBytes);
    unattended_->deadline = now + kProofWait;
    if (auto r = ctx_.send(Channel::Control, ControlMessage::PairingChallenge{unattended_->nonce}); !r.ok()) {
      end_unproven("the challenge could not be sent (" + r.error().message + ")", true);
      return true;
    }
    return false;
  }
  if (unattended_->verdict) {
    if (!*unattended_->verdict) {
      end_unproven("its proof of the pairing is wrong", false);
      return true;
    }
    unattended_->proven = true;
    ctx_.observer.set_peer_unproven(false);
    ctx_.emit(EngineEvent::Info{"paired machine " + host.session.peer + " proved its pairing"});
    return false;
  }
  if (proof && !unattended_->checking) {
    if (proof->empty()) {
      end_unproven("it holds no pairing with this machine", true);
      return true;
    }
    unattended_->checking = true;
    ctx_.emit(EngineEvent::PairingProofReceived{host_binding(), std::move(*proof)});
    return false;
  }
  if (now >= *unattended_->deadline) {
    end_unproven("its pairing was not proven in time", true);
    return true;
  }
  return false;
}

void EngineLoop::end_unproven(const std::string& why, bool tell_checker) {
  const std::string peer = ctx_.node->host_state().session.peer;
  // The checker hears of a proof it never saw, so that it stops letting this peer in unattended.
  if (tell_checker) ctx_.emit(EngineEvent::PairingProofReceived{host_binding(), {}});
  ctx_.emit_error("pairing_not_proven", peer + " asked to connect as a paired machine, but " + why +
                                       "; the session ended before anything was shared.");
  ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
  // The observer stays deaf to this peer (a pairing offer sent in the goodbye's grace would replace
  // the real pairing's secret) until the next session begins.
  unattended_.reset();
  ctx_.node->stop_host(ctx_.observer);  // the host role stays enabled and registers again
}

void EngineLoop::answer_challenge(base::Bytes nonce) {
  if (!ctx_.config.pairing_proofs || !ctx_.controller_in_session()) return;
  const node::ControllerState& controller = ctx_.node->controller_state();
  if (challenge_answered_ == controller.session.session_id) return;
  challenge_answered_ = controller.session.session_id;
  const node::SessionFingerprints& fp = ctx_.node->session_fingerprints();
  ctx_.emit(EngineEvent::PairingChallenged{PairingBinding{controller.session.session_id, ctx_.config.device_id,
                                                     controller.session.peer, fp.local, fp.remote, std::move(nonce)}});
}

}  // namespace engine
