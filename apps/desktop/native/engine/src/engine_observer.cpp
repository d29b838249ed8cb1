/*
 * Turns what the session node reports into three kinds of output: the shared records that the
 * status is read from, events for the engine's reader, and changes queued in the pending set. The
 * callbacks neither start nor stop a pipeline; EngineLoop::lifecycle() takes the pending set as a
 * whole later in the turn and applies it in its own order. Held and injected input is the
 * exception and goes straight to the input pump. Single values queued twice before that step keep
 * the last one, while chat lines accumulate.
 */
#include "engine_observer.hpp"

#include "base/log.hpp"
#include "engine_handle/session_end_text.hpp"

namespace engine {

using protocol::ControlMessage;
using Channel = node::ChannelKind;

namespace {
// Bounds only the lines held for a peer that still owes its proof.
constexpr std::size_t kMaxWaitingChats = 64;
}  // namespace

// Keeps the peer's order, which matters because apply_peer_caps falls back to the first entry when
// none is primary. A monitor of 1920 by 1080 pixels is labelled "1920x1080".
std::vector<MonitorEntry> peer_monitor_entries(const std::vector<protocol::MonitorInfo>& monitors) {
  std::vector<MonitorEntry> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    out.push_back(MonitorEntry{m.monitor_id, std::to_string(m.width_px) + "x" + std::to_string(m.height_px),
                               m.width_px, m.height_px, m.is_primary, 0, 0});
  }
  return out;
}

// The event's session id comes from the shared records, which turn() updates after the node's
// timers and transport have run, so a change reported from those can still carry the id recorded
// before it.
void EngineObserver::on_state_changed(node::MachineRole machine, std::string_view state) {
  auto session_id = records_->shared.session_id();
  records_->shared.set_machine_state(machine, state);
  emit(EngineEvent::StateChanged{std::string(node::to_string(machine)), std::string(state), std::move(session_id)});
}

// The peer is recorded already at the prompt, because the later established and ended events take
// its name from the records.
void EngineObserver::on_consent_prompt(std::string_view controller_device_id, std::string_view session_id,
                                       bool ai_session, bool proves_pairing) {
  records_->shared.set_pending_consent(std::string(controller_device_id));
  records_->shared.set_peer(std::string(controller_device_id));
  prompt_proves_pairing_ = proves_pairing;
  emit(EngineEvent::ConsentPrompt{std::string(controller_device_id), std::string(session_id), ai_session,
                                  proves_pairing});
  emit(EngineEvent::PeerOnline{std::string(controller_device_id)});
}

void EngineObserver::on_session_established(std::string_view session_id) {
  records_->shared.clear_pending_consent();
  emit(EngineEvent::SessionEstablished{std::string(session_id), records_->shared.peer()});
}

void EngineObserver::on_session_ended(const node::SessionEndCause& cause) {
  records_->shared.clear_pending_consent();
  records_->shared.set_link_interrupted(false);
  link_silence_.reset();
  if (auto peer = records_->shared.peer()) emit(EngineEvent::PeerOffline{*peer});
  // The pairing text replaces the ordinary one only when the peer ended the session; any other
  // cause keeps its own text. The flag is read before it is cleared, and cleared whatever the
  // cause, so that it cannot colour the end of the next session.
  const bool unconfirmed = pairing_unconfirmed_ && cause.kind == node::SessionEndCause::Kind::Peer;
  pairing_unconfirmed_ = false;
  EndText text = unconfirmed ? pairing_unconfirmed_end_text() : end_reason_text(cause);
  emit(EngineEvent::SessionEnded{cause_name(cause), std::move(text.code), std::move(text.message),
                                 std::move(text.hint)});
}

