// Thread "engine": start-up, the turn, command handling, transports, the input pump and shutdown.
#include "engine_loop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/thread.hpp"
#include "base/utf16.hpp"
#include "blackhole_candidates.hpp"
#include "channel_limit.hpp"

namespace engine {

using namespace std::chrono_literals;
using node::MachineRole;

namespace {

constexpr std::size_t kCommandsPerTurn = 32;

// Closes the engine's ends however the loop ends, so that the handle's sends fail with "engine
// stopped" and the event reader sees the end.
struct EndsCloser {
  EngineEnds ends;
  ~EndsCloser() {
    ends.commands->close_receiver();
    ends.events->close_sender();
  }
};

}  // namespace

// ---- free helpers ----

std::string new_session_secret() { return base::to_hex(base::random_bytes(32)); }

// ---- start-up ----

EngineLoop::EngineLoop(EngineEnds ends, EngineConfig config, LoopClock now)
    : ctx_(std::move(ends), std::move(config), std::move(now)),
      roles_(ctx_, wakeup_),
      quality_(ctx_),
      input_(ctx_),
      media_(ctx_),
      pairing_(ctx_) {
  last_link_ = last_diag_ = last_status_ = ctx_.start;
}

EngineLoop::~EngineLoop() {
  if (stopped_) return;
  // Reached without Shutdown only when a broken invariant stopped the loop: release what can be
  // released, and never throw out of the unwinding.
  try {
    shutdown();
  } catch (const std::exception& e) {
    base::diag(kEngine, std::string("shutdown after a stop: ") + e.what());
  }
}

// ---- the turn ----

bool EngineLoop::turn() {
  if (stopped_) return false;
  for (std::size_t i = 0; i < kCommandsPerTurn; ++i) {
    std::optional<EngineCommand> command = ctx_.ends.commands->try_recv();
    if (!command) break;
    if (command->kind() == EngineCommandKind::Shutdown) {
      shutdown();
      return false;
    }
    handle_command(*command);
  }
  ctx_.observer.set_session_side(roles_.transport_role());
  ctx_.node->poll_timers(ctx_.observer);
  ctx_.node->pump_transport(ctx_.observer);
  ctx_.ends.records->shared.set_session_id(ctx_.node->session_id());
  lifecycle();
  forward_media();
  const base::Instant now = ctx_.now();
  if (ctx_.node->has_transport() && now - last_link_ >= 1s) {
    last_link_ = now;
    link_statistics();
  }
  if (now - last_diag_ >= 1s) {
    last_diag_ = now;
    diagnostics();
  }
  if (now - last_status_ >= 200ms) {
    last_status_ = now;
    publish_status();
  }
  return true;
}

void EngineLoop::run() {
  while (turn()) rest();
}

// rest(): the pause between turns, cut short by an encoded frame so that it leaves at once, and on
// the controller by a received frame or event, so that a picture goes to the decoder at once instead
// of waiting a millisecond on average for the next turn.
void EngineLoop::rest() {
  constexpr auto kPause = 2ms;
  if (HostPipeline* host = media_.host()) {
    host->encode_to_send->wait_nonempty(kPause);
  } else {
    wakeup_->wait_for(kPause);
  }
}

// ---- commands ----

void EngineLoop::handle_command(EngineCommand& command) {
  auto& shared = ctx_.ends.records->shared;
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, EngineCommand::HostStart>) {
          host_start();
        } else if constexpr (std::is_same_v<T, EngineCommand::HostStop>) {
          say_goodbye_as_host();
          roles_.handle_host_stop();
        } else if constexpr (std::is_same_v<T, EngineCommand::ControllerStart>) {
          if (ctx_.host_in_session()) {
            ctx_.emit_error("role_conflict", "Finish the active sharing session before controlling another machine.");
            return;
          }
          roles_.handle_controller_start();
        } else if constexpr (std::is_same_v<T, EngineCommand::ControllerStop>) {
          roles_.handle_controller_stop();
          ctx_.emit(EngineEvent::Info{"controller role will not re-register after the next session end"});
        } else if constexpr (std::is_same_v<T, EngineCommand::Connect>) {
          connect(c.code, c.name);
        } else if constexpr (std::is_same_v<T, EngineCommand::CancelConnect>) {
          if (ctx_.controller_is(node::ControllerStateKind::Connected)) {
            ctx_.node->controller_disconnect(ctx_.observer);
          } else {
            ctx_.node->cancel_connect(ctx_.observer);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::Disconnect>) {
          if (ctx_.controller_is(node::ControllerStateKind::Connected)) {
            ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
            ctx_.node->controller_disconnect(ctx_.observer);
          } else {
            ctx_.node->cancel_connect(ctx_.observer);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::ConsentAccept>) {
          consent_accept(c.unattended);
        } else if constexpr (std::is_same_v<T, EngineCommand::ConsentReject>) {
          ctx_.node->reject_consent(ctx_.observer);
        } else if constexpr (std::is_same_v<T, EngineCommand::SetQuality>) {
          quality_.handle_set_quality(c.preset);
        } else if constexpr (std::is_same_v<T, EngineCommand::SelectMonitor>) {
          select_monitor(c.monitor_id);
        } else if constexpr (std::is_same_v<T, EngineCommand::ViewerSetScale>) {
          if (auto* p = media_.controller()) p->viewer->set_scale(c.one_to_one);
          shared.set_viewer_scale(c.one_to_one ? "one_to_one" : "fit");
        } else if constexpr (std::is_same_v<T, EngineCommand::ViewerToggleFullscreen>) {
          if (auto* p = media_.controller()) p->viewer->request_fullscreen_toggle();
        } else if constexpr (std::is_same_v<T, EngineCommand::AgentInput>) {
          if (media_.controller_running()) input_.handle_agent_input(c.actions);
        } else if constexpr (std::is_same_v<T, EngineCommand::ChatSend>) {
          protocol::ChatMessage chat;
          // The peer knows a line by its id and time: lines sent within one millisecond get ids
          // one apart, so that none of them is taken for a repeat of another.
          chat.id = std::max(ctx_.now_ms(), last_chat_id_ + 1);
          last_chat_id_ = chat.id;
          chat.ts_ms = ctx_.now_ms();
          chat.sender = c.agent ? protocol::ChatSender::Agent : protocol::ChatSender::User;
          chat.body = c.text;
          if (auto r = ctx_.send(Channel::Chat, ControlMessage::Chat{std::move(chat)}); !r.ok()) {
            base::diag(kEngine, "chat send: " + r.error().message);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::Pairing>) {
          if (auto r = ctx_.send(Channel::Control, ControlMessage::PairingOffer{c.text}); !r.ok()) {
            base::diag(kEngine, "pair offer send: " + r.error().message);
          }
        } else if constexpr (std::is_same_v<T, EngineCommand::Shutdown>) {
          // handled by turn()
        } else if constexpr (std::is_same_v<T, EngineCommand::PairingProof>) {
          pairing_.handle_proof(c.session_id, c.proof);
        } else if constexpr (std::is_same_v<T, EngineCommand::PairingVerdict>) {
          pairing_.handle_verdict(c.session_id, c.proven);
        }
      },
      command.value);
}

void EngineLoop::host_start() {
  if (ctx_.controller_in_session()) {
    ctx_.emit_error("role_conflict", "Finish the active control session before sharing this machine.");
    return;
  }
  const std::optional<protocol::Capabilities> caps = media_.probe_host_caps(quality_.stream_params());
  if (!caps) return;
  roles_.handle_host_start(*caps);
  input_.ensure_pump();
}

void EngineLoop::connect(const std::string& code, const std::string& name) {
  if (!ctx_.controller_is(node::ControllerStateKind::Online)) {
    ctx_.emit_error("not_online", "The controller role is not Online; enable it first.");
    return;
  }
  // One transport serves one session: the host's live one is never given up for a new connection.
  if (ctx_.host_in_session()) {
    ctx_.emit_error("role_conflict", "Finish the active sharing session before controlling another machine.");
    return;
  }
  roles_.ensure_transport(MachineRole::Controller);
  ctx_.ends.records->shared.set_peer(code);
  media_.name_viewed_host(code, name);
  pairing_.handle_connect();
  ctx_.node->connect(ctx_.observer, code);
}

void EngineLoop::consent_accept(bool unattended) {
  if (!ctx_.ends.records->shared.pending_consent()) {
    ctx_.emit_error("no_consent", "No consent prompt is pending.");
    return;
  }
  // Without the user only a controller that proves its pairing is let in; any other waits for them.
  if (unattended && !ctx_.observer.prompt_proves_pairing()) {
    base::diag(kEngine, "unattended consent refused: the controller does not prove its pairing");
    return;
  }
  if (ctx_.controller_in_session()) {
    ctx_.emit_error("role_conflict", "Finish the active control session before sharing this machine.");
    return;
  }
  // A failed build has reported its own reason; the lifecycle retries it while the session lasts.
  roles_.ensure_transport(MachineRole::Host);
  // A new controller numbers its input from 1: what an earlier session's controller sent is no
  // measure for this one.
  input_.reset_sequences();
  ctx_.node->accept_consent(ctx_.observer, new_session_secret());
  pairing_.handle_consent_accepted(unattended);
}

void EngineLoop::select_monitor(const std::string& id) {
  if (ctx_.controller_is(node::ControllerStateKind::Connected)) {
    if (auto r = ctx_.send(Channel::Control, ControlMessage::SelectMonitor{id}); r.ok()) {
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

void EngineLoop::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // The status file ends with the state the engine stopped in, not the one of up to 200 ms before
  // (the console program adds its verdict to that file once the engine has stopped).
  publish_status();
  if (ctx_.controller_is(node::ControllerStateKind::Connected)) {
    ctx_.send(Channel::InputReliable, ControlMessage::Input{protocol::InputEvent::AllKeysUp{
                                     protocol::AllKeysUpReason::SessionEnding}}).ignore_error();
    ctx_.send(Channel::Control, ControlMessage::Goodbye{protocol::ControlDisconnectReason::User}).ignore_error();
    // Give the goodbye a moment on the wire before the transport is closed.
    std::this_thread::sleep_for(150ms);
    ctx_.node->controller_disconnect(ctx_.observer);
  }
  if (ctx_.host_in_session()) {
    say_goodbye_as_host();
    ctx_.node->stop_host(ctx_.observer);
  }
  media_.signal_sampler_stop();
  roles_.handle_shutdown();
  ctx_.node->drop_transport();
  media_.stop_host();
  media_.stop_controller();
  input_.release_held();
  media_.join_sampler();
  ctx_.emit(EngineEvent::Info{"engine stopped"});
  // The node releases the signaling client (joining its actor); the report drains when its last
  // sink goes.
  ctx_.node.reset();
  ctx_.engine_sink.reset();
  media_.release_pools();
  ctx_.report.reset();
  // Commands still queued behind Shutdown are not handled; later ones are refused.
  ctx_.ends.commands->close_receiver();
  ctx_.ends.events->close_sender();
}

// ---- transports and input ----

// ---- start ----

EngineHandle start_engine(EngineConfig config) {
  auto parts = make_engine_handle(config.device_id, config.quality, config.one_to_one);
  parts.handle.engine_thread_ =
      base::spawn_named("engine", [ends = std::move(parts.ends), config = std::move(config)]() mutable {
        EndsCloser closer{ends};
        EngineLoop loop(std::move(ends), std::move(config));
        loop.run();
      });
  return std::move(parts.handle);
}

}  // namespace engine
