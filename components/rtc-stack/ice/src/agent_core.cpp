/*
 * Keeps the ICE agent's state and decides what to check, nominate and select. Candidates are
 * combined into pairs, handle_timeout paces checks over them, and answers mark pairs succeeded;
 * the controlling side then nominates one, and select puts it in use. Pairs, transactions and the
 * trigger queue refer to table entries by index, so single entries are overwritten in place and
 * tables shrink only in restart, which also clears what points into them. Results leave through
 * the transmit and event queues.
 */
#include "agent_core.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/random.hpp"

namespace rtc::ice {

const char* to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "new";
    case ConnectionState::Checking: return "checking";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Completed: return "completed";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Closed: return "closed";
  }
  return "unknown";
}

const char* to_string(Role role) {
  switch (role) {
    case Role::Unspecified: return "Unspecified";
    case Role::Controlling: return "controlling";
    case Role::Controlled: return "controlled";
  }
  return "unknown";
}

const char* to_string(PairState state) {
  switch (state) {
    case PairState::Frozen: return "frozen";
    case PairState::Waiting: return "waiting";
    case PairState::InProgress: return "in-progress";
    case PairState::Succeeded: return "succeeded";
    case PairState::Failed: return "failed";
  }
  return "unknown";
}

// g belongs to the controlling side and d to the controlled side, so both agents compute the same
// number. The smaller priority fills the upper half and decides first; the last bit separates
// mirrored pairs. For g = 5 and d = 3 the result is (3 << 32) + 11, for g = 3 and d = 5 it is (3
// << 32) + 10.
std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
  std::uint64_t lo = std::min(g, d);
  std::uint64_t hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

namespace {

bool closed_or_failed(ConnectionState s) { return s == ConnectionState::Closed || s == ConnectionState::Failed; }

// An empty list sets no limit and allows every type, here and in the overload below.
bool allowed(const std::vector<NetworkType>& list, NetworkType t) {
  return list.empty() || std::find(list.begin(), list.end(), t) != list.end();
}

bool allowed(const std::vector<CandidateType>& list, CandidateType t) {
  return list.empty() || std::find(list.begin(), list.end(), t) != list.end();
}

base::Error closed_error() { return base::state_error("ice: agent is closed"); }

}  // namespace

AgentCore::AgentCore(AgentConfig config) : config_(std::move(config)) {
  // Agent::create refuses a half-filled set, so the credentials are either given in full or
  // generated here.
  local_ = config_.local.ufrag.empty() && config_.local.pwd.empty() ? generate_credentials() : config_.local;
  tie_breaker_ = config_.tie_breaker.value_or(base::random_u64());
}

base::Status AgentCore::set_remote_credentials(const Credentials& remote) {
  if (state_ == ConnectionState::Closed) return closed_error();
  ORV_TRY(validate_remote_credentials(remote));
  remote_ = remote;
  return {};
}

base::Status AgentCore::start(base::Instant now, bool controlling, const Credentials& remote) {
  if (state_ == ConnectionState::Closed) return closed_error();
  if (started_) return base::state_error("ice: agent already started");
  // Validation comes before the first change, so a refused call leaves the agent unstarted and
  // start may be called again.
  ORV_TRY(validate_remote_credentials(remote));
  remote_ = remote;
  started_ = true;
  role_ = controlling ? Role::Controlling : Role::Controlled;
  events_.push_back(RoleChanged{controlling});
  checking_since_ = now;
  next_check_at_ = now;
  set_state(ConnectionState::Checking, "checks started");
  return {};
}