// These four set levels, not one-off requests: write_back() carries them from turn to turn. It
// also overwrites what a callback sets while the lifecycle runs, which is why the steps that end a
// session clear the levels in their own copy too.
void EngineObserver::on_host_media_started() { pending_->lock()->host_media = true; }
void EngineObserver::on_host_media_stopped() { pending_->lock()->host_media = false; }
void EngineObserver::on_viewer_media_started() { pending_->lock()->viewer_media = true; }
void EngineObserver::on_viewer_media_stopped() { pending_->lock()->viewer_media = false; }

void EngineObserver::on_keyframe_request() {
  if (host_side()) pending_->lock()->keyframe_requested = true;
}

// The session node ends the session on a goodbye itself; here only the held input goes.
void EngineObserver::on_peer_goodbye(protocol::ControlDisconnectReason) {
  if (input_pump_) input_pump_->lock()->release_all(protocol::AllKeysUpReason::SessionEnding);
}

// The flag and the measured silence are set together and cleared together, on restoration or at
// the session's end, so an interruption does not outlast its session.
void EngineObserver::on_link_interrupted(std::optional<base::Duration> silent_for) {
  link_silence_ = silent_for;
  records_->shared.set_link_interrupted(true);
  emit(EngineEvent::Info{std::string(kLinkInterruptedText)});
}

void EngineObserver::on_link_restored() {
  link_silence_.reset();
  records_->shared.set_link_interrupted(false);
  emit(EngineEvent::Info{std::string(kLinkRestoredText)});
}

void EngineObserver::on_signaling_status(bool reachable, std::string_view text) {
  service_unreachable_ = !reachable;
  if (reachable) {
    emit(EngineEvent::Info{std::string(kServiceReachableText)});
  } else {
    emit(EngineEvent::Error{std::string(kServiceUnreachableCode), std::string(text), std::string(kServiceUnreachableHint)});
  }
}

void EngineObserver::on_signaling_failure(std::string_view text) {
  // While the service is known to be unreachable, that one error stands for the single failures
  // that follow from it.
  if (service_unreachable_) return;
  emit(EngineEvent::Error{std::string(kSignalingFailureCode), std::string(text), std::nullopt});
}

void EngineObserver::on_failure(std::string_view text) {
  emit(EngineEvent::Error{"transport_failure", std::string(text), std::string(kNoRelayHint)});
}

void EngineObserver::on_illegal_transition(node::MachineRole machine, std::string_view state, std::string_view event) {
  base::diag("[engine] ", "tolerated illegal transition: " + std::string(event) + " in " +
                              std::string(node::to_string(machine)) + "::" + std::string(state));
}

// A fixed preset is queued even when it repeats the last one; apply_quality_request drops a
// request for the stream that already runs.
void EngineObserver::on_quality(QualityPreset preset) {
  records_->shared.set_quality(preset);
  if (preset != QualityPreset::Auto) {
    {
      // Both fields change under one lock, so the lifecycle cannot take a preset with another's
      // parameters.
      auto p = pending_->lock();
      p->quality_params = quality_params(preset);
      p->quality = preset;
    }
    last_quality_ = preset;
    return;
  }
  // Automatic quality starts from the Balanced parameters, but only when it replaces a fixed
  // preset: Auto after a fixed one queues a change, while Auto after Auto, or as the first choice,
  // queues none.
  if (last_quality_ && *last_quality_ != QualityPreset::Auto) {
    auto p = pending_->lock();
    p->quality_params = quality_params(QualityPreset::Balanced);
    p->quality = QualityPreset::Auto;
  }
  last_quality_ = QualityPreset::Auto;
}

