// EngineLoop: the body of thread "engine". It owns the session node (both machines, the signaling
// client, the transport), the media pipelines, the pipeline pools, the input pump, the metrics
// report and the diagnostics collector, and only it touches them. Each turn takes up to 32 commands,
// runs the node's timers and transport events, applies what the observer recorded, moves media and
// input between the pipelines and the transport, and from time to time samples the link, emits
// diagnostics and publishes the status.
//
// Tests drive turns themselves (turn()) on a clock they control; the engine thread calls run().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/wake_signal.hpp"
#include "engine/status_file.hpp"
#include "controller_pipeline.hpp"
#include "diag_collector.hpp"
#include "engine/engine_config.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_platform.hpp"
#include "engine_context.hpp"
#include "engine_observer.hpp"
#include "host_pipeline.hpp"
#include "input_routing.hpp"
#include "media_pipelines.hpp"
#include "pairing_proofs.hpp"
#include "node_runtime/jsonl_report.hpp"
#include "node_runtime/session_node.hpp"
#include "pipeline_pools.hpp"
#include "quality_control.hpp"
#include "role_registration.hpp"

namespace engine {

// new_session_secret(): 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_session_secret();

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
  // ---- start-up, commands, shutdown ----
  void handle_command(EngineCommand& command);
  void host_start();
  void connect(const std::string& code, const std::string& name);
  void consent_accept(bool unattended);
  void select_monitor(const std::string& id);
  void say_goodbye_as_host();
  void shutdown();

  // ---- transports and input ----

  // ---- lifecycle ----
  void lifecycle();

  // ---- periodic work ----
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
  base::Instant last_link_;
  base::Instant last_diag_;
  base::Instant last_status_;
  bool stopped_ = false;
};

}  // namespace engine
