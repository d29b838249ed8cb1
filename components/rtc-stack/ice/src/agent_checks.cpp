// The agent's STUN exchange: connectivity and consent checks out, requests and responses in
// (RFC 8445 sections 7.2 and 7.3, RFC 7675).
#include <algorithm>

#include "agent_core.hpp"
#include "base/random.hpp"

namespace rtc::ice {
namespace {

base::Error auth_failed(const char* what) { return base::invalid_input(std::string("ice: ") + what + " failed authentication"); }

}  // namespace

std::uint32_t AgentCore::check_priority(std::size_t local) const {
  // RFC 8445 section 7.1.1: the priority a peer-reflexive candidate learned from this check would
  // get: the peer-reflexive type preference with the local preference and component of the
  // candidate the check is sent from.
  const Candidate& c = locals_[local].candidate;
  const std::uint32_t type_only = compute_priority(CandidateType::PeerReflexive, c.network_type, c.tcp_type, c.component);
  return (type_only & 0xFF000000u) | (c.priority & 0x00FFFF00u) | (type_only & 0xFFu);
}

void AgentCore::cancel_checks(std::size_t pair) {
  for (auto& t : transactions_) {
    if (t.pair != pair || t.keepalive || t.cancelled) continue;
    t.cancelled = true;
    // It stays to take a late answer for as long as its longest wait.
    t.next_send = t.last_sent + t.max_rto;
  }
}

void AgentCore::send_check(base::Instant now, std::size_t index, bool nominate, bool keepalive) {
  Pair& p = pairs_[index];
  if (!keepalive) cancel_checks(index);
  Transaction t;
  t.id = stun::new_transaction_id();
  t.pair = index;
  t.remote_pwd = remote_->pwd;
  t.nominate = nominate;
  t.keepalive = keepalive;
  t.role_sent = role_;
  t.rto = keepalive ? config_.check_rto : check_rto();
  t.max_rto = std::max(t.rto, std::chrono::milliseconds(config_.max_check_rto));
  t.last_sent = now;
  t.next_send = now + t.rto;

  stun::Message m(stun::MessageClass::Request, stun::kMethodBinding, t.id);
  m.add_username(remote_->ufrag + ":" + local_.ufrag);
  m.add_priority(check_priority(p.local));
  if (role_ == Role::Controlling) m.add_ice_controlling(tie_breaker_);
  else m.add_ice_controlled(tie_breaker_);
  if (nominate) m.add_use_candidate();
  t.wire = stun::encode(m, stun::EncodeOptions{remote_->pwd, true});

  transmits_.push_back(Transmit{locals_[p.local].base, remotes_[p.remote].address, t.wire});
  ++p.stats.requests_sent;
  p.stats.last_request_sent = now;
  // A valid pair stays succeeded while it is nominated.
  if (!keepalive && !p.valid) p.state = PairState::InProgress;
  transactions_.push_back(std::move(t));
}

void AgentCore::retransmit(base::Instant now) {
  for (std::size_t i = 0; i < transactions_.size();) {
    Transaction& t = transactions_[i];
    if (now < t.next_send) {
      ++i;
      continue;
    }
    Pair& p = pairs_[t.pair];
    if (t.cancelled) {
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (t.transmissions >= config_.max_check_transmissions) {
      if (!t.keepalive) {
        // A valid pair stays valid (its nomination is tried again); only consent ends it later.
        p.state = p.valid ? PairState::Succeeded : PairState::Failed;
        p.timed_out = !p.valid;
        if (nominating_ == t.pair) {
          nominating_.reset();
          nomination_queued_ = false;
        }
      }
      transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++t.transmissions;
    t.rto = std::min(t.rto * 2, t.max_rto);
    t.last_sent = now;
    t.next_send = now + t.rto;
    ++p.stats.requests_sent;
    p.stats.last_request_sent = now;
    transmits_.push_back(Transmit{locals_[p.local].base, remotes_[p.remote].address, t.wire});
    ++i;
  }
}

base::Status AgentCore::handle_receive(base::Instant now, const Datagram& d) {
  if (state_ == ConnectionState::Closed) return {};
  if (!stun::looks_like_stun(d.data)) return base::invalid_input("ice: dropped a datagram that is not STUN");
  ORV_ASSIGN_OR_RETURN(stun::Message m, stun::decode(d.data));
  if (m.method() != stun::kMethodBinding) return base::invalid_input("ice: dropped a STUN message that is not a binding");
  base::Status result;
  switch (m.message_class()) {
    case stun::MessageClass::Request: result = handle_request(now, d, m); break;
    case stun::MessageClass::SuccessResponse:
    case stun::MessageClass::ErrorResponse: result = handle_response(now, d, m); break;
    case stun::MessageClass::Indication: break;  // RFC 8445 section 11: keepalive, nothing to do
  }
  // A success may allow a nomination or change the state at once, not only at the next timer.
  if (state_ != ConnectionState::Failed) {
    nominate_now_if_ready(now);
    evaluate_state(now);
  }
  return result;
}

void AgentCore::respond(const Datagram& d, const stun::Message& request, bool role_conflict) {
  stun::Message response(role_conflict ? stun::MessageClass::ErrorResponse : stun::MessageClass::SuccessResponse,
                         stun::kMethodBinding, request.transaction_id());
  if (role_conflict) response.add_error_code(stun::kErrorRoleConflict, "Role Conflict");
  else response.add_xor_mapped_address(d.remote);
  transmits_.push_back(Transmit{d.local, d.remote, stun::encode(response, stun::EncodeOptions{local_.pwd, true})});
}

base::Status AgentCore::handle_request(base::Instant now, const Datagram& d, const stun::Message& m) {
  ORV_TRY(authenticate_request(m));
  auto priority = m.priority();
  if (!priority) return base::invalid_input("ice: binding request without priority");

  std::optional<std::size_t> local;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].pairable && locals_[i].base == d.local) local = i;
  }
  if (!local) return base::invalid_input("ice: binding request arrived on an address that is no candidate base");
  if (refused_for_role_conflict(now, d, m)) return {};