// Each kind counts only on its own channel and, where it matters, on the side that should hear it;
// anything else is dropped without an answer.
void EngineObserver::on_control_message(Channel channel, const ControlMessage& message) {
  using K = protocol::ControlMessageKind;
  const auto peer_or_empty = [&] { return records_->shared.peer().value_or(""); };
  // A peer that has yet to prove the pairing that let it in is heard for its proof only; its chat
  // lines wait for the proof (a flood of them does not). One whose session ended unproven is not heard.
  if (hearing_ == PeerHearing::Nothing) return;
  if (hearing_ == PeerHearing::ProofOnly) {
    if (message.kind() == K::Chat && channel == Channel::Chat) {
      auto p = pending_->lock();
      // With 63 lines waiting one more is taken; with 64 the new line is dropped and the older
      // ones stay.
      if (p->chats.size() < kMaxWaitingChats) p->chats.push_back(message.get_if<ControlMessage::Chat>()->message);
      return;
    }
    // A proof goes on to the switch, where the channel and side checks still apply to it.
    if (message.kind() != K::PairingProof) return;
  }
  switch (message.kind()) {
    case K::Hello:
    case K::CapabilitiesUpdate: {
      if (channel != Channel::Control || !controller_side()) return;
      const auto& caps = message.kind() == K::Hello ? message.get_if<ControlMessage::Hello>()->capabilities
                                                    : message.get_if<ControlMessage::CapabilitiesUpdate>()->capabilities;
      auto entries = peer_monitor_entries(caps.monitors);
      // The list is visible at once; which monitor counts as active is decided later, in
      // apply_peer_caps.
      records_->shared.set_peer_monitors(entries);
      pending_->lock()->peer_caps = caps;
      emit(EngineEvent::PeerCaps{std::move(entries)});
      return;
    }
    case K::KeyframeRequest:
      if (channel == Channel::Control && host_side()) pending_->lock()->keyframe_requested = true;
      return;
    case K::SetQuality:
      if (channel == Channel::Control && host_side()) on_quality(message.get_if<ControlMessage::SetQuality>()->preset);
      return;
    case K::SelectMonitor: {
      if (channel != Channel::Control || !host_side()) return;
      const std::string& id = message.get_if<ControlMessage::SelectMonitor>()->monitor_id;
      // The status names the requested monitor before the pipeline has switched;
      // follow_captured_monitor() puts back the captured one if the switch fails.
      records_->shared.set_active_monitor(id);
      pending_->lock()->monitor_selection = id;
      emit(EngineEvent::Info{"controller selected monitor " + id});
      return;
    }
    case K::Input:
      if ((channel == Channel::InputFast || channel == Channel::InputReliable) && host_side() && input_pump_) {
        input_pump_->lock()->handle(message.get_if<ControlMessage::Input>()->event);
      }
      return;
    case K::Cursor:
      if (channel == Channel::Cursor && controller_side() && cursor_slot_) {
        cursor_slot_->put(message.get_if<ControlMessage::Cursor>()->cursor);
      }
      return;
    case K::Chat:
      // Appended rather than replaced, so several lines arriving in one turn all survive, in
      // order.
      if (channel == Channel::Chat) pending_->lock()->chats.push_back(message.get_if<ControlMessage::Chat>()->message);
      return;
    case K::PairingOffer:
      if (channel != Channel::Control) return;
      pending_->lock()->pairing_offer = message.get_if<ControlMessage::PairingOffer>()->secret;
      emit(EngineEvent::PairingOfferReceived{peer_or_empty(), message.get_if<ControlMessage::PairingOffer>()->secret});
      return;
    case K::PairingAck:
      if (channel == Channel::Control) emit(EngineEvent::PairingAckReceived{peer_or_empty()});
      return;
    case K::PairingChallenge:
      if (channel == Channel::Control && controller_side()) {
        pending_->lock()->pairing_challenge = message.get_if<ControlMessage::PairingChallenge>()->nonce;
      }
      return;
    // The counterpart of the challenge: the controller hears challenges and the host hears proofs,
    // and apply_pairing_proofs handles both.
    case K::PairingProof:
      if (channel == Channel::Control && host_side()) {
        pending_->lock()->pairing_proof = message.get_if<ControlMessage::PairingProof>()->proof;
      }
      return;
    case K::Reserved2:
    case K::Reserved3:
    // A goodbye needs nothing here, since on_peer_goodbye releases the held input and the node
    // ends the session.
    case K::Goodbye:
      return;
  }
}

}  // namespace engine