base::Status AgentCore::add_local_candidate(const Candidate& c) {
  if (state_ == ConnectionState::Closed) return closed_error();
  if (!allowed(config_.network_types, c.network_type)) return base::invalid_input("ice: network type not enabled");
  if (!allowed(config_.candidate_types, c.type)) return base::invalid_input("ice: candidate type not enabled");
  if (c.component != 1) return base::invalid_input("ice: only component 1 is supported");
  auto address = c.socket_address();
  if (!address) return base::invalid_input("ice: local candidate address must be an IP address");
  for (const auto& l : locals_) {
    // One address may appear under two types, for example as a host and as a reflexive candidate;
    // only the same type on the same address is a duplicate.
    if (l.candidate.type == c.type && l.candidate.same_transport_address(c)) {
      return base::invalid_input("ice: duplicate local candidate");
    }
  }
  LocalEntry entry{c, *address, *address, false, false};
  if (c.type != CandidateType::Host && c.related) {
    if (auto base = stun::SocketAddress::from_ip_port(c.related->address, c.related->port); base.ok()) entry.base = *base;
  }
  // Reflexive and relayed candidates are pruned to their base (RFC 8445 section 6.1.2.4): the host
  // candidate with the same base already checks the same path. TURN is not spoken here.
  entry.pairable = c.type == CandidateType::Host && !is_tcp(c.network_type);
  locals_.push_back(std::move(entry));
  pair_local(locals_.size() - 1);
  return {};
}

base::Status AgentCore::add_remote_candidate(const Candidate& c) {
  if (state_ == ConnectionState::Closed) return closed_error();
  auto address = c.socket_address();
  bool mdns = c.address.size() > 6 && c.address.ends_with(".local");
  if (mdns || !address || c.component != 1 || is_tcp(c.network_type) ||
      !allowed(config_.network_types, c.network_type)) {
    ++ignored_remote_;
    return {};
  }
  for (auto& r : remotes_) {
    if (r.address == *address) {
      // A signalled candidate replaces the peer-reflexive one learned for the same address.
      if (r.candidate.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
        // The pairs hold a copy of this id in their statistics, so it must outlive the
        // replacement. Pair priorities follow the new candidate at once, because priority_of reads
        // it on each call.
        std::string id = r.candidate.id;
        r.candidate = c;
        r.candidate.id = id;
      } else {
        ++ignored_remote_;
      }
      return {};
    }
  }
  auto index = add_remote(RemoteEntry{c, *address});
  if (!index) {
    ++ignored_remote_;
    return {};
  }
  pair_remote(*index);
  return {};
}

// Only stores the new credentials: the current ones stay in force until restart takes these over.
// A second call replaces the stored set.
base::Status AgentCore::prepare_restart(const Credentials& pending) {
  if (state_ == ConnectionState::Closed) return closed_error();
  if (pending.ufrag.empty() && pending.pwd.empty()) {
    pending_ = generate_credentials();
    return {};
  }
  ORV_TRY(validate_local_credentials(pending));
  pending_ = pending;
  return {};
}

// Needs a prepare_restart first. The role, the tie-breaker and the carried pair survive. Checks
// pause until set_remote_credentials supplies the peer's new credentials, yet the failed timeout
// already counts from now.
base::Status AgentCore::restart(base::Instant now, bool discard_local_candidates) {
  if (state_ == ConnectionState::Closed) return closed_error();
  if (!pending_) return base::state_error("ice: no restart prepared");
  // With the last consent at 10 s and a failed timeout of 25 s, the old pair may serve until 35 s.
  // A second restart before a new selection keeps that deadline, since selected_ is empty by then.
  if (selected_ && carried_) {
    // The old pair keeps carrying traffic while the new checks run, but its consent is no longer
    // checked (the peer's credentials change): it may serve only as long as that consent would last.
    carried_expires_ = pairs_[*selected_].last_consent.value_or(now) + config_.failed_timeout;
  }
  local_ = *pending_;
  pending_.reset();
  remote_.reset();
  remotes_.clear();
  pairs_.clear();
  transactions_.clear();
  triggered_.clear();
  selected_.reset();
  nominating_.reset();
  nomination_queued_ = false;
  nomination_deadline_.reset();
  first_valid_at_.reset();
  if (discard_local_candidates) {
    locals_.clear();
  } else {
    // Erasing shifts the indexes of later entries, which is allowed here only because no pair is
    // left to refer to them.
    std::erase_if(locals_, [](const LocalEntry& l) { return l.learned; });
  }
  checking_since_ = now;
  next_check_at_ = now;
  if (started_) {
    // Failed is left only by a restart; every other state goes back to checking too.
    set_state(ConnectionState::Checking, "restart");
  }
  return {};
}

