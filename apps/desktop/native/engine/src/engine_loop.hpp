// EngineLoop: the body of thread "engine". It owns the engine's shared context (the session node with
// its observer, the records, the report) and five parts: role registration (roles, the transport,
// re-registration), quality (presets and automatic quality), input routing (the host's input pump,
// the controller's outgoing input), the media pipelines and the pairing proofs; only it touches
// them, and it only sequences them. Each turn takes up to 32 commands, runs the node's timers and
// transport events, applies what the observer recorded (the lifecycle), moves media and input between
// the pipelines and the transport, and from time to time samples the link, emits diagnostics and
// publishes the status.
//
// Tests drive turns themselves (turn()) on a clock they control; the engine thread calls run().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/wake_signal.hpp"
#include "engine_context.hpp"
#include "input_routing.hpp"
#include "media_pipelines.hpp"
#include "pairing_proofs.hpp"
#include "quality_control.hpp"
#include "role_registration.hpp"

namespace engine {

class EngineLoop {
 public:
  // The start-up steps; `now` is the engine clock's source (callable from any thread).
  EngineLoop(EngineEnds ends, EngineConfig config, LoopClock now = base::monotonic_now);
  ~EngineLoop();
  EngineLoop(const EngineLoop&) = delete;
  EngineLoop& operator=(const EngineLoop&) = delete;

  // turn(): one turn; false once Shutdown has been handled and everything released.
  bool turn();
  // run(): turns with a 2 ms pause between them until Shutdown; an encoded frame ends the pause.
  void run();

  // For tests.
  const node::SessionNode& node() const { return *ctx_.node; }
  bool host_pipeline_running() const { return media_.host_running(); }
  bool controller_pipeline_running() const { return media_.controller_running(); }
  std::optional<node::MachineRole> transport_role() const { return roles_.transport_role(); }

 private:
  friend struct CommandDispatch;

  // ---- commands (engine_commands.cpp) ----
  void handle_command(EngineCommand& command);
  void host_start();
  void connect(const std::string& code, const std::string& name);
  void consent_accept(bool unattended);
  void select_monitor(const std::string& id);
  void chat_send(const std::string& text, bool agent);
  void say_goodbye_as_host();
  void shutdown();

  // ---- lifecycle (engine_lifecycle.cpp) ----
  void lifecycle();
  void apply_peer_caps(const PendingChanges& p);
  void apply_host_pipeline_death(PendingChanges& p);
  void apply_pairing_proofs(PendingChanges& p);
  void apply_quality_request(PendingChanges& p);
  void apply_peer_monitor(const PendingChanges& p);
  void apply_host_refresh(const PendingChanges& p);
  void apply_media_levels(const PendingChanges& p);
  void apply_session_quality();
  void follow_captured_monitor();
  void apply_session_exits(PendingChanges& p);
  void apply_session_ends();
  void write_back(PendingChanges p);

  // ---- periodic work (engine_periodic.cpp) ----
  void forward_media();
  void rest();
  void forward_chats();
  void sample_channel_depths();
  void link_statistics();
  void diagnostics();
  void publish_status();

  EngineContext ctx_;
  // What cuts the controller's rest between turns short: the transport's threads notify it when a
  // received frame or event is queued.
  std::shared_ptr<base::WakeSignal> wakeup_ = std::make_shared<base::WakeSignal>();
  RoleRegistration roles_;
  QualityControl quality_;
  InputRouting input_;
  MediaPipelines media_;
  PairingProofs pairing_;
  std::uint64_t last_chat_id_ = 0;  // the id of the chat line sent last; each line's id is larger
  // The peer's monitor this controller asked for in its session (none: the host's primary is shown).
  std::optional<std::string> viewed_monitor_;
  // The controller asked its host for the preset it shows, in this session.
  bool quality_asked_ = false;
  base::Instant last_link_;
  base::Instant last_diag_;
  base::Instant last_status_;
  bool stopped_ = false;
};

}  // namespace engine