  // A request is answered only on a pair the agent keeps: answering one it pruned would let the peer
  // nominate a pair this side can never select.
  auto remote = remote_for_request(d, *local, *priority);
  auto index = remote ? add_pair(*local, *remote) : std::nullopt;
  if (!index) return base::invalid_input("ice: binding request on a pair below the pair limit; not answered");
  respond(d, m, false);
  on_request_answered(now, *index, m.use_candidate());
  return {};
}

base::Status AgentCore::authenticate_request(const stun::Message& m) const {
  // Only an authenticated request is answered or learned from; nothing of it is echoed in errors.
  if (!m.has_valid_fingerprint()) return base::invalid_input("ice: binding request without a valid fingerprint");
  auto username = m.username();
  std::string prefix = local_.ufrag + ":";
  if (!username || !username->starts_with(prefix)) return auth_failed("binding request");
  if (remote_ && username->substr(prefix.size()) != remote_->ufrag) return auth_failed("binding request");
  if (!m.verify_integrity(local_.pwd)) return auth_failed("binding request");
  return {};
}

bool AgentCore::refused_for_role_conflict(base::Instant now, const Datagram& d, const stun::Message& m) {
  // RFC 8445 section 7.3.1.1: role conflict.
  if (started_ && role_ == Role::Controlling && m.ice_controlling()) {
    if (tie_breaker_ >= *m.ice_controlling()) {
      respond(d, m, true);
      return true;
    }
    switch_role(now);
  } else if (started_ && role_ == Role::Controlled && m.ice_controlled()) {
    if (tie_breaker_ >= *m.ice_controlled()) {
      switch_role(now);
    } else {
      respond(d, m, true);
      return true;
    }
  }
  return false;
}

void AgentCore::on_request_answered(base::Instant now, std::size_t index, bool use_candidate) {
  Pair& p = pairs_[index];
  ++p.stats.requests_received;
  ++p.stats.responses_sent;
  if (use_candidate && role_ != Role::Controlling) {
    p.use_candidate_received = true;
    if (p.state == PairState::Succeeded) select_if_better(now, index);
  }
  // RFC 8445 section 7.3.1.4: a triggered check, also for a pair in progress (whose own check stops
  // retransmitting); the pair being nominated keeps its nomination check.
  const bool triggers = p.state == PairState::Waiting || p.state == PairState::Frozen || p.state == PairState::Failed ||
                        (p.state == PairState::InProgress && nominating_ != index);
  if (!triggers) return;
  if (p.state == PairState::InProgress) cancel_checks(index);
  p.state = PairState::Waiting;
  // Queued once however often the peer repeats itself, so the queue stays within max_pairs.
  if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end()) triggered_.push_back(index);
  send_triggered_at_once(now, index);
}

void AgentCore::send_triggered_at_once(base::Instant now, std::size_t index) {
  // The peer's request has just shown that the pair carries traffic this way, and nothing can be
  // selected on it before a check of ours succeeds: waiting for the pacer's next slot (up to Ta) held
  // up every set-up on a fast path. A repeat within Ta on the same pair waits for the slot, so a peer
  // that repeats its requests draws no more checks than the pacer would send.
  if (!started_ || !remote_ || state_ == ConnectionState::Closed || state_ == ConnectionState::Failed) return;
  Pair& p = pairs_[index];
  if (p.state != PairState::Waiting) return;
  if (p.last_triggered && now - *p.last_triggered < config_.check_interval) return;
  std::erase(triggered_, index);
  p.last_triggered = now;
  send_check(now, index, false, false);
}