// Queued datagrams are dropped, but queued events stay and the closing ones join them, so the
// owner can still read them. The pair table stays for the statistics.
base::Status AgentCore::close(base::Instant) {
  if (state_ == ConnectionState::Closed) return {};
  transactions_.clear();
  triggered_.clear();
  transmits_.clear();
  nominating_.reset();
  nomination_queued_ = false;
  set_state(ConnectionState::Closed, "closed");
  return {};
}

void AgentCore::pair_local(std::size_t local) {
  if (!locals_[local].pairable) return;
  for (std::size_t r = 0; r < remotes_.size(); ++r) add_pair(local, r);
}

void AgentCore::pair_remote(std::size_t remote) {
  for (std::size_t l = 0; l < locals_.size(); ++l) {
    if (locals_[l].pairable) add_pair(l, remote);
  }
}

// Returns the index of the new or existing pair, or nothing if the address families differ or no
// pair in a full table may give way. Asking again for an existing pair leaves its state alone.
std::optional<std::size_t> AgentCore::add_pair(std::size_t local, std::size_t remote) {
  if (locals_[local].base.family() != remotes_[remote].address.family()) return std::nullopt;
  if (auto existing = find_pair(local, remote)) return existing;
  Pair p;
  p.local = local;
  p.remote = remote;
  p.stats.local_candidate_id = locals_[local].candidate.id;
  p.stats.remote_candidate_id = remotes_[remote].candidate.id;
  if (pairs_.size() < config_.max_pairs) {
    pairs_.push_back(std::move(p));
    return pairs_.size() - 1;
  }
  // RFC 8445 section 6.1.2.5: at the limit the lowest-priority pairs go.
  auto slot = prunable_pair_below(priority_of(p));
  if (!slot) return std::nullopt;
  // Transactions and queued triggers carry the slot number. If they stayed, a late answer to the
  // old pair would be credited to the new one.
  forget_pair_work(*slot);
  pairs_[*slot] = std::move(p);
  return slot;
}

// Finds the weakest pair strictly below the given priority, so an equal newcomer displaces
// nothing. remote_for_request asks the same question before it creates a remote candidate.
std::optional<std::size_t> AgentCore::prunable_pair_below(std::uint64_t priority) const {
  std::optional<std::size_t> lowest;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (i == selected_ || i == nominating_) continue;  // the pair in use and the one being nominated stay
    const std::uint64_t p = priority_of(pairs_[i]);
    if (p < priority && (!lowest || p < priority_of(pairs_[*lowest]))) lowest = i;
  }
  return lowest;
}

// The remote table shares the limit of the pair table. When it is full, the lowest entry below the
// newcomer gives up its slot, unless the selected or nominated pair uses it. The returned index
// may therefore be a reused one whose pairs already exist.
std::optional<std::size_t> AgentCore::add_remote(RemoteEntry entry) {
  if (remotes_.size() < config_.max_pairs) {
    remotes_.push_back(std::move(entry));
    return remotes_.size() - 1;
  }
  std::optional<std::size_t> lowest;
  for (std::size_t r = 0; r < remotes_.size(); ++r) {
    const bool in_use = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
      const auto i = static_cast<std::size_t>(&p - pairs_.data());
      return p.remote == r && (i == selected_ || i == nominating_);
    });
    if (in_use || remotes_[r].candidate.priority >= entry.candidate.priority) continue;
    if (!lowest || remotes_[r].candidate.priority < remotes_[*lowest].candidate.priority) lowest = r;
  }
  if (!lowest) return std::nullopt;
  remotes_[*lowest] = std::move(entry);
  // Its pairs start over as pairs of the newcomer.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].remote != *lowest) continue;
    forget_pair_work(i);
    Pair fresh;
    fresh.local = pairs_[i].local;
    fresh.remote = *lowest;
    fresh.stats.local_candidate_id = locals_[fresh.local].candidate.id;
    fresh.stats.remote_candidate_id = remotes_[*lowest].candidate.id;
    pairs_[i] = std::move(fresh);
  }
  return lowest;
}

