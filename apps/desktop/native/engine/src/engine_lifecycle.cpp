// The session lifecycle step of a turn: pending changes, pipelines, session ends, re-registration.
#include <chrono>

#include "base/log.hpp"
#include "engine_loop.hpp"

namespace engine {

using namespace std::chrono_literals;
using node::MachineRole;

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
  pairing_.handle_pending(p);
  if (p.pairing_challenge) pairing_.handle_challenge(std::move(*p.pairing_challenge));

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
  } else if (p.host_media && !media_.host_running() && media_.has_device() && !pairing_.media_held()) {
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

}  // namespace engine
