// The engine's commands: one short handler per command kind, each handing the work to the part that
// owns it.
#include <algorithm>

#include "base/log.hpp"
#include "base/random.hpp"
#include "engine_loop.hpp"

namespace engine {

using node::MachineRole;

namespace {
const char* const kFinishSharing = "Finish the active sharing session before controlling another machine.";
const char* const kFinishControl = "Finish the active control session before sharing this machine.";
}  // namespace

// One overload per command kind; std::visit picks it.
struct CommandDispatch {
  EngineLoop& loop;
  EngineContext& ctx = loop.ctx_;

  void operator()(EngineCommand::HostStart&) { loop.host_start(); }
  void operator()(EngineCommand::HostStop&) {
    loop.say_goodbye_as_host();
    loop.roles_.handle_host_stop();
  }
  void operator()(EngineCommand::ControllerStart&) {
    if (ctx.host_in_session()) return ctx.emit_error("role_conflict", kFinishSharing);
    loop.roles_.handle_controller_start();
  }
  void operator()(EngineCommand::ControllerStop&) {
    loop.roles_.handle_controller_stop();
    ctx.emit(EngineEvent::Info{"controller role will not re-register after the next session end"});
  }
  void operator()(EngineCommand::Connect& c) { loop.connect(c.code, c.name); }
  void operator()(EngineCommand::CancelConnect&) { end_connection(false); }
  void operator()(EngineCommand::Disconnect&) { end_connection(true); }
  void operator()(EngineCommand::ConsentAccept& c) { loop.consent_accept(c.unattended); }
  void operator()(EngineCommand::ConsentReject&) { ctx.node->reject_consent(ctx.observer); }
  void operator()(EngineCommand::SetQuality& c) {
    // The host answers with a new stream, of its screen fitted into the preset's size: the viewer's
    // decoder for it is readied meanwhile.
    if (auto next = loop.quality_.handle_set_quality(c.preset); next && loop.media_.controller()) {
      loop.media_.controller()->prepare_decoder(encoder_config_for(*next, loop.media_.viewed_screen()));
    }
  }
  void operator()(EngineCommand::SelectMonitor& c) { loop.select_monitor(c.monitor_id); }
  void operator()(EngineCommand::ViewerSetScale& c) {
    if (auto* p = loop.media_.controller()) p->viewer->set_scale(c.one_to_one);
    ctx.shared().set_viewer_scale(c.one_to_one ? "one_to_one" : "fit");
  }
  void operator()(EngineCommand::ViewerToggleFullscreen&) {
    if (auto* p = loop.media_.controller()) p->viewer->request_fullscreen_toggle();
  }
  void operator()(EngineCommand::AgentInput& c) {
    if (loop.media_.controller_running()) loop.input_.handle_agent_input(c.actions);
  }
  void operator()(EngineCommand::ChatSend& c) { loop.chat_send(c.text, c.agent); }
  void operator()(EngineCommand::Pairing& c) {
    if (auto r = ctx.send(Channel::Control, ControlMessage::PairingOffer{c.text}); !r.ok()) {
      base::diag(kEngine, "pair offer send: " + r.error().message);
    }
  }
  void operator()(EngineCommand::Shutdown&) {}  // handled by turn()
  void operator()(EngineCommand::PairingProof& c) { loop.pairing_.handle_proof(c.session_id, c.proof); }
  void operator()(EngineCommand::PairingVerdict& c) { loop.pairing_.handle_verdict(c.session_id, c.proven); }

  // A connected controller disconnects (saying goodbye first when the user asked); before that the
  // attempt is cancelled.
  void end_connection(bool goodbye) {
    if (!ctx.controller_is(node::ControllerStateKind::Connected)) return ctx.node->cancel_connect(ctx.observer);
    if (goodbye) {
      ctx.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
    }
    ctx.node->controller_disconnect(ctx.observer);
  }
};

void EngineLoop::handle_command(EngineCommand& command) { std::visit(CommandDispatch{*this}, command.value); }

void EngineLoop::host_start() {
  if (ctx_.controller_in_session()) return ctx_.emit_error("role_conflict", kFinishControl);
  const std::optional<protocol::Capabilities> caps = media_.probe_host_caps(quality_.stream_params());
  if (!caps) return;
  roles_.handle_host_start(*caps);
  input_.ensure_pump();
}

void EngineLoop::connect(const std::string& code, const std::string& name) {
  if (!ctx_.controller_is(node::ControllerStateKind::Online)) {
    return ctx_.emit_error("not_online", "The controller role is not Online; enable it first.");
  }
  // One transport serves one session: the host's live one is never given up for a new connection.
  if (ctx_.host_in_session()) return ctx_.emit_error("role_conflict", kFinishSharing);
  roles_.ensure_transport(MachineRole::Controller);
  ctx_.shared().set_peer(code);
  viewed_monitor_.reset();
  media_.name_viewed_host(code, name);
  pairing_.handle_connect();
  ctx_.node->connect(ctx_.observer, code);
}

void EngineLoop::consent_accept(bool unattended) {
  if (!ctx_.shared().pending_consent()) return ctx_.emit_error("no_consent", "No consent prompt is pending.");
  // Without the user only a controller that proves its pairing is let in; any other waits for them.
  if (unattended && !ctx_.observer.prompt_proves_pairing()) {
    return base::diag(kEngine, "unattended consent refused: the controller does not prove its pairing");
  }
  if (ctx_.controller_in_session()) return ctx_.emit_error("role_conflict", kFinishControl);
  // A failed build has reported its own reason; the lifecycle retries it while the session lasts.
  roles_.ensure_transport(MachineRole::Host);
  // A new controller numbers its input from 1: what an earlier session's controller sent is no
  // measure for this one.
  input_.reset_sequences();
  ctx_.node->accept_consent(ctx_.observer, base::random_token_hex());
  pairing_.handle_consent_accepted(unattended);
}

void EngineLoop::select_monitor(const std::string& id) {
  if (ctx_.controller_is(node::ControllerStateKind::Connected)) {
    if (auto r = ctx_.send(Channel::Control, ControlMessage::SelectMonitor{id}); r.ok()) {
      viewed_monitor_ = id;
      ctx_.shared().set_active_monitor(id);
      ctx_.emit(EngineEvent::Info{"monitor select sent: " + id});
    } else {
      ctx_.emit_error("send_failed", "monitor select failed: " + r.error().message);
    }
    return;
  }
  ctx_.shared().set_active_monitor(id);
  if (media_.select_monitor(id, true)) input_.set_monitor(id);
  ctx_.emit(EngineEvent::Info{"shared monitor set to " + id});
}

// A host that ends a connected session tells the controller on the direct link as well as through the
// service, so that the controller ends at once even while the service is out of reach.
void EngineLoop::say_goodbye_as_host() {
  if (!ctx_.host_is(node::HostStateKind::Connected)) return;
  ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
}

void EngineLoop::chat_send(const std::string& text, bool agent) {
  protocol::ChatMessage chat;
  // The peer knows a line by its id and time: lines sent within one millisecond get ids one apart,
  // so that none of them is taken for a repeat of another.
  chat.id = std::max(ctx_.now_ms(), last_chat_id_ + 1);
  last_chat_id_ = chat.id;
  chat.ts_ms = ctx_.now_ms();
  chat.sender = agent ? protocol::ChatSender::Agent : protocol::ChatSender::User;
  chat.body = text;
  if (auto r = ctx_.send(Channel::Chat, ControlMessage::Chat{std::move(chat)}); !r.ok()) {
    base::diag(kEngine, "chat send: " + r.error().message);
  }
}

}  // namespace engine
