// RoleRegistration: which roles the user enabled, the one transport and the role it was built for,
// and what happens when a role's session ends: its transport goes, and an enabled role registers
// again a second later. A transport that cannot be built is reported once and retried at a doubling
// interval. Used only on thread "engine".
//
// Drain rule: after handle_session_ends(), the loop polls poll_session_end() until it is empty.
#pragma once

#include <deque>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "base/wake_signal.hpp"
#include "engine_context.hpp"

namespace engine {

class RoleRegistration {
 public:
  RoleRegistration(EngineContext& ctx, std::shared_ptr<base::WakeSignal> wakeup);

  // The role the attached transport was built for; nullopt without one.
  std::optional<node::MachineRole> transport_role() const;
  // controller_caps(): what this controller announces (AI sessions only in MCP mode, proofs of its
  // pairings when it gives them).
  protocol::Capabilities controller_caps() const;

  // ensure_transport() attaches a transport built for the role unless one is; it never replaces a
  // transport while the other role's machine is in a session. False when no transport of the role is
  // attached afterwards. A command's build runs at once and reports its failure; a retry (for a host
  // in a session without its transport) waits out the back-off of the failures before it and reports
  // only the first failure of a run.
  enum class BuildAttempt { Command, Retry };
  bool ensure_transport(node::MachineRole role, BuildAttempt attempt = BuildAttempt::Command);

  // The user's commands.
  void handle_host_start(const protocol::Capabilities& caps);
  void handle_host_stop();
  void handle_controller_start();
  void handle_controller_stop();

  // handle_session_ends(): a role that reached Disconnected (once per end) loses its transport a
  // moment later and, when enabled and re-registration is on, is due to register again a second later.
  void handle_session_ends();
  // drop_ended_transport(): the transport of an ended session goes once its grace has passed, or at
  // once with `now_anyway` (a new transport is wanted, or the engine stops).
  void drop_ended_transport(bool now_anyway);
  // handle_shutdown(): the engine drops the transport itself.
  void handle_shutdown() { drop_transport_at_.reset(); }
  // poll_session_end(): a role whose session ended in the last handle_session_ends().
  std::optional<node::MachineRole> poll_session_end();
  // handle_reregistration(): the roles whose time has come register again; a host the user stopped
  // rests in Idle once its session's end has been taken in.
  void handle_reregistration();
  // handle_host_transport(): a host in a session needs the host's transport, unless the controller
  // holds one for its own session (a retry, under the back-off).
  void handle_host_transport();

 private:
  // Transport builds that failed in a row.
  struct BuildFailures {
    bool reported = false;
    base::Duration backoff{};
    std::optional<base::Instant> retry_at;
  };
  // One role's registration: whether the user enabled it, its edge-triggered end latch, and when it
  // registers again.
  struct Role {
    bool enabled = false;
    bool end_seen = false;
    std::optional<base::Instant> reregister_at;
  };

  EngineContext& ctx_;
  std::shared_ptr<base::WakeSignal> wakeup_;
  node::MachineRole transport_role_ = node::MachineRole::Controller;
  BuildFailures build_failures_;
  std::optional<base::Instant> drop_transport_at_;  // the attached transport's session has ended
  std::optional<protocol::Capabilities> host_caps_;
  Role host_;
  Role controller_;
  std::deque<node::MachineRole> ended_;
};

}  // namespace engine
