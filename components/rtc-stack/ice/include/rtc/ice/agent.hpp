// A sans-IO ICE agent (RFC 8445, full implementation, one UDP component): credentials, candidate
// pairing, paced and triggered connectivity checks, roles with conflict repair, nomination, consent
// freshness (RFC 7675), connection states with their timeouts, and restart.
//
// The agent opens no sockets and reads no clock. Its owner hands it local candidates (gathered by the
// owner), remote candidates and credentials from signaling, every STUN datagram with the local and
// remote address it travelled between, and the time. Drain rule: after any call that takes `now`
// (and after add_* / set_* / restart), take poll_transmit() and poll_event() until both are empty,
// then call handle_timeout() no later than poll_timeout(). Single-threaded: one owner calls it all.
//
// Safety rules: a request is answered only when its USERNAME, MESSAGE-INTEGRITY and FINGERPRINT are
// valid, and only such a request teaches a peer-reflexive candidate; a response counts only with
// valid integrity and fingerprint; at most `max_pairs` pairs and as many remote candidates are kept;
// remote ".local" (mDNS) names and other host names are ignored, as are TCP and component-2
// candidates; at the pair limit the lowest-priority pairs give way to better ones (RFC 8445 section
// 6.1.2.5), and a request whose pair would rank below all of them is not answered. Error texts never
// carry credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/ice/candidate_pair.hpp"
#include "rtc/ice/credentials.hpp"
#include "rtc/ice/url.hpp"
#include "rtc/stun/socket_address.hpp"

namespace rtc::ice {

// The agent's states, in its own order (failed before disconnected).
enum class ConnectionState : std::uint8_t { New, Checking, Connected, Completed, Failed, Disconnected, Closed };
const char* to_string(ConnectionState state);  // "new", "checking", ... "closed"

enum class Role : std::uint8_t { Unspecified, Controlling, Controlled };
const char* to_string(Role role);  // "Unspecified", "controlling", "controlled"

struct AgentConfig {
  Credentials local;                          // both empty: random ones are drawn
  std::vector<NetworkType> network_types;     // accepted local candidates; empty: all four
  std::vector<CandidateType> candidate_types; // accepted local candidate types; empty: all
  std::chrono::milliseconds check_interval{50};         // Ta: one new check per interval
  // First retransmission of a check: at least this, and at least Ta times the pairs waiting or in
  // progress (RFC 8445 section 14.3).
  std::chrono::milliseconds check_rto{500};
  std::chrono::milliseconds max_check_rto{1600};        // cap of the doubling
  int max_check_transmissions = 7;                      // then the pair fails
  std::chrono::milliseconds nomination_wait{500};       // controlling: wait for better pairs
  // Consent checks on the selected pair, and how long the pair may go without an answer before it
  // counts as disconnected: a peer that died (or whose path went) shows within about three seconds,
  // while a live pair at 10 % loss, whose checks are retransmitted, never goes unanswered that long.
  std::chrono::milliseconds keepalive_interval{1000};
  std::chrono::milliseconds disconnected_timeout{3000};
  std::chrono::milliseconds failed_timeout{25000};      // no consent (or no pair) this long: failed
  std::size_t max_pairs = 100;                          // RFC 8445 section 6.1.2.5
  std::optional<std::uint64_t> tie_breaker;             // random when absent
  // The STUN servers the owner gathers server-reflexive candidates through (with a BindingClient);
  // kept for the owner, the agent itself sends nothing to them.
  std::vector<IceUrl> urls;
};

struct Datagram {
  stun::SocketAddress local;   // where it arrived
  stun::SocketAddress remote;  // who sent it
  base::ByteView data;
};

struct Transmit {
  stun::SocketAddress local;   // the socket (candidate base) to send from
  stun::SocketAddress remote;
  base::Bytes data;
};

struct SelectedPair {
  Candidate local;
  Candidate remote;
  stun::SocketAddress local_address;   // the base that sends
  stun::SocketAddress remote_address;
};

struct StateChanged { ConnectionState state; };
struct SelectedPairChanged { Candidate local; Candidate remote; };
// The selected pair may no longer carry traffic: its consent expired (the agent failed), the agent
// closed, or a restart found no new pair before the old one's consent would have expired (RFC 7675
// section 5.1: stop sending). selected_pair() is empty from here until a pair is selected again.
struct SelectedPairCleared { const char* reason; };
struct RoleChanged { bool controlling; };
using AgentEvent = std::variant<StateChanged, SelectedPairChanged, SelectedPairCleared, RoleChanged>;

class AgentCore;

class Agent {
 public:
  // create() fails only for configured local credentials that break RFC 8839 or bad timeouts.
  static base::Result<Agent> create(AgentConfig config);
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;
  ~Agent();

  Credentials local_credentials() const;
  std::optional<Credentials> remote_credentials() const;
  // set_remote_credentials() takes or replaces the peer's credentials (errors: not valid, closed).
  base::Status set_remote_credentials(const Credentials& remote);

  // start() begins checking once, with the role and the peer's credentials; a second call fails
  // with "ice: agent already started".
  base::Status start(base::Instant now, bool controlling, const Credentials& remote);
  Role role() const;
  std::uint64_t tie_breaker() const;
  const std::vector<IceUrl>& urls() const;

  // add_local_candidate() takes a candidate the owner gathered; an error means it is refused (its
  // network or candidate type is not enabled, its address is not an IP, or a duplicate).
  base::Status add_local_candidate(const Candidate& candidate);
  // local_candidates() lists what the owner added, in order (learned peer-reflexive ones are not
  // signalled and not listed).
  std::vector<Candidate> local_candidates() const;
  // add_remote_candidate() succeeds also for candidates it ignores (see above); fails only when closed.
  base::Status add_remote_candidate(const Candidate& candidate);
  std::vector<Candidate> remote_candidates() const;
  std::size_t ignored_remote_candidates() const;

  // prepare_restart() sets pending credentials (both empty: random ones); restart() makes them
  // current, forgets the remote credentials, candidates and pairs, keeps the local candidates unless
  // told to drop them, and goes back to checking. The old selected pair keeps carrying traffic until
  // a new one is selected, but no longer than its consent lasts: failed_timeout after its last
  // consent response it is cleared (SelectedPairCleared).
  base::Status prepare_restart(const Credentials& pending);
  std::optional<Credentials> pending_credentials() const;
  base::Status restart(base::Instant now, bool discard_local_candidates);

  // handle_receive() takes one datagram that may be STUN; an error says why it was dropped.
  base::Status handle_receive(base::Instant now, const Datagram& datagram);
  void handle_timeout(base::Instant now);
  std::optional<Transmit> poll_transmit();
  std::optional<AgentEvent> poll_event();
  std::optional<base::Instant> poll_timeout() const;

  ConnectionState state() const;
  // selected_pair() is the pair traffic goes on: none before the first selection, and none once the
  // agent failed or closed (see SelectedPairCleared).
  std::optional<SelectedPair> selected_pair() const;
  std::vector<CandidatePairStats> pair_stats() const;
  std::optional<CandidatePairStats> selected_pair_stats() const;

  // close() stops all checks and clears the selected pair; closing again succeeds.
  base::Status close(base::Instant now);

 private:
  explicit Agent(std::unique_ptr<AgentCore> core);
  std::unique_ptr<AgentCore> core_;
};

}  // namespace rtc::ice