void AgentCore::forget_pair_work(std::size_t pair) {
  std::erase_if(transactions_, [&](const Transaction& t) { return t.pair == pair; });
  std::erase(triggered_, pair);
}

std::optional<std::size_t> AgentCore::find_pair(std::size_t local, std::size_t remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

std::uint64_t AgentCore::priority_of(const Pair& pair) const {
  return priority_of(pair.local, remotes_[pair.remote].candidate.priority);
}

// The role decides which side's number goes first. As nothing is stored, a role switch takes
// effect on all pair priorities at once.
std::uint64_t AgentCore::priority_of(std::size_t local, std::uint32_t remote_priority) const {
  const std::uint32_t l = locals_[local].candidate.priority;
  return role_ == Role::Controlling ? pair_priority(l, remote_priority) : pair_priority(remote_priority, l);
}

// With a configured minimum of 500 ms and an interval of 50 ms, 5 active pairs keep the 500 ms,
// while 20 raise the wait to 1000 ms.
std::chrono::milliseconds AgentCore::check_rto() const {
  // RFC 8445 section 14.3: RTO = MAX(500 ms, Ta * (Num-Waiting + Num-In-Progress)).
  const auto active = std::count_if(pairs_.begin(), pairs_.end(), [](const Pair& p) {
    return p.state == PairState::Waiting || p.state == PairState::InProgress;
  });
  return std::max(config_.check_rto, config_.check_interval * active);
}

// The pacer and poll_timeout both rely on this answer. If they disagreed, the owner would wake for
// nothing or sleep through work.
bool AgentCore::has_check_work() const {
  if (!started_ || !remote_ || closed_or_failed(state_)) return false;
  if ((nomination_queued_ && nominating_) || !triggered_.empty()) return true;
  if (selected_) return false;  // once a pair is selected only triggered checks go out
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::Waiting; });
}

std::optional<std::size_t> AgentCore::next_pair_to_check() {
  while (!triggered_.empty()) {
    std::size_t i = triggered_.front();
    triggered_.pop_front();
    // A queued pair may have been checked or replaced since, so stale entries are dropped until
    // one is found that still waits.
    if (i < pairs_.size() && pairs_[i].state == PairState::Waiting) return i;
  }
  if (selected_) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::Waiting) continue;
    if (!best || priority_of(pairs_[i]) > priority_of(pairs_[*best])) best = i;
  }
  return best;
}

// Keepalives go on for as long as the pair is in use, and cancelled checks only wait for a late
// answer, so neither may hold back the completed state.
bool AgentCore::checks_pending() const {
  return nomination_queued_ || std::any_of(transactions_.begin(), transactions_.end(),
                                           [](const Transaction& t) { return !t.keepalive && !t.cancelled; });
}

void AgentCore::nominate_now_if_ready(base::Instant now) {
  maybe_nominate(now);
  if (!nomination_queued_ || !nominating_) return;
  // The nomination goes at once rather than in the next check slot: the pair is valid already, and
  // waiting for the slot would hold up everything that runs on the selected pair. The slot after it
  // is still one Ta away.
  nomination_queued_ = false;
  send_check(now, *nominating_, true, false);
  next_check_at_ = std::max(next_check_at_, now + config_.check_interval);
}