std::optional<std::size_t> AgentCore::remote_for_request(const Datagram& d, std::size_t local, std::uint32_t priority) {
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].address == d.remote) return i;
  }
  // A new remote only when its pair would be kept.
  if (pairs_.size() >= config_.max_pairs && !prunable_pair_below(priority_of(local, priority))) return std::nullopt;
  // RFC 8445 section 7.3.1.3: a peer-reflexive remote candidate from an authenticated request.
  CandidateConfig c;
  c.network = "udp";
  c.address = d.remote.ip_string();
  c.port = d.remote.port();
  c.priority = priority;
  c.foundation = base::random_letters(8);
  auto candidate = make_peer_reflexive_candidate(c);
  if (!candidate.ok()) return std::nullopt;
  return add_remote(RemoteEntry{std::move(candidate).value(), d.remote});
}

base::Status AgentCore::handle_response(base::Instant now, const Datagram& d, const stun::Message& m) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == m.transaction_id(); });
  if (it == transactions_.end()) return {};  // late answer to a finished or forgotten check
  // A forged answer must not end the transaction, so it is checked before anything changes.
  if (!m.has_valid_fingerprint() || !m.verify_integrity(it->remote_pwd)) return auth_failed("binding response");
  Transaction t = std::move(*it);
  transactions_.erase(it);
  Pair& p = pairs_[t.pair];
  auto clear_nomination = [&] {
    if (nominating_ == t.pair) {
      nominating_.reset();
      nomination_queued_ = false;
    }
  };
  // RFC 8445 section 7.2.5.2.1: the answer must come back along the path the request took.
  if (d.remote != remotes_[p.remote].address || d.local != locals_[p.local].base) {
    if (!t.keepalive) p.state = PairState::Failed;
    clear_nomination();
    return {};
  }
  if (m.message_class() == stun::MessageClass::ErrorResponse) {
    auto code = m.error_code();
    clear_nomination();
    if (t.keepalive) return {};
    if (code && code->code == stun::kErrorRoleConflict) {
      // RFC 8445 section 7.2.5.1: take the other role (unless already done) and check again.
      if (t.role_sent == role_) switch_role(now);
      p.state = PairState::Waiting;
      if (std::find(triggered_.begin(), triggered_.end(), t.pair) == triggered_.end()) triggered_.push_back(t.pair);
    } else {
      p.state = PairState::Failed;
    }
    return {};
  }
  on_check_success(now, t, d, m);
  return {};
}

void AgentCore::on_check_success(base::Instant now, const Transaction& t, const Datagram& d, const stun::Message& m) {
  Pair& p = pairs_[t.pair];
  auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - t.last_sent);
  ++p.stats.responses_received;
  p.stats.last_response_received = now;
  p.stats.current_round_trip_time = rtt;
  p.stats.total_round_trip_time += rtt;
  ++p.stats.round_trip_time_measurements;
  p.last_consent = now;
  if (t.keepalive) return;
  p.state = PairState::Succeeded;
  p.valid = true;
  if (!first_valid_at_) first_valid_at_ = now;
  if (auto mapped = m.xor_mapped_address(); mapped && *mapped != d.local) learn_local_reflexive(p.local, *mapped);
  if (t.nominate && role_ == Role::Controlling) {
    nominating_.reset();
    select(now, t.pair);
  } else if (role_ == Role::Controlled && p.use_candidate_received) {
    select_if_better(now, t.pair);
  }
}

void AgentCore::learn_local_reflexive(std::size_t local, const stun::SocketAddress& mapped) {
  constexpr std::size_t kMaxLocals = 64;
  if (locals_.size() >= kMaxLocals) return;
  for (const auto& l : locals_) {
    if (l.address == mapped) return;
  }
  const LocalEntry& base = locals_[local];
  CandidateConfig c;
  c.network = "udp";
  c.address = mapped.ip_string();
  c.port = mapped.port();
  c.related_address = base.base.ip_string();
  c.related_port = base.base.port();
  auto candidate = make_peer_reflexive_candidate(c);
  if (!candidate.ok()) return;
  locals_.push_back(LocalEntry{std::move(candidate).value(), mapped, base.base, false, true});
}

void AgentCore::switch_role(base::Instant) {
  role_ = role_ == Role::Controlling ? Role::Controlled : Role::Controlling;
  if (role_ == Role::Controlled) {
    nominating_.reset();
    nomination_queued_ = false;
  }
  events_.push_back(RoleChanged{role_ == Role::Controlling});
}

}  // namespace rtc::ice
