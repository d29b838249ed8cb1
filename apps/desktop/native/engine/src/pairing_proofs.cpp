// PairingProofs: the host's check of a controller let in on its pairing, and the controller's answer.
#include "pairing_proofs.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/random.hpp"

namespace engine {

using namespace std::chrono_literals;

namespace {
constexpr std::size_t kNonceBytes = 32;
// How long a controller let in on its pairing has, from the challenge, until its proof is checked.
constexpr auto kProofWait = 10s;
}  // namespace

// ---- host side ----

void PairingProofs::handle_consent_accepted(bool unattended) {
  check_.reset();
  if (unattended && ctx_.host_in_session()) {
    check_ = Check{.session_id = ctx_.node->host_state().session.session_id};
  }
  ctx_.observer.set_peer_hearing(media_held() ? PeerHearing::ProofOnly : PeerHearing::Everything);
}

void PairingProofs::handle_verdict(const std::string& session_id, bool proven) {
  if (check_ && check_->checking && check_->session_id == session_id) check_->verdict = proven;
}

PairingBinding PairingProofs::host_binding() const {
  const node::HostState& host = ctx_.node->host_state();
  const node::SessionFingerprints& fp = ctx_.node->session_fingerprints();
  return PairingBinding{host.session.session_id, host.session.peer, ctx_.config.device_id, fp.remote, fp.local,
                        check_ ? check_->nonce : base::Bytes{}};
}

void PairingProofs::handle_pending(PendingChanges& p) {
  if (!check_) return;
  const node::HostState& host = ctx_.node->host_state();
  if (!node::in_session(host.kind) || host.session.session_id != check_->session_id) {
    // The lines of a peer that never proved its pairing go with its session.
    // What its transport still delivers in its last moments is as unproven as the peer: the observer
    // hears nothing of it until the next session begins (an accept or a connect).
    if (!check_->proven) {
      p.chats.clear();
      ctx_.observer.set_peer_hearing(PeerHearing::Nothing);
    }
    check_.reset();
    return;
  }
  if (check_->proven || host.kind != node::HostStateKind::Connected) return;
  if (end_unless_proven(std::move(p.pairing_proof))) {
    p.chats.clear();
    p.host_media = false;
  }
}

bool PairingProofs::end_unless_proven(std::optional<base::Bytes> proof) {
  const node::HostState& host = ctx_.node->host_state();
  const base::Instant now = ctx_.now();
  if (check_->nonce.empty()) {
    // A proof sent before the challenge answers none.
    check_->nonce = base::random_bytes(kNonceBytes);
    check_->deadline = now + kProofWait;
    if (auto r = ctx_.send(Channel::Control, ControlMessage::PairingChallenge{check_->nonce}); !r.ok()) {
      end_unproven("the challenge could not be sent (" + r.error().message + ")", true);
      return true;
    }
    return false;
  }
  if (check_->verdict) {
    if (!*check_->verdict) {
      end_unproven("its proof of the pairing is wrong", false);
      return true;
    }
    check_->proven = true;
    ctx_.observer.set_peer_hearing(PeerHearing::Everything);
    ctx_.emit(EngineEvent::Info{"paired machine " + host.session.peer + " proved its pairing"});
    return false;
  }
  if (proof && !check_->checking) {
    if (proof->empty()) {
      end_unproven("it holds no pairing with this machine", true);
      return true;
    }
    check_->checking = true;
    ctx_.emit(EngineEvent::PairingProofReceived{host_binding(), std::move(*proof)});
    return false;
  }
  if (now >= *check_->deadline) {
    end_unproven("its pairing was not proven in time", true);
    return true;
  }
  return false;
}

void PairingProofs::end_unproven(const std::string& why, bool tell_checker) {
  const std::string peer = ctx_.node->host_state().session.peer;
  // The checker hears of a proof it never saw, so that it stops letting this peer in unattended.
  if (tell_checker) ctx_.emit(EngineEvent::PairingProofReceived{host_binding(), {}});
  ctx_.emit_error("pairing_not_proven", peer + " asked to connect as a paired machine, but " + why +
                                            "; the session ended before anything was shared.");
  ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
  // The observer is deaf to this peer until the next session begins: a pairing offer sent in the
  // goodbye's grace would replace the real pairing's secret, and its lines (which may come after its
  // proof, on their own channel) would reach this machine's user and assistant.
  ctx_.observer.set_peer_hearing(PeerHearing::Nothing);
  check_.reset();
  ctx_.node->stop_host(ctx_.observer);  // the host role stays enabled and registers again
}

// ---- controller side ----

void PairingProofs::handle_pictures(std::uint64_t received) {
  if (!unconfirmed_since_) return;
  // A host ends an unproven session at the latest when its wait for the proof runs out.
  constexpr auto kHostsLastWord = kProofWait + 2s;
  if (received == 0 && ctx_.controller_in_session() && ctx_.now() < *unconfirmed_since_ + kHostsLastWord) return;
  unconfirmed_since_.reset();
  ctx_.observer.set_pairing_unconfirmed(false);
}

void PairingProofs::handle_connect() {
  ctx_.observer.set_peer_hearing(PeerHearing::Everything);
  unconfirmed_since_.reset();
  ctx_.observer.set_pairing_unconfirmed(false);
}

void PairingProofs::handle_challenge(base::Bytes nonce) {
  if (!ctx_.config.pairing_proofs || !ctx_.controller_in_session()) return;
  const node::ControllerState& controller = ctx_.node->controller_state();
  if (challenge_answered_ == controller.session.session_id) return;
  challenge_answered_ = controller.session.session_id;
  unconfirmed_since_ = ctx_.now();
  ctx_.observer.set_pairing_unconfirmed(true);
  const node::SessionFingerprints& fp = ctx_.node->session_fingerprints();
  ctx_.emit(EngineEvent::PairingChallenged{PairingBinding{controller.session.session_id, ctx_.config.device_id,
                                                          controller.session.peer, fp.local, fp.remote,
                                                          std::move(nonce)}});
}

void PairingProofs::handle_proof(const std::string& session_id, const base::Bytes& proof) {
  // A proof belongs to the session it was made for.
  if (!ctx_.controller_in_session() || ctx_.node->session_id() != session_id) return;
  if (auto r = ctx_.send(Channel::Control, ControlMessage::PairingProof{proof}); !r.ok()) {
    base::diag(kEngine, "pairing proof send: " + r.error().message);
  }
}

}  // namespace engine
