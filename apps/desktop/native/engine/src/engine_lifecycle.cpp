// The session lifecycle step of a turn: what the observer recorded, applied in a fixed order.
#include <algorithm>
#include <utility>

#include "engine_loop.hpp"

namespace engine {

// The order: the viewer's close is noted, the changes are taken; then the peer's capabilities, a
// dead host pipeline, the pairing proofs, a quality request, the peer's monitor choice, key frame and
// display refresh, a closed viewer, the media levels (so the viewer that said goodbye stops in this
// turn and sends nothing after it), the monitor captured, session ends with re-registration, and last
// what later steps of this turn still take.
void EngineLoop::lifecycle() {
  if (auto* c = media_.controller(); c && c->stats->viewer_closed.load()) ctx_.pending->lock()->viewer_closed = true;
  PendingChanges p = std::exchange(*ctx_.pending->lock(), PendingChanges{});
  apply_peer_caps(p);
  apply_host_pipeline_death(p);
  apply_pairing_proofs(p);
  apply_quality_request(p);
  apply_peer_monitor(p);
  apply_host_refresh(p);
  apply_session_exits(p);
  apply_media_levels(p);
  apply_session_quality();
  follow_captured_monitor();
  apply_session_ends();
  write_back(std::move(p));
}

// The host's capabilities (a controller hears them): its monitors, and the one it shows, which is
// the one this controller picked in this session, else the host's primary monitor.
void EngineLoop::apply_peer_caps(const PendingChanges& p) {
  if (!p.peer_caps) return;
  auto entries = peer_monitor_entries(p.peer_caps->monitors);
  ctx_.shared().set_peer_monitors(entries);
  const auto listed = [&](const std::string& id) {
    return std::any_of(entries.begin(), entries.end(), [&](const MonitorEntry& e) { return e.monitor_id == id; });
  };
  if (!viewed_monitor_ || !listed(*viewed_monitor_)) {
    viewed_monitor_.reset();
    auto shown = std::find_if(entries.begin(), entries.end(), [](const MonitorEntry& e) { return e.is_primary; });
    if (shown == entries.end()) shown = entries.begin();
    ctx_.shared().set_active_monitor(shown == entries.end() ? std::nullopt : std::optional(shown->monitor_id));
  }
  ctx_.emit(EngineEvent::PeerCaps{std::move(entries)});
}

// A host pipeline that died during a session ends the session.
void EngineLoop::apply_host_pipeline_death(PendingChanges& p) {
  HostPipeline* host = media_.host();
  if (host == nullptr || !host->control->died.load() || !ctx_.host_in_session()) return;
  const std::string reason = host->control->fatal_reason().value_or("host pipeline died");
  ctx_.emit_error("host_pipeline_died", "The session ended because the host stopped producing video: " + reason);
  ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::TransportError}).ignore_error();
  ctx_.send(Channel::InputReliable, ControlMessage::Input{protocol::InputEvent::AllKeysUp{
                                        protocol::AllKeysUpReason::SessionEnding}}).ignore_error();
  ctx_.node->end_session(ctx_.observer, reason);
  p.host_media = false;
  p.viewer_media = false;
}

// The host's check of a controller let in without its user (which may end the session and drop what
// the peer sent), and the controller's answer to a host's challenge.
void EngineLoop::apply_pairing_proofs(PendingChanges& p) {
  pairing_.handle_pending(p);
  if (p.pairing_challenge) pairing_.handle_challenge(std::move(*p.pairing_challenge));
  const ControllerPipeline* viewer = media_.controller();
  pairing_.handle_pictures(viewer ? viewer->stats->frames_received.load() : 0);
}

// A quality change is counted here once, whoever asked for it; a running host pipeline is rebuilt
// with a new encoder, which takes over once its first frame is encoded. A request for the stream that
// already runs (a controller tells the preset it shows as its session begins) changes nothing.
void EngineLoop::apply_quality_request(PendingChanges& p) {
  if (!p.quality) return;
  const auto& q = p.quality_params;
  if (media_.streams(StreamParams{q.fps, q.bitrate_kbps, q.width_px, q.height_px, *p.quality})) return;
  quality_.handle_rebuild(*p.quality, p.quality_params);
  if (media_.host_running()) media_.prepare_host(quality_.stream_params());
}

