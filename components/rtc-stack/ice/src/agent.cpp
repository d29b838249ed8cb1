/*
 * Checks an agent's settings, then passes calls on to a core object that holds the ICE state. The
 * core opens no socket and reads no clock: the owner hands in the time and the received datagrams.
 * After a call that may change something, the owner drains poll_transmit and poll_event, asks
 * poll_timeout when to return and calls handle_timeout then. Both queues are first in, first out.
 */
#include "rtc/ice/agent.hpp"

#include "agent_core.hpp"

namespace rtc::ice {

base::Result<Agent> Agent::create(AgentConfig config) {
  bool no_ufrag = config.local.ufrag.empty();
  bool no_pwd = config.local.pwd.empty();
  if (no_ufrag != no_pwd) return base::invalid_input("ice: local ufrag and pwd must both be set or both be empty");
  if (!no_ufrag) ORV_TRY(validate_local_credentials(config.local));
  // A zero interval would leave the core's next deadline at the present moment, so poll_timeout
  // would stay due and the owner would spin.
  if (config.check_interval.count() <= 0 || config.check_rto.count() <= 0 || config.keepalive_interval.count() <= 0) {
    return base::invalid_input("ice: check interval, check timeout and keepalive interval must be positive");
  }
  // The core tests the failed limit first, so with 30 s and 25 s the agent would fail without
  // passing through disconnected. Equal values are accepted.
  if (config.disconnected_timeout > config.failed_timeout) {
    return base::invalid_input("ice: disconnected timeout must not exceed failed timeout");
  }
  if (config.max_pairs == 0 || config.max_check_transmissions < 1) {
    return base::invalid_input("ice: max pairs and max check transmissions must be at least 1");
  }
  return Agent(std::make_unique<AgentCore>(std::move(config)));
}

Agent::Agent(std::unique_ptr<AgentCore> core) : core_(std::move(core)) {}
// These are defined here because destroying the core needs its complete type. A moved-from Agent
// has no core left and may only be assigned to or destroyed.
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

Credentials Agent::local_credentials() const { return core_->local_; }
std::optional<Credentials> Agent::remote_credentials() const { return core_->remote_; }
base::Status Agent::set_remote_credentials(const Credentials& remote) { return core_->set_remote_credentials(remote); }
base::Status Agent::start(base::Instant now, bool controlling, const Credentials& remote) {
  return core_->start(now, controlling, remote);
}
Role Agent::role() const { return core_->role_; }
std::uint64_t Agent::tie_breaker() const { return core_->tie_breaker_; }
const std::vector<IceUrl>& Agent::urls() const { return core_->config_.urls; }

base::Status Agent::add_local_candidate(const Candidate& candidate) { return core_->add_local_candidate(candidate); }

std::vector<Candidate> Agent::local_candidates() const {
  std::vector<Candidate> out;
  for (const auto& l : core_->locals_) {
    // Learned entries come from the answers to checks, not from the owner, so they are left out.
    if (!l.learned) out.push_back(l.candidate);
  }
  return out;
}

base::Status Agent::add_remote_candidate(const Candidate& candidate) { return core_->add_remote_candidate(candidate); }

std::vector<Candidate> Agent::remote_candidates() const {
  std::vector<Candidate> out;
  for (const auto& r : core_->remotes_) out.push_back(r.candidate);
  return out;
}

std::size_t Agent::ignored_remote_candidates() const { return core_->ignored_remote_; }

base::Status Agent::prepare_restart(const Credentials& pending) { return core_->prepare_restart(pending); }
std::optional<Credentials> Agent::pending_credentials() const { return core_->pending_; }
base::Status Agent::restart(base::Instant now, bool discard_local_candidates) {
  return core_->restart(now, discard_local_candidates);
}

base::Status Agent::handle_receive(base::Instant now, const Datagram& datagram) {
  return core_->handle_receive(now, datagram);
}
void Agent::handle_timeout(base::Instant now) { core_->handle_timeout(now); }

std::optional<Transmit> Agent::poll_transmit() {
  if (core_->transmits_.empty()) return std::nullopt;
  Transmit t = std::move(core_->transmits_.front());
  core_->transmits_.pop_front();
  return t;
}

std::optional<AgentEvent> Agent::poll_event() {
  if (core_->events_.empty()) return std::nullopt;
  AgentEvent e = std::move(core_->events_.front());
  core_->events_.pop_front();
  return e;
}

std::optional<base::Instant> Agent::poll_timeout() const { return core_->poll_timeout(); }
ConnectionState Agent::state() const { return core_->state_; }
// Reads the carried copy: after a restart the old pair is still returned until a new one replaces
// it or its consent runs out, while selected_pair_stats is already empty.
std::optional<SelectedPair> Agent::selected_pair() const { return core_->carried_; }
std::vector<CandidatePairStats> Agent::pair_stats() const { return core_->pair_stats(); }
std::optional<CandidatePairStats> Agent::selected_pair_stats() const { return core_->selected_pair_stats(); }
base::Status Agent::close(base::Instant now) { return core_->close(now); }

}  // namespace rtc::ice
