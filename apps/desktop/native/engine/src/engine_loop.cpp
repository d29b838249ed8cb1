// Thread "engine": start-up, the turn, the rest between turns and shutdown.
#include "engine_loop.hpp"

#include <chrono>
#include <thread>

#include "base/favour.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace engine {

using namespace std::chrono_literals;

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

// The order: commands, the node's timers and transport, the lifecycle, media and input, then the
// link (every second with a transport), diagnostics (every second) and the status (every 200 ms).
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
    base::govern_favour();  // the favoured threads leave the machine room for the rest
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

// rest(): the pause between turns, cut short by an encoded frame that waits for this thread (one the
// encode thread could not send itself) so that it leaves at once, and on the controller by an event
// or a received frame that the transport could not hand to the decoder itself, so that a picture goes
// to the decoder at once instead of waiting a millisecond on average for the next turn.
void EngineLoop::rest() {
  constexpr auto kPause = 2ms;
  if (HostPipeline* host = media_.host()) {
    host->encode_to_send->wait_nonempty(kPause);
  } else {
    wakeup_->wait_for(kPause);
  }
}

// ---- shutdown ----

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

// ---- start ----

EngineHandle start_engine(EngineConfig config) {
  auto parts = make_engine_handle(config.device_id, config.quality, config.one_to_one);
  parts.handle.engine_thread_ =
      base::spawn_named("engine", [ends = std::move(parts.ends), config = std::move(config)]() mutable {
        EndsCloser closer{ends};
        // The loop sends the pictures and input, and opens the encoders, whose own threads inherit this.
        base::favour_current_thread();
        EngineLoop loop(std::move(ends), std::move(config));
        loop.run();
      });
  return std::move(parts.handle);
}

}  // namespace engine