// The deadline goes even when nothing is carried, but the event is raised only if the owner had a
// pair to lose.
void AgentCore::clear_carried(const char* reason) {
  carried_expires_.reset();
  if (!carried_) return;
  carried_.reset();
  events_.push_back(SelectedPairCleared{reason});
}

void AgentCore::maybe_nominate(base::Instant now) {
  // The deadline is worked out anew on each call, so an old one does not keep waking the owner
  // after a nomination or a role switch.
  nomination_deadline_.reset();
  if (role_ != Role::Controlling || selected_ || nominating_ || closed_or_failed(state_)) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::Succeeded) continue;
    if (!best || priority_of(pairs_[i]) > priority_of(pairs_[*best])) best = i;
  }
  if (!best) return;
  std::uint64_t best_priority = priority_of(pairs_[*best]);
  bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return (p.state == PairState::Waiting || p.state == PairState::InProgress) && priority_of(p) > best_priority;
  });
  // A better pair still being checked delays the nomination for a limited time. With the first
  // success at 1000 ms and a wait of 500 ms, the delay ends at 1500 ms and the best succeeded pair
  // is taken.
  if (better_pending && first_valid_at_ && now - *first_valid_at_ < config_.nomination_wait) {
    nomination_deadline_ = *first_valid_at_ + config_.nomination_wait;
    return;
  }
  nominating_ = best;
  nomination_queued_ = true;
}

void AgentCore::retry_timed_out_pairs() {
  // Loss can starve every pair of answers in one round of retransmissions; while nothing is
  // selected and nothing else is left to check, the unanswered pairs get another round, until the
  // failed timeout ends checking.
  if (selected_ || !started_ || !remote_ || !triggered_.empty()) return;
  bool active = std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
    return p.state == PairState::Waiting || p.state == PairState::InProgress || p.state == PairState::Succeeded;
  });
  if (active) return;
  for (auto& p : pairs_) {
    if (p.state == PairState::Failed && p.timed_out) {
      p.state = PairState::Waiting;
      p.timed_out = false;
    }
  }
}

// Selecting the same pair again only renews its flags and keepalive time and raises no second
// event. The carried pair is a copy, which lets it outlive the tables that restart clears.
void AgentCore::select(base::Instant now, std::size_t index) {
  Pair& p = pairs_[index];
  p.nominated = true;
  p.stats.nominated = true;
  p.next_keepalive = now + config_.keepalive_interval;
  if (selected_ == index) return;
  selected_ = index;
  const auto& l = locals_[p.local];
  const auto& r = remotes_[p.remote];
  carried_ = SelectedPair{l.candidate, r.candidate, l.base, r.address};
  carried_expires_.reset();
  events_.push_back(SelectedPairChanged{l.candidate, r.candidate});
}

// The peer may nominate several pairs; the one with the highest priority is kept, and on a tie the
// current one stays.
void AgentCore::select_if_better(base::Instant now, std::size_t index) {
  if (!selected_ || priority_of(pairs_[index]) > priority_of(pairs_[*selected_])) select(now, index);
}

void AgentCore::set_state(ConnectionState next, std::string_view reason) {
  if (next == state_) return;
  base::diag("rtc::ice::agent: ", std::string("connection state ") + to_string(state_) + " -> " + to_string(next) +
                                      " (" + std::string(reason) + ")");
  // RFC 7675 section 5.1: without consent nothing more may be sent on the pair; a closed agent
  // carries nothing either. The owner learns it before the state that caused it.
  if (next == ConnectionState::Failed) clear_carried("ice failed: consent expired or no pair succeeded");
  if (next == ConnectionState::Closed) clear_carried("ice closed");
  state_ = next;
  events_.push_back(StateChanged{next});
}