// The peer chose a monitor: a running host pipeline switches to it, and injected input follows.
void EngineLoop::apply_peer_monitor(const PendingChanges& p) {
  if (p.monitor_selection && media_.select_monitor(*p.monitor_selection, false)) {
    input_.set_monitor(*p.monitor_selection);
  }
}

// A requested key frame or a display change: the next frame is a key frame, and injected input
// follows the new layout.
void EngineLoop::apply_host_refresh(const PendingChanges& p) {
  HostPipeline* host = media_.host();
  if (host == nullptr) return;
  const bool display_changed = host->control->display_changed.exchange(false);
  if (!p.keyframe_requested && !display_changed) return;
  host->control->keyframe_flag.store(true);
  input_.refresh_display_metrics(display_changed);
}

// Injected input and the monitor the status names follow the monitor the host pipeline captures,
// once it asks for no other: also after a switch it could not make, a capture opened for "primary"
// on a screen split since sharing started, or a display change that fell back to the primary monitor.
void EngineLoop::follow_captured_monitor() {
  const std::optional<std::string> captured = media_.captured_monitor();
  if (!captured) return;
  input_.follow_monitor(*captured);
  if (ctx_.shared().active_monitor() != captured) ctx_.shared().set_active_monitor(*captured);
}

// The pipelines follow the levels the observer keeps (a pipeline needs the device). No picture
// leaves for a controller that has yet to prove the pairing that let it in. Injected input refers to
// the monitor the new pipeline streams (the status names it), also one chosen before it started and
// the primary one of a layout that changed since the injector was made.
void EngineLoop::apply_media_levels(const PendingChanges& p) {
  if (!p.host_media && media_.host_running()) {
    media_.stop_host();
  } else if (p.host_media && !media_.host_running() && media_.has_device() && !pairing_.media_held()) {
    media_.start_host(quality_.stream_params());
    input_.ensure_pump();
    if (const auto monitor = ctx_.shared().active_monitor()) input_.set_monitor(*monitor);
  }
  if (!p.viewer_media && media_.controller_running()) {
    media_.stop_controller();
    // The peer's monitor is no longer shown: the status names this host's own choice again.
    viewed_monitor_.reset();
    ctx_.shared().set_active_monitor(media_.selected_monitor());
  } else if (p.viewer_media && !media_.controller_running() && media_.has_device()) {
    media_.start_controller();
    quality_asked_ = false;
  }
}

// A session's stream begins at the host's own preset. Once its first picture is in (the host hears
// this controller by then, also one it let in on its pairing), the controller asks for the preset it
// shows, so that the window and the status say what the session runs at.
void EngineLoop::apply_session_quality() {
  ControllerPipeline* viewer = media_.controller();
  if (viewer == nullptr || quality_asked_ || viewer->stats->frames_received.load() == 0) return;
  if (!ctx_.controller_is(node::ControllerStateKind::Connected)) return;
  quality_asked_ = true;
  quality_.ask_host();
}

// The viewer was closed while connected. (A goodbye from the peer needs nothing here: the session
// node has ended the session itself, whatever the reason.)
void EngineLoop::apply_session_exits(PendingChanges& p) {
  if (p.viewer_closed && ctx_.controller_is(node::ControllerStateKind::Connected)) {
    ctx_.emit(EngineEvent::Info{"viewer window closed; disconnecting"});
    ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
    ctx_.node->controller_disconnect(ctx_.observer);
    p.host_media = false;
    p.viewer_media = false;
  }
}

// The transport of an ended session goes after its grace; session ends release held input; then
// re-registration, and the host's transport for its session (unless the controller holds one for
// its own).
void EngineLoop::apply_session_ends() {
  roles_.drop_ended_transport(false);
  roles_.handle_session_ends();
  while (roles_.poll_session_end()) input_.release_held();
  roles_.handle_reregistration();
  roles_.handle_host_transport();
}

// The levels and what later steps of this turn take go back; a key frame asked for before the host
// pipeline runs waits for it.
void EngineLoop::write_back(PendingChanges p) {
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
