// RoleRegistration: roles, the transport and its build back-off, session ends and registering again.
#include "role_registration.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "blackhole_candidates.hpp"

namespace engine {

using namespace std::chrono_literals;
using node::MachineRole;

namespace {

// The wait before retrying a failed transport build, doubled after each further failure up to the last.
constexpr base::Duration kFirstBuildRetry = std::chrono::milliseconds(250);
constexpr base::Duration kLastBuildRetry = std::chrono::seconds(8);
// How long the transport of an ended session stays for what it still sends (the goodbye).
constexpr auto kGoodbyeGrace = 150ms;

}  // namespace

RoleRegistration::RoleRegistration(EngineContext& ctx, std::shared_ptr<base::WakeSignal> wakeup)
    : ctx_(ctx), wakeup_(std::move(wakeup)) {}

std::optional<MachineRole> RoleRegistration::transport_role() const {
  return ctx_.node->has_transport() ? std::optional(transport_role_) : std::nullopt;
}

protocol::Capabilities RoleRegistration::controller_caps() const {
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  caps.features.bits = protocol::FeatureFlags::kStandard |
                       (ctx_.config.mcp_mode ? protocol::FeatureFlags::kAiSession : 0) |
                       (ctx_.config.pairing_proofs ? protocol::FeatureFlags::kPairingProof : 0);
  return caps;
}

bool RoleRegistration::ensure_transport(MachineRole role, BuildAttempt attempt) {
  drop_ended_transport(true);  // one transport serves one session
  if (ctx_.node->has_transport()) {
    if (transport_role_ == role) return true;
    const bool other_busy = role == MachineRole::Host ? ctx_.controller_in_session() : ctx_.host_in_session();
    if (other_busy) return false;
    ctx_.node->drop_transport();
  }
  const base::Instant now = ctx_.now();
  BuildFailures& failures = build_failures_;
  if (attempt == BuildAttempt::Retry && failures.retry_at && now < *failures.retry_at) return false;
  auto built = ctx_.platform->create_transport(role);
  if (!built.ok()) {
    const std::string message = "transport build failed: " + built.error().message;
    if (attempt == BuildAttempt::Command || !failures.reported) {
      ctx_.emit_error("transport_init_failed", message);
      failures.reported = true;
    } else {
      base::diag(kEngine, message + " (retry)");
    }
    failures.backoff = failures.backoff == base::Duration{} ? kFirstBuildRetry
                                                           : std::min<base::Duration>(failures.backoff * 2, kLastBuildRetry);
    failures.retry_at = now + failures.backoff;
    return false;
  }
  failures = BuildFailures{};
  std::unique_ptr<node::SessionTransport> transport = std::move(built).value();
  if (ctx_.config.blackhole_candidates) transport = std::make_unique<BlackholeCandidates>(std::move(transport));
  transport->set_waker([wakeup = wakeup_] { wakeup->notify(); });
  ctx_.node->attach_transport(std::move(transport));
  transport_role_ = role;
  return true;
}

void RoleRegistration::handle_host_start(const protocol::Capabilities& caps) {
  host_caps_ = caps;
  host_.enabled = true;
  host_.reregister_at.reset();  // this start is the registration a pending one would have made
  ensure_transport(MachineRole::Host);
  ctx_.node->start_host(ctx_.observer, caps);
}

// A host in a session ends it (Disconnected, then resting: see handle_reregistration()); any other
// host rests in Idle at once.
void RoleRegistration::handle_host_stop() {
  host_.enabled = false;
  host_.reregister_at.reset();
  if (!ctx_.host_is(node::HostStateKind::Idle)) ctx_.node->stop_host(ctx_.observer);
}

void RoleRegistration::handle_controller_start() {
  controller_.enabled = true;
  controller_.reregister_at.reset();
  ctx_.node->start_controller(ctx_.observer, controller_caps());
}

void RoleRegistration::handle_controller_stop() {
  controller_.enabled = false;
  controller_.reregister_at.reset();
}

void RoleRegistration::handle_session_ends() {
  const base::Instant now = ctx_.now();
  struct Entry {
    MachineRole role;
    bool disconnected;
    Role& state;
  };
  Entry entries[] = {
      {MachineRole::Host, ctx_.host_is(node::HostStateKind::Disconnected), host_},
      {MachineRole::Controller, ctx_.controller_is(node::ControllerStateKind::Disconnected), controller_},
  };
  for (Entry& e : entries) {
    if (!e.disconnected) {
      e.state.end_seen = false;
      continue;
    }
    if (e.state.end_seen) continue;
    e.state.end_seen = true;
    // The transport of the role whose session ended goes; the other role's live one stays. It goes a
    // moment later, so that the goodbye queued on it reaches the peer: closing it at once aborts
    // what it still holds, and then the peer learns of the end only through the service (which may
    // be out of reach) or when its link falls silent.
    if (ctx_.node->has_transport() && transport_role_ == e.role) drop_transport_at_ = now + kGoodbyeGrace;
    ended_.push_back(e.role);
    if (ctx_.config.auto_reregister && e.state.enabled && !e.state.reregister_at) e.state.reregister_at = now + 1s;
  }
}

void RoleRegistration::drop_ended_transport(bool now_anyway) {
  if (!drop_transport_at_ || (!now_anyway && ctx_.now() < *drop_transport_at_)) return;
  drop_transport_at_.reset();
  ctx_.node->drop_transport();
}

std::optional<MachineRole> RoleRegistration::poll_session_end() {
  if (ended_.empty()) return std::nullopt;
  const MachineRole role = ended_.front();
  ended_.pop_front();
  return role;
}

void RoleRegistration::handle_reregistration() {
  const base::Instant now = ctx_.now();
  // A host that the user stopped does not wait in Disconnected for a registration that will not
  // come: once its end has been taken in, it rests in Idle, whence a new start takes it.
  if (!host_.enabled && host_.end_seen && ctx_.host_is(node::HostStateKind::Disconnected)) {
    ctx_.node->stop_host(ctx_.observer);
  }
  if (host_.reregister_at && now >= *host_.reregister_at && ctx_.host_is(node::HostStateKind::Disconnected)) {
    host_.reregister_at.reset();
    protocol::Capabilities caps;
    caps.max_bitrate_kbps = 50000;
    ensure_transport(MachineRole::Host);
    ctx_.node->start_host(ctx_.observer, host_caps_.value_or(caps));
  }
  if (controller_.reregister_at && now >= *controller_.reregister_at &&
      ctx_.controller_is(node::ControllerStateKind::Disconnected)) {
    controller_.reregister_at.reset();
    ensure_transport(MachineRole::Controller);
    ctx_.node->start_controller(ctx_.observer, controller_caps());
  }
}

void RoleRegistration::handle_host_transport() {
  if (ctx_.host_in_session() && (!ctx_.node->has_transport() || transport_role_ == MachineRole::Controller)) {
    ensure_transport(MachineRole::Host, BuildAttempt::Retry);
  }
}

}  // namespace engine