void AgentCore::evaluate_state(base::Instant now) {
  if (!started_ || closed_or_failed(state_)) return;
  if (selected_) {
    const Pair& p = pairs_[*selected_];
    // With limits of 5 s and 25 s, 4 s of silence leaves the pair connected or completed, 5 s
    // makes it disconnected and 25 s failed. The longer limit is tested first because such a
    // silence meets both. A new answer moves last_consent and so ends the disconnected state.
    auto silence = now - p.last_consent.value_or(now);
    if (silence >= config_.failed_timeout) set_state(ConnectionState::Failed, "consent expired");
    else if (silence >= config_.disconnected_timeout) set_state(ConnectionState::Disconnected, "consent overdue");
    else if (checks_pending()) set_state(ConnectionState::Connected, "pair selected, checks pending");
    else set_state(ConnectionState::Completed, "pair selected, checks done");
    return;
  }
  // Without a selection the time since the start or the last restart counts, even if some pair has
  // succeeded.
  if (now - checking_since_ >= config_.failed_timeout) set_state(ConnectionState::Failed, "no pair succeeded");
}

// The order matters: retransmit retires checks that ran out, retry_timed_out_pairs may reopen
// their pairs, and the pacer can then use them in the same call. The state is judged last, on the
// outcome of these steps.
void AgentCore::handle_timeout(base::Instant now) {
  if (closed_or_failed(state_)) return;
  retransmit(now);
  retry_timed_out_pairs();
  nominate_now_if_ready(now);
  if (!selected_ && carried_expires_ && now >= *carried_expires_) {
    clear_carried("the previous pair's consent ran out before a restart found a new one");
  }
  if (has_check_work() && now >= next_check_at_) {
    if (auto pair = next_pair_to_check()) send_check(now, *pair, false, false);
    // The pacer moves on even when nothing was left to send, so a stale entry never spins the owner.
    next_check_at_ = now + config_.check_interval;
  }
  if (selected_ && remote_ && now >= pairs_[*selected_].next_keepalive) {
    // Consent freshness (RFC 7675): a request on the selected pair every keepalive interval.
    pairs_[*selected_].next_keepalive = now + config_.keepalive_interval;
    send_check(now, *selected_, false, true);
  }
  evaluate_state(now);
}

// Each deadline here must match a test in handle_timeout: a missing one delays the work, and one
// that is not cleared or moved on there wakes the owner again and again.
std::optional<base::Instant> AgentCore::poll_timeout() const {
  if (closed_or_failed(state_)) return std::nullopt;
  std::optional<base::Instant> soonest;
  auto consider = [&](base::Instant t) {
    if (!soonest || t < *soonest) soonest = t;
  };
  for (const auto& t : transactions_) consider(t.next_send);
  if (has_check_work()) consider(next_check_at_);
  if (nomination_deadline_) consider(*nomination_deadline_);
  if (!started_) return soonest;
  if (!selected_ && carried_expires_) consider(*carried_expires_);
  if (selected_) {
    const Pair& p = pairs_[*selected_];
    if (remote_) consider(p.next_keepalive);
    if (p.last_consent) {
      // Once the agent is disconnected this moment lies in the past and would be returned each
      // time; only the failed limit is still ahead.
      if (state_ != ConnectionState::Disconnected) consider(*p.last_consent + config_.disconnected_timeout);
      consider(*p.last_consent + config_.failed_timeout);
    }
  } else {
    consider(checking_since_ + config_.failed_timeout);
  }
  return soonest;
}

std::vector<CandidatePairStats> AgentCore::pair_stats() const {
  std::vector<CandidatePairStats> out;
  out.reserve(pairs_.size());
  for (const auto& p : pairs_) {
    CandidatePairStats s = p.stats;
    s.state = p.state;
    s.nominated = p.nominated;
    // Computed on request, since the role or the remote candidate's priority may have changed
    // after the pair was made.
    s.priority = priority_of(p);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<CandidatePairStats> AgentCore::selected_pair_stats() const {
  if (!selected_) return std::nullopt;
  // The index fits because pair_stats returns one entry for each pair, in table order.
  return pair_stats()[*selected_];
}

}  // namespace rtc::ice
