// The ICE agent's state machine behind rtc::ice::Agent (private to this component).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/agent.hpp"
#include "rtc/stun/message.hpp"

namespace rtc::ice {

class AgentCore {
 public:
  explicit AgentCore(AgentConfig config);

  // The public operations, one to one with Agent's.
  base::Status set_remote_credentials(const Credentials& remote);
  base::Status start(base::Instant now, bool controlling, const Credentials& remote);
  base::Status add_local_candidate(const Candidate& candidate);
  base::Status add_remote_candidate(const Candidate& candidate);
  base::Status prepare_restart(const Credentials& pending);
  base::Status restart(base::Instant now, bool discard_local_candidates);
  base::Status handle_receive(base::Instant now, const Datagram& datagram);
  void handle_timeout(base::Instant now);
  std::optional<base::Instant> poll_timeout() const;
  base::Status close(base::Instant now);
  std::vector<CandidatePairStats> pair_stats() const;
  std::optional<CandidatePairStats> selected_pair_stats() const;

  struct LocalEntry {
    Candidate candidate;
    stun::SocketAddress address;
    stun::SocketAddress base;
    bool pairable = false;  // host candidates: the bases checks are sent from
    bool learned = false;   // a peer-reflexive address learned from an answer, never signalled
  };
  struct RemoteEntry {
    Candidate candidate;
    stun::SocketAddress address;
  };
  struct Pair {
    std::size_t local = 0;
    std::size_t remote = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    bool use_candidate_received = false;  // controlled: the peer nominated it
    bool valid = false;                   // a check of it succeeded once (RFC 8445 section 7.2.5.3.2)
    bool timed_out = false;               // failed for want of an answer (not refused)
    CandidatePairStats stats;
    std::optional<base::Instant> last_consent;  // last authenticated success response
    std::optional<base::Instant> last_triggered;  // the last triggered check sent at once
    base::Instant next_keepalive{};
  };
  struct Transaction {
    stun::TransactionId id{};
    std::size_t pair = 0;
    base::Bytes wire;
    std::string remote_pwd;  // the key its answer must carry
    bool nominate = false;
    bool keepalive = false;
    // A triggered check replaced it (RFC 8445 section 7.3.1.4): no more retransmissions, and no
    // failure when it ends unanswered, but an answer that still comes counts.
    bool cancelled = false;
    Role role_sent = Role::Unspecified;  // the role the request claimed
    int transmissions = 1;
    std::chrono::milliseconds rto{};
    std::chrono::milliseconds max_rto{};
    base::Instant last_sent{};
    base::Instant next_send{};
  };

  AgentConfig config_;
  Credentials local_;
  std::optional<Credentials> pending_;
  std::optional<Credentials> remote_;
  std::uint64_t tie_breaker_ = 0;
  Role role_ = Role::Unspecified;
  bool started_ = false;
  ConnectionState state_ = ConnectionState::New;

  std::vector<LocalEntry> locals_;
  std::vector<RemoteEntry> remotes_;
  std::vector<Pair> pairs_;
  std::vector<Transaction> transactions_;
  std::deque<std::size_t> triggered_;  // pair indices waiting for a triggered check
  std::size_t ignored_remote_ = 0;

  std::optional<std::size_t> selected_;            // index into pairs_
  std::optional<SelectedPair> carried_;            // the pair that carries traffic (survives restart)
  std::optional<base::Instant> carried_expires_;   // after a restart: when the old pair's consent runs out
  std::optional<std::size_t> nominating_;          // controlling: the pair being nominated
  bool nomination_queued_ = false;                 // its USE-CANDIDATE check waits for the pacer
  std::optional<base::Instant> nomination_deadline_;  // controlling: stop waiting for better pairs then
  std::optional<base::Instant> first_valid_at_;
  base::Instant checking_since_{};
  base::Instant next_check_at_{};

  std::deque<Transmit> transmits_;
  std::deque<AgentEvent> events_;

 private:
  // Pairing and scheduling (agent_core.cpp).
  void pair_local(std::size_t local);
  void pair_remote(std::size_t remote);
  // add_pair() gives the pair's index, adding it when new; at the pair limit it takes the slot of
  // the lowest-priority pair below it, and gives none when every pair ranks above it.
  std::optional<std::size_t> add_pair(std::size_t local, std::size_t remote);
  std::optional<std::size_t> prunable_pair_below(std::uint64_t priority) const;
  // add_remote() stores a remote candidate, at the limit in the place of the lowest-priority one
  // below it (whose pairs start over for the newcomer); none when every kept one ranks above it.
  std::optional<std::size_t> add_remote(RemoteEntry entry);
  void forget_pair_work(std::size_t pair);
  std::uint64_t priority_of(const Pair& pair) const;
  std::uint64_t priority_of(std::size_t local, std::uint32_t remote_priority) const;
  std::chrono::milliseconds check_rto() const;
  void nominate_now_if_ready(base::Instant now);
  void clear_carried(const char* reason);
  std::optional<std::size_t> next_pair_to_check();
  bool has_check_work() const;
  void maybe_nominate(base::Instant now);
  void retry_timed_out_pairs();
  void evaluate_state(base::Instant now);
  // set_state(): every transition goes through here; a real change is logged as old -> new with its
  // reason and queued as StateChanged.
  void set_state(ConnectionState next, std::string_view reason);
  void select(base::Instant now, std::size_t pair);
  void select_if_better(base::Instant now, std::size_t pair);
  bool checks_pending() const;

  // STUN exchange (agent_checks.cpp).
  void send_check(base::Instant now, std::size_t pair, bool nominate, bool keepalive);
  void cancel_checks(std::size_t pair);
  // send_triggered_at_once() sends the triggered check of `pair` without waiting for the pacer,
  // unless one went at once within Ta (see the definition).
  void send_triggered_at_once(base::Instant now, std::size_t pair);
  void retransmit(base::Instant now);
  // handle_request()'s steps: the request's credentials, a role conflict it settles (answered with
  // 487 when this side keeps its role), and the answered pair's bookkeeping and triggered check.
  base::Status handle_request(base::Instant now, const Datagram& d, const stun::Message& m);
  base::Status authenticate_request(const stun::Message& m) const;
  bool refused_for_role_conflict(base::Instant now, const Datagram& d, const stun::Message& m);
  void on_request_answered(base::Instant now, std::size_t pair, bool use_candidate);
  base::Status handle_response(base::Instant now, const Datagram& d, const stun::Message& m);
  void handle_role_conflict(base::Instant now, std::size_t pair);
  void on_check_success(base::Instant now, const Transaction& t, const Datagram& d, const stun::Message& m);
  std::optional<std::size_t> remote_for_request(const Datagram& d, std::size_t local, std::uint32_t priority);
  std::uint32_t check_priority(std::size_t local) const;
  void respond(const Datagram& d, const stun::Message& request, bool role_conflict);
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  void learn_local_reflexive(std::size_t local, const stun::SocketAddress& mapped);
  void switch_role(base::Instant now);
};

}  // namespace rtc::ice
