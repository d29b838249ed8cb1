/*
 * Exercises the ICE agent on virtual time, so that delays and timeouts can be compared exactly.
 * The first group joins two agents over a simulated link and steps the clock with run_until until
 * a condition holds or the time is used up. The later group drives one agent by hand: time and
 * datagrams go in through handle_timeout and handle_receive, and results come out through
 * poll_transmit, poll_timeout and poll_event. Those outputs are queues, so a test has to empty
 * them before a step whose own output it wants to see.
 */
#include "rtc/ice/agent.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/log.hpp"
#include "rtc/stun/message.hpp"
#include "two_agents.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;
using testing::TwoAgents;

// The delay is for one crossing, so a round trip takes twice as long. A loss of 1.0 drops
// everything, which is how the tests below silence a path.
netsim::LinkConfig link_with(std::chrono::milliseconds delay, double loss = 0.0) {
  netsim::LinkConfig c;
  c.delay = delay;
  c.loss = loss;
  return c;
}

// Counts from the recorded event list, so the role an agent takes at its start is included along
// with later switches.
int role_changes(const testing::Peer& p) {
  int n = 0;
  for (const auto& [t, e] : p.events) n += std::holds_alternative<RoleChanged>(e) ? 1 : 0;
  return n;
}

TEST(IceAgent, TwoAgentsConnectAndSelectTheSamePair) {
  // Four crossings of 20 ms (check, answer, nomination, answer) make 80 ms, which leaves 70 ms of
  // the 150 ms allowed below for pacing.
  TwoAgents net({}, {}, link_with(20ms));
  net.exchange_and_start(true, false);
  // Virtual time: one check, its answer, one paced nomination and its answer; no timer in between.
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 150ms));

  auto a = net.a.agent.selected_pair();
  auto b = net.b.agent.selected_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->local_address, net.a.addr);
  EXPECT_EQ(a->remote_address, net.b.addr);
  EXPECT_EQ(b->local_address, net.b.addr);
  EXPECT_EQ(b->remote_address, net.a.addr);
  EXPECT_EQ(net.a.agent.role(), Role::Controlling);
  EXPECT_EQ(net.b.agent.role(), Role::Controlled);
  EXPECT_EQ(net.a.receive_errors + net.b.receive_errors, 0u);

  // Checking comes first, then connected (possibly straight to completed once checks are done).
  ASSERT_TRUE(net.a.state_at(ConnectionState::Checking).has_value());
  ASSERT_TRUE(net.run_until([&] { return net.a.agent.state() == ConnectionState::Completed; }, 2s));

  auto stats = net.a.agent.selected_pair_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->nominated);
  EXPECT_EQ(stats->state, PairState::Succeeded);
  EXPECT_GE(stats->requests_sent, 2u);  // the first check and the nomination
  EXPECT_GE(stats->responses_received, 2u);
  EXPECT_GE(stats->requests_received, 1u);
  // Two crossings of 20 ms. On the virtual clock each measurement is exactly this long, so the
  // total must be the same value times the number of measurements.
  EXPECT_EQ(stats->current_round_trip_time, 40ms);
  EXPECT_EQ(stats->total_round_trip_time, 40ms * static_cast<int>(stats->round_trip_time_measurements));

  // Consent keeps the pair alive far beyond the disconnected timeout.
  ASSERT_FALSE(net.run_until([&] { return net.a.agent.state() == ConnectionState::Disconnected; }, 60s));
  // The wait above ran its full 60 s because its condition never came true. More than 20 answers
  // in about that time means that consent was renewed every 3 s or so at the least.
  EXPECT_GT(net.a.agent.selected_pair_stats()->responses_received, 20u);
}

// Both agents start in the same role, once as controlling and once as controlled. The outcome is
// the same because the tie-breakers 10 and 20 decide it, but the side that switches differs: A
// gives up control in the first case, B takes it in the second. That is why the role changes of
// both sides are added up.
TEST(IceAgent, RoleConflictIsRepaired) {
  struct Case {
    const char* name;
    bool a_controlling;
    bool b_controlling;
  } cases[] = {{"both controlling", true, true}, {"both controlled", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig a;
    a.tie_breaker = 10;
    AgentConfig b;
    b.tie_breaker = 20;
    TwoAgents net(a, b, link_with(10ms));
    net.exchange_and_start(c.a_controlling, c.b_controlling);
    ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
    // The larger tie-breaker ends up controlling (RFC 8445 section 7.3.1.1).
    EXPECT_EQ(net.b.agent.role(), Role::Controlling);
    EXPECT_EQ(net.a.agent.role(), Role::Controlled);
    EXPECT_EQ(role_changes(net.a) + role_changes(net.b), 3);  // two at start, one switch
  }
}

// If a crossing is lost with a chance of 0.3, a check and its answer both arrive with 0.7 * 0.7 =
// 0.49. About half of the exchanges therefore need another try, and connecting within 10 s depends
// on retransmission.
TEST(IceAgent, ConnectsThroughThirtyPercentLoss) {
  for (std::uint64_t round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    netsim::LinkConfig link = link_with(30ms, 0.3);
    TwoAgents net({}, {}, link);
    net.exchange_and_start(true, false);
    EXPECT_TRUE(net.run_until([&] { return net.both_connected(); }, 10s));
  }
}

TEST(IceAgent, HeavyLossWithJitterAndMixedRolesStillConnects) {
  // A seeded sweep: 30 to 50 % loss, jitter that reorders, every start-up role combination. Lost
  // nominations are tried again and unanswered pairs get further rounds before the failed timeout.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // With i from 0 to 39 the delay runs from 5 to 44 ms and the loss cycles through 0.3, 0.4 and
    // 0.5. The seed set below differs per round, so the rounds do not repeat one loss pattern.
    netsim::LinkConfig link = link_with(std::chrono::milliseconds(5 + i % 60), 0.3 + 0.1 * (i % 3));
    link.jitter = 10ms;
    link.seed = 1000 + static_cast<std::uint64_t>(i);
    AgentConfig a;
    // The tie-breakers i and 1000 - i cannot be equal for i below 40, so a role conflict has a
    // clear winner.
    a.tie_breaker = static_cast<std::uint64_t>(i);
    AgentConfig b;
    b.tie_breaker = static_cast<std::uint64_t>(1000 - i);
    TwoAgents net(a, b, link);
    // The first four rounds already give the four combinations: 0 starts both as controlling, 1
    // both as controlled, 2 only A and 3 only B as controlling.
    net.exchange_and_start(i % 2 == 0, i % 3 == 0);
    EXPECT_TRUE(net.run_until([&] { return net.both_connected(); }, 24s));
    // Which side controls depends on how the round started, as rounds without a conflict keep
    // their roles. Only the roles being different holds for them all.
    EXPECT_NE(net.a.agent.role(), net.b.agent.role());
  }
}

// Both timeouts are counted from the last consent answer, not from the moment the link went silent
// nor from each other. With 3000 and 8000 ms the agent is disconnected 3 s after that answer and
// failed 5 s later.
TEST(IceAgent, SilenceGoesToDisconnectedThenFailedAtTheTimeouts) {
  AgentConfig config;
  config.keepalive_interval = 1000ms;
  config.disconnected_timeout = 3000ms;
  config.failed_timeout = 8000ms;
  // The capture has to exist before the agents start, or the first transition, new to checking,
  // would go by unrecorded.
  base::DiagCapture diag;
  TwoAgents net(config, config, link_with(10ms));
  net.exchange_and_start(true, false);
  EXPECT_TRUE(diag.contains("connection state new -> checking (checks started)"));
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
  // A condition that is never true makes run_until just pass the time and return false. The 2500
  // ms let keepalives at 1000 ms renew consent, so that the time read below comes from a consent
  // answer and not from the connecting checks.
  ASSERT_TRUE(net.run_until([] { return false; }, 2500ms) == false);

  net.set_link(link_with(10ms, 1.0));  // the path goes silent from here
  base::Instant cut = net.now;
  // Read while the pair is still selected, because the stats go away with it and the dereference
  // needs a value.
  auto last_consent = *net.a.agent.selected_pair_stats()->last_response_received;
  ASSERT_LE(last_consent, cut);
  ASSERT_TRUE(net.run_until([&] { return net.a.agent.state() == ConnectionState::Failed; }, 20s));
  auto disconnected = net.a.state_at(ConnectionState::Disconnected);
  auto failed = net.a.state_at(ConnectionState::Failed);
  ASSERT_TRUE(disconnected && failed);
  EXPECT_EQ(*disconnected - last_consent, 3000ms);
  EXPECT_EQ(*failed - last_consent, 8000ms);
  EXPECT_FALSE(net.a.agent.poll_timeout().has_value());  // a failed agent sends nothing more
  // Each transition is logged from the state it leaves, with its reason.
  EXPECT_TRUE(diag.contains("-> disconnected (consent overdue)"));
  EXPECT_TRUE(diag.contains("connection state disconnected -> failed (consent expired)"));
}

// The test gives the agents nothing new after the link is restored, so the way back to connected
// has to come from checks they still send while disconnected. The link returns as soon as A is
// disconnected, with the failed timeout still ahead.
TEST(IceAgent, ConsentReturnsFromDisconnected) {
  AgentConfig config;
  config.keepalive_interval = 500ms;
  config.disconnected_timeout = 2000ms;
  TwoAgents net(config, config, link_with(10ms));
  net.exchange_and_start(true, false);
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
  net.set_link(link_with(10ms, 1.0));
  ASSERT_TRUE(net.run_until([&] { return net.a.agent.state() == ConnectionState::Disconnected; }, 5s));
  net.set_link(link_with(10ms));
  EXPECT_TRUE(net.run_until([&] { return net.both_connected(); }, 3s));
}

// No answer ever arrives here, so there is no last consent to count from; the failed timeout runs
// from the start of the checks instead.
TEST(IceAgent, NoRemoteAnswerFailsAfterTheFailedTimeout) {
  AgentConfig config;
  config.failed_timeout = 6000ms;
  TwoAgents net(config, config, link_with(10ms, 1.0));
  net.exchange_and_start(true, false);
  base::Instant start = net.now;
  ASSERT_TRUE(net.run_until([&] { return net.a.agent.state() == ConnectionState::Failed; }, 10s));
  EXPECT_EQ(*net.a.state_at(ConnectionState::Failed) - start, 6000ms);
}

// A restart has a fixed order. prepare_restart makes the new credentials, which stay pending;
// restart puts them into force and drops the remote credentials and candidates; after that the two
// sides exchange theirs again and checks can resume.
TEST(IceAgent, RestartReconnectsWithNewCredentials) {
  TwoAgents net({}, {}, link_with(20ms));
  net.exchange_and_start(true, false);
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
  Credentials old_a = net.a.agent.local_credentials();
  auto old_selected = net.a.agent.selected_pair();

  ASSERT_TRUE(net.a.agent.prepare_restart({}).ok());
  ASSERT_TRUE(net.b.agent.prepare_restart({}).ok());
  ASSERT_TRUE(net.a.agent.pending_credentials().has_value());
  // The second argument says whether to discard the local candidates. With false the agent keeps
  // its one host candidate and need not gather it again.
  ASSERT_TRUE(net.a.agent.restart(net.now, false).ok());
  ASSERT_TRUE(net.b.agent.restart(net.now, false).ok());
  EXPECT_NE(net.a.agent.local_credentials(), old_a);
  EXPECT_FALSE(net.a.agent.remote_credentials().has_value());
  EXPECT_TRUE(net.a.agent.remote_candidates().empty());
  EXPECT_EQ(net.a.agent.local_candidates().size(), 1u);  // kept: not asked to discard them
  EXPECT_EQ(net.a.agent.state(), ConnectionState::Checking);
  // Traffic keeps its path while the new checks run.
  ASSERT_TRUE(net.a.agent.selected_pair().has_value());
  EXPECT_EQ(net.a.agent.selected_pair()->remote_address, old_selected->remote_address);

  // This must come after both restarts. Remote credentials set earlier would be wiped by the
  // agent's own restart, and those read from the peer before its restart would be the old ones.
  ASSERT_TRUE(net.a.agent.set_remote_credentials(net.b.agent.local_credentials()).ok());
  ASSERT_TRUE(net.b.agent.set_remote_credentials(net.a.agent.local_credentials()).ok());
  ASSERT_TRUE(net.a.agent.add_remote_candidate(net.b.host()).ok());
  ASSERT_TRUE(net.b.agent.add_remote_candidate(net.a.host()).ok());
  net.drain();
  EXPECT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
  // The restart above used up what prepare_restart had made, so a second one without a new
  // preparation is refused.
  EXPECT_FALSE(net.a.agent.restart(net.now, false).ok());  // nothing prepared
}

TEST(IceAgent, AnUnreachableBetterCandidateDelaysNominationOnlyBriefly) {
  TwoAgents net({}, {}, link_with(20ms));
  // A also offers an address nobody answers on, ranked above its working one.
  CandidateConfig dead;
  dead.address = "192.0.2.77";
  dead.port = 5001;
  // A rank above the working address makes the controlling side prefer the pair that can never
  // succeed, which is the case where waiting for something better costs time.
  dead.priority = net.a.host().priority + 1000;
  auto dead_candidate = make_host_candidate(dead).value();
  // Both sides have to know the address: A as its own and B as a remote. They get it before the
  // start so that its pair takes part from the first check.
  ASSERT_TRUE(net.a.agent.add_local_candidate(dead_candidate).ok());
  ASSERT_TRUE(net.b.agent.add_remote_candidate(dead_candidate).ok());
  net.exchange_and_start(true, false);
  base::Instant start = net.now;
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 3s));
  EXPECT_EQ(net.a.agent.selected_pair()->local_address, net.a.addr);
  EXPECT_EQ(net.b.agent.selected_pair()->remote_address, net.a.addr);
  // The controlling side waits for the better pair at most the nomination wait.
  EXPECT_LE(net.now - start, 500ms + 150ms);
}

// B is not told A's candidate, so it can learn the address only from the source of A's check. The
// learned entry must carry A's real address and port and be marked as peer-reflexive, not as a
// host candidate.
TEST(IceAgent, PeerReflexiveCandidateIsLearnedFromAnAuthenticatedCheck) {
  TwoAgents net({}, {}, link_with(15ms));
  net.exchange_and_start(true, false, /*give_a_to_b=*/false);
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
  auto remotes = net.b.agent.remote_candidates();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].type, CandidateType::PeerReflexive);
  EXPECT_EQ(remotes[0].address, "192.0.2.1");
  EXPECT_EQ(remotes[0].port, 5000);
}

TEST(IceAgent, WrongPasswordChecksAreIgnored) {
  // The steps of exchange_and_start are done by hand here because B must be given a wrong
  // password. A is not told B's candidate either, so anything in A's remote list could only have
  // come from B's checks.
  TwoAgents net({}, {}, link_with(10ms));
  ASSERT_TRUE(net.a.agent.add_local_candidate(net.a.host()).ok());
  ASSERT_TRUE(net.b.agent.add_local_candidate(net.b.host()).ok());
  ASSERT_TRUE(net.b.agent.add_remote_candidate(net.a.host()).ok());
  // B believes A's password is something else: its checks cannot authenticate at A.
  Credentials wrong = net.a.agent.local_credentials();
  wrong.pwd = "thisisnotthepasswordofa";
  ASSERT_TRUE(net.a.agent.start(net.now, true, net.b.agent.local_credentials()).ok());
  ASSERT_TRUE(net.b.agent.start(net.now, false, wrong).ok());
  net.drain();
  EXPECT_FALSE(net.run_until([&] { return net.b.agent.state() == ConnectionState::Connected; }, 5s));
  EXPECT_GT(net.a.receive_errors, 0u);
  EXPECT_TRUE(net.a.agent.remote_candidates().empty());  // nothing learned from B's checks
  EXPECT_FALSE(net.a.agent.selected_pair().has_value());

  // The same holds for a single forged request: no answer, no candidate.
  stun::Message forged(stun::MessageClass::Request, stun::kMethodBinding, stun::new_transaction_id());
  // The user name is the right one, receiver's fragment first and sender's second. This leaves the
  // integrity key as the one thing wrong with the request, so the refusal cannot be blamed on the
  // name.
  forged.add_username(net.a.agent.local_credentials().ufrag + ":" + net.b.agent.local_credentials().ufrag);
  forged.add_priority(1);
  // A controls, so the sender claims the controlled role; a role conflict would otherwise be
  // another ground for a different reply.
  forged.add_ice_controlled(1);
  auto wire = stun::encode(forged, stun::EncodeOptions{"definitely-a-wrong-password", true});
  auto from = stun::SocketAddress::parse("203.0.113.9:9999").value();
  auto status = net.a.agent.handle_receive(net.now, Datagram{net.a.addr, from, wire});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.find("definitely"), std::string::npos);
  while (auto t = net.a.agent.poll_transmit()) EXPECT_NE(t->remote, from);
  EXPECT_TRUE(net.a.agent.remote_candidates().empty());
}

// Going over the limit is no error: add_remote_candidate still returns ok and the candidate is
// counted as ignored. With one local candidate each remote makes one pair, so 150 offers leave 100
// pairs, 100 remotes and 50 ignored.
TEST(IceAgent, RemoteCandidatesAreBounded) {
  auto agent = Agent::create({}).value();
  CandidateConfig host;
  host.address = "192.0.2.1";
  host.port = 5000;
  ASSERT_TRUE(agent.add_local_candidate(make_host_candidate(host).value()).ok());
  for (int i = 0; i < 150; ++i) {
    CandidateConfig c;
    c.address = "198.51.100." + std::to_string(i % 250);
    c.port = static_cast<std::uint16_t>(7000 + i);
    ASSERT_TRUE(agent.add_remote_candidate(make_host_candidate(c).value()).ok());
  }
  EXPECT_EQ(agent.pair_stats().size(), 100u);
  EXPECT_EQ(agent.remote_candidates().size(), 100u);

  auto ignored_before = agent.ignored_remote_candidates();
  // Lines that are well formed but describe candidates this agent does not use. They must parse,
  // be accepted without an error and leave no entry, because a peer may offer them alongside
  // usable ones.
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"mdns name", "1 1 udp 2122260223 4f3a1c2e-aaaa-bbbb-cccc-0123456789ab.local 50000 typ host"},
      {"host name", "1 1 udp 2122260223 peer.example 50000 typ host"},
      {"tcp", "1 1 tcp 1518280447 192.0.2.50 9 typ host tcptype active"},
      {"component 2", "1 2 udp 2122260222 192.0.2.51 50000 typ host"},
  };
  // A new agent keeps these four apart from the count above and has no full list that could be the
  // reason for ignoring them.
  auto fresh = Agent::create({}).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidate = parse_candidate_line(c.line);
    ASSERT_TRUE(candidate.ok()) << candidate.error().message;
    EXPECT_TRUE(fresh.add_remote_candidate(*candidate).ok());
  }
  EXPECT_TRUE(fresh.remote_candidates().empty());
  EXPECT_EQ(fresh.ignored_remote_candidates(), 4u);
  // Of the 150, the 50 beyond the limit ranked no higher than those kept, so they were ignored.
  EXPECT_EQ(ignored_before, 50u);
}

TEST(IceAgent, PairPriorityFollowsTheRfcFormula) {
  // RFC 8445 section 6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0).
  struct Case {
    std::uint32_t g, d;
    std::uint64_t priority;
  } cases[] = {
      {1, 1, (1ull << 32) + 2},
      {2, 1, (1ull << 32) + 4 + 1},
      {1, 2, (1ull << 32) + 4},
      {0x7E7FFFFF, 0x6E7FFFFF, (0x6E7FFFFFull << 32) + 2ull * 0x7E7FFFFF + 1},
      {0xFFFFFFFF, 0, 2ull * 0xFFFFFFFF + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.g) + " " + std::to_string(c.d));
    EXPECT_EQ(pair_priority(c.g, c.d), c.priority);
  }
  // G is the controlling side's candidate: this agent's own when it controls, the peer's otherwise.
  for (const bool controlling : {true, false}) {
    SCOPED_TRACE(controlling ? "controlling" : "controlled");
    auto agent = Agent::create({}).value();
    CandidateConfig local;
    local.address = "192.0.2.1";
    local.port = 5000;
    local.priority = 100;
    CandidateConfig remote;
    remote.address = "198.51.100.1";
    remote.port = 6000;
    remote.priority = 200;
    ASSERT_TRUE(agent.add_local_candidate(make_host_candidate(local).value()).ok());
    ASSERT_TRUE(agent.add_remote_candidate(make_host_candidate(remote).value()).ok());
    ASSERT_TRUE(agent.start(base::Instant{}, controlling, Credentials{"peer", "peerpassword0123456789"}).ok());
    ASSERT_EQ(agent.pair_stats().size(), 1u);
    // With 100 and 200 both orders give 100 * 2^32 + 400; only the one with G = 200 adds 1. That
    // last bit is what shows whether the agent put the right side first.
    EXPECT_EQ(agent.pair_stats()[0].priority, controlling ? pair_priority(100, 200) : pair_priority(200, 100));
  }
}

// The selected pair must stop carrying traffic when consent is gone or the agent closed; during a
// restart it is kept only as long as its consent would have lasted.
TEST(IceAgent, SelectedPairIsClearedOnFailureCloseAndAnExpiredRestart) {
  // The same timings as in the silence test, so 8000 ms after the last consent answer is the point
  // where a pair must be given up, with or without a restart.
  AgentConfig config;
  config.keepalive_interval = 1000ms;
  config.disconnected_timeout = 3000ms;
  config.failed_timeout = 8000ms;
  enum class End { Silence, Close, RestartWithoutAnswer, RestartAnswered };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"consent expires", End::Silence},
               {"closed", End::Close},
               {"restart finds nothing", End::RestartWithoutAnswer},
               {"restart succeeds", End::RestartAnswered}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoAgents net(config, config, link_with(10ms));
    net.exchange_and_start(true, false);
    ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
    // Gives the time of the latest SelectedPairCleared event on A's side, or nothing when there
    // was none. It reads the recorded list, so events have to be drained into it first.
    auto cleared = [&] {
      std::optional<base::Instant> at;
      for (const auto& [t, e] : net.a.events) {
        if (std::holds_alternative<SelectedPairCleared>(e)) at = t;
      }
      return at;
    };
    // This dereferences the stats of the selected pair, so it must be called while a pair is still
    // selected; the cases below store the result before they let it go.
    const auto last_consent = [&] { return *net.a.agent.selected_pair_stats()->last_response_received; };
    switch (c.end) {
      case End::Silence: {
        net.set_link(link_with(10ms, 1.0));
        // Taken before any time passes on the silent link, since the pair is gone once the agent
        // has failed.
        const auto consent = last_consent();
        ASSERT_TRUE(net.run_until([&] { return net.a.agent.state() == ConnectionState::Failed; }, 20s));
        EXPECT_FALSE(net.a.agent.selected_pair().has_value());
        ASSERT_TRUE(cleared().has_value());
        EXPECT_EQ(*cleared() - consent, 8000ms);
        break;
      }
      case End::Close:
        ASSERT_TRUE(net.a.agent.close(net.now).ok());
        // close leaves its events queued in the agent; draining moves them to the list that
        // cleared() searches.
        net.drain();
        EXPECT_FALSE(net.a.agent.selected_pair().has_value());
        EXPECT_TRUE(cleared().has_value());
        break;
      case End::RestartWithoutAnswer:
      case End::RestartAnswered: {
        // Time passes so that consent is renewed by keepalives before the restart, and the restart
        // is not simply the moment of the last answer.
        ASSERT_TRUE(net.run_until([] { return false; }, 2500ms) == false);
        const auto consent = last_consent();
        ASSERT_TRUE(net.a.agent.prepare_restart({}).ok());
        // Only A restarts at this point. The case without an answer stops here, so B keeps its old
        // credentials and cannot take part in A's new checks.
        ASSERT_TRUE(net.a.agent.restart(net.now, false).ok());
        net.drain();
        EXPECT_TRUE(net.a.agent.selected_pair().has_value());  // still carrying while it checks anew
        if (c.end == End::RestartWithoutAnswer) {
          // The peer never learns the new credentials: nothing new is selected.
          ASSERT_TRUE(net.run_until([&] { return cleared().has_value(); }, 20s));
          // Counted from the last answer before the restart: the restart itself must not give the
          // old pair a longer life.
          EXPECT_EQ(*cleared() - consent, 8000ms);
          EXPECT_FALSE(net.a.agent.selected_pair().has_value());
        } else {
          // B follows with its own restart before anything is exchanged, for the same reason as in
          // the restart test: each restart drops the remote data it finds.
          ASSERT_TRUE(net.b.agent.prepare_restart({}).ok());
          ASSERT_TRUE(net.b.agent.restart(net.now, false).ok());
          ASSERT_TRUE(net.a.agent.set_remote_credentials(net.b.agent.local_credentials()).ok());
          ASSERT_TRUE(net.b.agent.set_remote_credentials(net.a.agent.local_credentials()).ok());
          ASSERT_TRUE(net.a.agent.add_remote_candidate(net.b.host()).ok());
          ASSERT_TRUE(net.b.agent.add_remote_candidate(net.a.host()).ok());
          net.drain();
          ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 5s));
          // 20 s is well past the 8000 ms the old consent would have lasted, so its expiry no
          // longer applies once a new pair is selected. The condition looks at the whole list, so
          // replacing the old pair must not have raised the event either.
          ASSERT_FALSE(net.run_until([&] { return cleared().has_value(); }, 20s));
          EXPECT_TRUE(net.a.agent.selected_pair().has_value());
        }
        break;
      }
    }
  }
}

// The check slots are 50 ms apart, so a nomination that waited for the next one would show up as
// at least 50 ms here. With no delay on the link, anything above zero is waiting done by the
// agents.
TEST(IceAgent, NominationDoesNotWaitForTheNextCheckSlot) {
  TwoAgents net({}, {}, link_with(0ms));
  net.exchange_and_start(true, false);
  const base::Instant start = net.now;
  ASSERT_TRUE(net.run_until([&] { return net.both_connected(); }, 1s));
  // Check, answer, nomination and its answer all at the start instant on a link without delay.
  EXPECT_EQ(net.now - start, 0ms);
}

// Covers the limit in three places: remotes added before the start, two local candidates sharing
// the limit, and remotes learned from incoming requests. In each a newcomer has to outrank the
// worst pair to get in.
TEST(IceAgent, PairLimitPrunesTheLowestPriorityPairs) {
  AgentConfig config;
  config.max_pairs = 10;
  auto agent = Agent::create(config).value();
  CandidateConfig host;
  host.address = "192.0.2.1";
  host.port = 5000;
  const auto local = make_host_candidate(host).value();
  ASSERT_TRUE(agent.add_local_candidate(local).ok());
  auto remote_at = [](int i, std::uint32_t priority) {
    CandidateConfig c;
    c.address = "198.51.100." + std::to_string(i);
    c.port = 6000;
    c.priority = priority;
    return make_host_candidate(c).value();
  };
  // Addresses .0 to .9 get the priorities 1000 to 1009 and fill the limit exactly, with .0 as the
  // one to go first.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(agent.add_remote_candidate(remote_at(i, 1000 + i)).ok());
  // A better candidate takes the place of the worst (1000); one worse than all is ignored.
  ASSERT_TRUE(agent.add_remote_candidate(remote_at(50, 5000)).ok());
  // Ranked 10, below everything kept. The call still succeeds, as being ignored is not an error.
  ASSERT_TRUE(agent.add_remote_candidate(remote_at(51, 10)).ok());
  std::set<std::string> addresses;
  for (const auto& r : agent.remote_candidates()) addresses.insert(r.address);
  EXPECT_EQ(addresses.size(), 10u);
  EXPECT_TRUE(addresses.count("198.51.100.50"));
  EXPECT_FALSE(addresses.count("198.51.100.0"));
  EXPECT_FALSE(addresses.count("198.51.100.51"));
  EXPECT_EQ(agent.pair_stats().size(), 10u);
  // Only .51 is counted. The evicted .0 had been accepted before and does not count as ignored.
  EXPECT_EQ(agent.ignored_remote_candidates(), 1u);

  {
    // With two local candidates each remote makes two pairs: at the limit the lowest-priority
    // pairs give way to better ones, though their remote candidate stays.
    AgentConfig small;
    small.max_pairs = 4;
    auto two = Agent::create(small).value();
    // Both local priorities lie above those of the remotes (100, 300 and 200), so the remote's is
    // the MIN in the pair formula and decides the rank whichever local candidate is used.
    for (const auto& [address, priority] : {std::pair{"192.0.2.1", 2000u}, std::pair{"192.0.2.2", 1000u}}) {
      CandidateConfig l;
      l.address = address;
      l.port = 5000;
      l.priority = priority;
      ASSERT_TRUE(two.add_local_candidate(make_host_candidate(l).value()).ok());
    }
    const auto worst = remote_at(1, 100);
    ASSERT_TRUE(two.add_remote_candidate(worst).ok());
    ASSERT_TRUE(two.add_remote_candidate(remote_at(2, 300)).ok());
    // The pairs of 100 and 300 already fill the four places. The two pairs of 200 rank above both
    // pairs of 100 and push them out, leaving those of 300 and 200.
    ASSERT_TRUE(two.add_remote_candidate(remote_at(3, 200)).ok());
    const auto pairs = two.pair_stats();
    EXPECT_EQ(pairs.size(), 4u);
    for (const auto& p : pairs) EXPECT_NE(p.remote_candidate_id, worst.id);
  }

  Credentials remote{"peer", "peerpassword0123456789"};
  const base::Instant t0{};
  ASSERT_TRUE(agent.start(t0, false, remote).ok());
  // Throws away whatever the start has queued, so that what is polled later was caused by the
  // request under test.
  while (agent.poll_transmit()) {
  }
  // A request from a new address is answered only when its pair is kept.
  struct Case {
    const char* name;
    const char* from;
    std::uint32_t priority;
    bool answered;
  } cases[] = {{"ranks below every pair", "203.0.113.1:7000", 5, false},
               {"ranks above the worst pair", "203.0.113.2:7000", 9000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stun::Message request(stun::MessageClass::Request, stun::kMethodBinding, stun::new_transaction_id());
    request.add_username(agent.local_credentials().ufrag + ":" + remote.ufrag);
    request.add_priority(c.priority);
    // The agent was started as controlled, so the sender has to be the controlling side to avoid a
    // role conflict.
    request.add_ice_controlling(1);
    auto wire = stun::encode(request, stun::EncodeOptions{agent.local_credentials().pwd, true});
    const auto from = stun::SocketAddress::parse(c.from).value();
    const auto status = agent.handle_receive(t0, Datagram{*local.socket_address(), from, wire});
    EXPECT_EQ(status.ok(), c.answered);
    // Anything sent to the sender's address counts, an answer as well as a check back to it. For
    // the refused request there must be neither, so no state or traffic is spent on a pair that is
    // not kept.
    bool answered = false;
    while (auto t = agent.poll_transmit()) answered = answered || t->remote == from;
    EXPECT_EQ(answered, c.answered);
    bool kept = false;
    for (const auto& r : agent.remote_candidates()) kept = kept || r.address == from.ip_string();
    EXPECT_EQ(kept, c.answered);
    // Holds in both cases: the refused request adds nothing, and the accepted one takes a place
    // that another pair gives up.
    EXPECT_EQ(agent.pair_stats().size(), 10u);
  }
}

// Local candidates are handled more strictly than remote ones: one the agent cannot use is
// reported as an error instead of being ignored. The rest walks through the lifecycle, where a
// second start is refused, a second close is harmless and a closed agent takes no more candidates.
TEST(IceAgent, LocalCandidateRulesAndLifecycleErrors) {
  AgentConfig config;
  config.network_types = {NetworkType::Udp4};
  auto agent = Agent::create(config).value();
  CandidateConfig c;
  c.address = "2001:db8::1";
  c.port = 5000;
  EXPECT_FALSE(agent.add_local_candidate(make_host_candidate(c).value()).ok());  // udp6 not enabled
  c.address = "192.0.2.1";
  EXPECT_TRUE(agent.add_local_candidate(make_host_candidate(c).value()).ok());
  EXPECT_FALSE(agent.add_local_candidate(make_host_candidate(c).value()).ok());  // duplicate

  Credentials remote{"abcd", "0123456789012345678901"};
  base::Instant t{};
  EXPECT_TRUE(agent.start(t, true, remote).ok());
  EXPECT_EQ(agent.start(t, true, remote).error().message, "ice: agent already started");
  EXPECT_TRUE(agent.close(t).ok());
  EXPECT_TRUE(agent.close(t).ok());
  EXPECT_EQ(agent.state(), ConnectionState::Closed);
  EXPECT_FALSE(agent.add_remote_candidate(make_host_candidate(c).value()).ok());

  AgentConfig bad;
  // A fragment of 2 and a password of 5 characters fall short of the 4 and 22 that ICE asks for.
  // The next case has a valid fragment with an empty password, which must be refused and not
  // filled in.
  bad.local = {"ab", "short"};
  EXPECT_FALSE(Agent::create(bad).ok());
  bad.local = {"abcd", ""};
  EXPECT_FALSE(Agent::create(bad).ok());
  // With nothing configured the agent makes its own credentials, and they have to meet the same
  // rules as given ones.
  auto generated = Agent::create({}).value().local_credentials();
  EXPECT_TRUE(validate_local_credentials(generated).ok());
}

}  // namespace
}  // namespace rtc::ice

namespace rtc::ice {
namespace {

// One agent alone with a few silent remotes: what it sends and when shows pacing and ordering.
struct LoneAgent : ::testing::Test {
  // Builds a started, controlling agent with one local address and the remotes .10 to .13. It
  // replaces the agent on each call, so a test may call it again for a fresh one, but it does not
  // reset now or firsts.
  void SetUp() override {
    agent.emplace(Agent::create({}).value());
    CandidateConfig host;
    host.address = "192.0.2.1";
    host.port = 5000;
    ASSERT_TRUE(agent->add_local_candidate(make_host_candidate(host).value()).ok());
    for (int i = 0; i < 4; ++i) {
      CandidateConfig c;
      c.address = "198.51.100." + std::to_string(10 + i);
      c.port = 6000;
      c.priority = 1000 + static_cast<std::uint32_t>(i);  // the last one ranks highest
      ASSERT_TRUE(agent->add_remote_candidate(make_host_candidate(c).value()).ok());
    }
    ASSERT_TRUE(agent->start(t0, true, remote).ok());
  }

  // run() drives the timers until `until`, recording each first transmission to a destination.
  void run(base::Instant until) {
    while (auto due = agent->poll_timeout()) {
      if (*due > until) break;
      // A timer may be due before the current time, for instance after a test moved now ahead; the
      // clock must not run backwards.
      now = std::max(now, *due);
      agent->handle_timeout(now);
      drain();
    }
  }
  void drain() {
    while (auto t = agent->poll_transmit()) {
      auto m = stun::decode(t->data).value();
      // Answers to a peer's requests are skipped, so firsts shows only the checks the agent makes.
      if (m.message_class() != stun::MessageClass::Request) continue;
      bool seen = false;
      for (const auto& f : firsts) seen = seen || f.second == t->remote;
      // Further sends to a known address are left out. Retransmissions and repeated checks are
      // therefore invisible here, and tests that need them poll the agent directly.
      if (!seen) firsts.emplace_back(now, t->remote);
    }
  }

  // Away from the default Instant{}, so a time that was never set cannot be mistaken for the
  // start.
  base::Instant t0 = base::Instant{} + std::chrono::seconds(5);
  base::Instant now = t0;
  Credentials remote{"peer", "peerpassword0123456789"};
  // Optional because SetUp creates it, and because some tests put a differently configured agent
  // in its place.
  std::optional<Agent> agent;
  std::vector<std::pair<base::Instant, stun::SocketAddress>> firsts;
};

TEST_F(LoneAgent, ChecksArePacedAndGoHighestPriorityFirst) {
  // Long enough for the four slots at 0, 50, 100 and 150 ms, and short of the first retransmission
  // at 500 ms, so the pairs are still in progress at the end.
  run(t0 + 400ms);
  ASSERT_EQ(firsts.size(), 4u);
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    SCOPED_TRACE(i);
    // Remote .13 has the highest priority, 1003, and goes first; .10 with 1000 goes last.
    EXPECT_EQ(firsts[i].second.ip_string(), "198.51.100." + std::to_string(13 - i));
    EXPECT_EQ(firsts[i].first - t0, 50ms * static_cast<int>(i));
  }
  for (const auto& s : agent->pair_stats()) EXPECT_EQ(s.state, PairState::InProgress);
}

TEST_F(LoneAgent, AnAuthenticatedRequestTriggersACheckAtOnce) {
  run(t0);  // the first check goes to the best remote at once
  ASSERT_EQ(firsts.size(), 1u);
  // A new peer address sends a valid request: it is answered, learned and checked at once.
  stun::Message request(stun::MessageClass::Request, stun::kMethodBinding, stun::new_transaction_id());
  // The receiver's fragment comes first. Together with the agent's own password as the key below,
  // this is what makes the request authentic.
  request.add_username(agent->local_credentials().ufrag + ":" + remote.ufrag);
  request.add_priority(50);
  request.add_ice_controlled(1);
  auto wire = stun::encode(request, stun::EncodeOptions{agent->local_credentials().pwd, true});
  auto from = stun::SocketAddress::parse("203.0.113.20:7000").value();
  const auto local = stun::SocketAddress::parse("192.0.2.1:5000").value();
  now = t0 + 10ms;
  ASSERT_TRUE(agent->handle_receive(now, Datagram{local, from, wire}).ok());
  // The answer is the first datagram out; the check that the request triggers stays queued behind
  // it for drain to record.
  auto answer = agent->poll_transmit();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->remote, from);
  auto decoded = stun::decode(answer->data).value();
  EXPECT_EQ(decoded.message_class(), stun::MessageClass::SuccessResponse);
  // The answer tells the peer the address its request came from, and it is signed with the same
  // password that the request used.
  EXPECT_EQ(decoded.xor_mapped_address(), from);
  EXPECT_TRUE(decoded.verify_integrity(agent->local_credentials().pwd));
  drain();
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_EQ(firsts[1].second, from);  // ahead of the three waiting pairs, without waiting for the pacer
  EXPECT_EQ(firsts[1].first - t0, 10ms);
  // The peer repeats its request 20 ms later: answered, but its check waits for the pacer's slot.
  std::size_t checks_to_peer = 0;
  // Counts requests to the peer and skips the answer to it, which goes to the same address. It
  // empties the queue itself, so these sends do not reach firsts.
  auto count_checks = [&] {
    while (auto t = agent->poll_transmit()) {
      if (t->remote == from && stun::decode(t->data).value().message_class() == stun::MessageClass::Request) {
        ++checks_to_peer;
      }
    }
  };
  now = t0 + 30ms;
  ASSERT_TRUE(agent->handle_receive(now, Datagram{local, from, wire}).ok());
  count_checks();
  EXPECT_EQ(checks_to_peer, 0u);
  // The repeat's check takes the pacer's next slot, t0 + 50 ms, ahead of the pairs still waiting.
  run(t0 + 60ms);
  // Still two: the slot at t0 + 50 ms went to an address already recorded. Had a waiting pair been
  // served first, there would be a third entry.
  EXPECT_EQ(firsts.size(), 2u);
  auto remotes = agent->remote_candidates();
  for (const auto& p : agent->pair_stats()) {
    // The check at t0 + 10 ms and the one in the pacer's slot. The learned candidate is the last
    // in the list because it was added after the four from SetUp.
    if (p.remote_candidate_id == remotes.back().id) EXPECT_EQ(p.requests_sent, 2u);
  }
  EXPECT_EQ(remotes.back().type, CandidateType::PeerReflexive);
  // Taken from the PRIORITY attribute of the request, which is where a peer-reflexive candidate
  // gets its priority.
  EXPECT_EQ(remotes.back().priority, 50u);
}

TEST_F(LoneAgent, OnlyAnAuthenticAnswerOnTheSamePathCounts) {
  // The timer is fired directly instead of through run, which would drain the check that this test
  // has to answer.
  agent->handle_timeout(t0);
  auto check = agent->poll_transmit();
  ASSERT_TRUE(check.has_value());
  auto request = stun::decode(check->data).value();
  auto mapped = stun::SocketAddress::parse("203.0.113.50:40000").value();  // as a NAT would show us
  auto answer = [&](std::string_view key) { return stun::binding_success_for(request, mapped, key); };
  // Only one check slot has fired, so the pair with requests sent is the one under test. Without
  // such a pair the default stats make the comparisons below fail.
  auto best_pair = [&] {
    for (const auto& s : agent->pair_stats()) {
      if (s.requests_sent > 0) return s;
    }
    return CandidatePairStats{};
  };
  now = t0 + 30ms;
  // A forged answer (wrong key) changes nothing for the check.
  auto forged = agent->handle_receive(now, Datagram{check->local, check->remote, answer("not-the-peer-password")});
  EXPECT_FALSE(forged.ok());
  // The forged answer must not end the check either: the real one that follows has the same
  // transaction and still has to be accepted.
  EXPECT_EQ(best_pair().state, PairState::InProgress);

  ASSERT_TRUE(agent->handle_receive(now, Datagram{check->local, check->remote, answer(remote.pwd)}).ok());
  EXPECT_EQ(best_pair().state, PairState::Succeeded);
  EXPECT_EQ(best_pair().responses_received, 1u);
  // The check left at t0 and the answer came in at t0 + 30 ms. The forged answer at the same
  // instant left no measurement behind.
  EXPECT_EQ(best_pair().current_round_trip_time, 30ms);
  // The mapped address is learned as a peer-reflexive local address, but never listed for signalling.
  EXPECT_EQ(agent->local_candidates().size(), 1u);
  // A repeat of the same answer is late and ignored.
  EXPECT_TRUE(agent->handle_receive(now, Datagram{check->local, check->remote, answer(remote.pwd)}).ok());
  // The first good answer ended the transaction, so the repeat matches nothing and must not raise
  // the counters.
  EXPECT_EQ(best_pair().responses_received, 1u);
}

TEST_F(LoneAgent, AnAnswerCountsOnlyOnThePathTheCheckTook) {
  // RFC 8445 section 7.2.5.2.1: the answer must come from where the check went, to where it left from.
  struct Case {
    const char* name;
    bool other_remote;
    bool other_local;
    PairState state;
  } cases[] = {{"same path", false, false, PairState::Succeeded},
               {"answer from another address", true, false, PairState::Failed},
               {"answer on another local address", false, true, PairState::Failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an unanswered check of its own, as the one before has already settled its
    // pair.
    SetUp();
    agent->handle_timeout(t0);
    auto check = agent->poll_transmit();
    ASSERT_TRUE(check.has_value());
    auto request = stun::decode(check->data).value();
    // The answer is signed with the right key in all three cases. Unlike a forged one, which
    // leaves the check running, an authentic answer on a different path ends it, and the pair
    // fails at once.
    auto answer = stun::binding_success_for(request, check->local, remote.pwd);
    auto from = c.other_remote ? stun::SocketAddress::parse("198.51.100.99:6000").value() : check->remote;
    auto to = c.other_local ? stun::SocketAddress::parse("192.0.2.9:5000").value() : check->local;
    (void)agent->handle_receive(t0 + 20ms, Datagram{to, from, answer});
    // Looks at the one pair that was checked; the other three are still waiting and say nothing
    // about the path rule.
    for (const auto& s : agent->pair_stats()) {
      if (s.requests_sent > 0) {
        EXPECT_EQ(s.state, c.state);
      }
    }
  }
}

TEST_F(LoneAgent, ChecksCarryThePeerReflexivePriorityOfTheirLocalCandidate) {
  // A local candidate with its own local preference (0x1234): the check's PRIORITY keeps it and
  // takes the peer-reflexive type preference 110 (RFC 8445 section 7.1.1).
  agent.emplace(Agent::create({}).value());
  CandidateConfig host;
  host.address = "192.0.2.1";
  host.port = 5000;
  // The type preference sits in the top 8 bits, the local preference in the next 16 and 256 minus
  // the component in the last 8, which gives 0x7E1234FF. The check must carry 0x6E1234FF: 110 in
  // place of 126 and the rest unchanged.
  host.priority = (126u << 24) | (0x1234u << 8) | 255u;
  ASSERT_TRUE(agent->add_local_candidate(make_host_candidate(host).value()).ok());
  CandidateConfig peer;
  peer.address = "198.51.100.10";
  peer.port = 6000;
  ASSERT_TRUE(agent->add_remote_candidate(make_host_candidate(peer).value()).ok());
  ASSERT_TRUE(agent->start(t0, true, remote).ok());
  agent->handle_timeout(t0);
  auto check = agent->poll_transmit();
  ASSERT_TRUE(check.has_value());
  auto m = stun::decode(check->data).value();
  EXPECT_EQ(m.priority(), (110u << 24) | (0x1234u << 8) | 255u);
  // The role attribute carries the tie-breaker, which the other side needs to settle a conflict. A
  // check states one role, so the other attribute must be absent.
  EXPECT_EQ(m.ice_controlling(), agent->tie_breaker());
  EXPECT_FALSE(m.ice_controlled().has_value());
}

TEST_F(LoneAgent, RequestsNeedAValidFingerprint) {
  struct Case {
    const char* name;
    bool fingerprint;
    bool corrupt_fingerprint;
    bool answered;
  } cases[] = {{"valid", true, false, true}, {"no fingerprint", false, false, false}, {"bad fingerprint", true, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stun::Message request(stun::MessageClass::Request, stun::kMethodBinding, stun::new_transaction_id());
    request.add_username(agent->local_credentials().ufrag + ":" + remote.ufrag);
    request.add_priority(50);
    request.add_ice_controlled(1);
    auto wire = stun::encode(request, stun::EncodeOptions{agent->local_credentials().pwd, c.fingerprint});
    // The fingerprint is the last attribute of the message, so this flips one bit of its checksum.
    // The integrity code comes before it and does not cover it, so it still matches and the
    // refusal is due to the fingerprint.
    if (c.corrupt_fingerprint) wire.back() ^= 0x01;
    const auto from = stun::SocketAddress::parse("203.0.113.20:7000").value();
    const auto status =
        agent->handle_receive(t0, Datagram{stun::SocketAddress::parse("192.0.2.1:5000").value(), from, wire});
    EXPECT_EQ(status.ok(), c.answered);
    // No timer is run, so a datagram to this address can only be a reaction to the request.
    bool answered = false;
    while (auto t = agent->poll_transmit()) answered = answered || t->remote == from;
    EXPECT_EQ(answered, c.answered);
  }
}

TEST_F(LoneAgent, ARoleConflictAnswerSwitchesTheRoleOnceAndChecksAgain) {
  // The first check goes out at t0 and the second, to the next best remote, in the slot at t0 + 50
  // ms. Both are on their way before either is answered, and that is what makes the second
  // conflict answer outdated when it arrives.
  agent->handle_timeout(t0);
  auto first = agent->poll_transmit();
  ASSERT_TRUE(first.has_value());
  // Builds the 487 answer from the check itself, since it must carry the same transaction id to be
  // matched, and signs it with the peer's password.
  auto role_conflict = [&](const Transmit& check) {
    auto request = stun::decode(check.data).value();
    stun::Message answer(stun::MessageClass::ErrorResponse, stun::kMethodBinding, request.transaction_id());
    answer.add_error_code(stun::kErrorRoleConflict, "Role Conflict");
    return stun::encode(answer, stun::EncodeOptions{remote.pwd, true});
  };
  // Two checks out under the controlling role, both answered with 487.
  agent->handle_timeout(t0 + 50ms);
  auto second = agent->poll_transmit();
  ASSERT_TRUE(second.has_value());
  // Empties the event queue, because the start has already reported a role and would be counted as
  // a switch below.
  while (agent->poll_event()) {
  }
  ASSERT_TRUE(agent->handle_receive(t0 + 60ms, Datagram{first->local, first->remote, role_conflict(*first)}).ok());
  EXPECT_EQ(agent->role(), Role::Controlled);
  ASSERT_TRUE(agent->handle_receive(t0 + 61ms, Datagram{second->local, second->remote, role_conflict(*second)}).ok());
  EXPECT_EQ(agent->role(), Role::Controlled);  // the second answer was to the old role: no switch back
  int role_events = 0;
  while (auto e = agent->poll_event()) role_events += std::holds_alternative<RoleChanged>(*e) ? 1 : 0;
  EXPECT_EQ(role_events, 1);
  // The conflicted pair is checked again first, now as the controlled side.
  agent->handle_timeout(t0 + 100ms);
  auto again = agent->poll_transmit();
  ASSERT_TRUE(again.has_value());
  // The pair whose conflict caused the switch goes ahead of the remotes that have not been checked
  // at all yet.
  EXPECT_EQ(again->remote, first->remote);
  auto m = stun::decode(again->data).value();
  EXPECT_TRUE(m.ice_controlled().has_value());
  EXPECT_FALSE(m.ice_controlling().has_value());
}

TEST_F(LoneAgent, RetransmissionWaitsAtLeastHalfASecondAndTaPerActivePair) {
  // RFC 8445 section 14.3: RTO = MAX(500 ms, Ta * (waiting + in-progress pairs)).
  struct Case {
    int remotes;
    std::chrono::milliseconds rto;
  } cases[] = {{4, 500ms}, {16, 800ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remotes);
    agent.emplace(Agent::create({}).value());
    CandidateConfig host;
    host.address = "192.0.2.1";
    host.port = 5000;
    ASSERT_TRUE(agent->add_local_candidate(make_host_candidate(host).value()).ok());
    for (int i = 0; i < c.remotes; ++i) {
      CandidateConfig r;
      r.address = "198.51.100." + std::to_string(10 + i);
      r.port = 6000;
      r.priority = 1000 + static_cast<std::uint32_t>(i);
      ASSERT_TRUE(agent->add_remote_candidate(make_host_candidate(r).value()).ok());
    }
    ASSERT_TRUE(agent->start(t0, true, remote).ok());
    std::vector<base::Instant> sends;  // to the best remote
    // Priorities rise with the address, so the last remote is checked first: .13 with 4 remotes
    // and .25 with 16.
    const std::string best = "198.51.100." + std::to_string(10 + c.remotes - 1);
    now = t0;
    // This repeats the loop of run because run records just the first send to an address, and here
    // the gap to the second one is measured.
    while (auto due = agent->poll_timeout()) {
      if (*due > t0 + 2s) break;
      now = std::max(now, *due);
      agent->handle_timeout(now);
      while (auto t = agent->poll_transmit()) {
        if (t->remote.ip_string() == best) sends.push_back(now);
      }
    }
    ASSERT_GE(sends.size(), 2u);
    EXPECT_EQ(sends[0], t0);
    EXPECT_EQ(sends[1] - sends[0], c.rto);
  }
}

TEST_F(LoneAgent, ARequestOnAPairInProgressTriggersACheckThatReplacesItsRetransmissions) {
  // This also drains the first check, so it does not appear in to_best, which starts with the
  // triggered one.
  run(t0);  // the first check goes to the best remote (.13) at once
  ASSERT_EQ(firsts.size(), 1u);
  const auto best = firsts[0].second;
  // The peer at .13 checks us while our check to it is still unanswered.
  stun::Message request(stun::MessageClass::Request, stun::kMethodBinding, stun::new_transaction_id());
  request.add_username(agent->local_credentials().ufrag + ":" + remote.ufrag);
  // The same priority the remote .13 was given in SetUp. The request comes from its known address,
  // so it belongs to the existing pair.
  request.add_priority(1003);
  request.add_ice_controlled(1);
  auto wire = stun::encode(request, stun::EncodeOptions{agent->local_credentials().pwd, true});
  const auto local = stun::SocketAddress::parse("192.0.2.1:5000").value();
  now = t0 + 10ms;
  ASSERT_TRUE(agent->handle_receive(now, Datagram{local, best, wire}).ok());
  // Whole datagrams are kept, not just their times, because the transaction ids have to be
  // compared at the end.
  std::vector<std::pair<base::Instant, Transmit>> to_best;
  auto collect = [&] {
    while (auto t = agent->poll_transmit()) {
      if (t->remote == best && stun::decode(t->data).value().message_class() == stun::MessageClass::Request) {
        to_best.emplace_back(now, std::move(*t));
      }
    }
  };
  collect();
  while (auto due = agent->poll_timeout()) {
    // The limit lies past both possible retransmissions, at t0 + 500 ms for the first check and t0
    // + 510 ms for the triggered one, so a first check that was still alive would add a third
    // entry.
    if (*due > t0 + 1200ms) break;
    now = std::max(now, *due);
    agent->handle_timeout(now);
    collect();
  }
  // The triggered check goes at once (t0 + 10 ms); the first check is not retransmitted at its RTO
  // (t0 + 500 ms); the triggered one is, 500 ms after it went.
  ASSERT_EQ(to_best.size(), 2u);
  EXPECT_EQ(to_best[0].first, t0 + 10ms);
  EXPECT_EQ(to_best[1].first, t0 + 510ms);
  // The same transaction id shows that the second datagram repeats the triggered check and is not
  // a new one.
  EXPECT_EQ(stun::decode(to_best[0].second.data).value().transaction_id(),
            stun::decode(to_best[1].second.data).value().transaction_id());
}

TEST_F(LoneAgent, UnansweredPairsAreRetriedInRoundsUntilTheFailedTimeout) {
  // The check and six retransmissions 0.5, 1, 1.6, 1.6, 1.6 and 1.6 s apart.
  run(t0 + 8100ms);
  // The gaps add up to 7.9 s. The last pair starts at t0 + 150 ms and sends its last
  // retransmission at t0 + 8050 ms, just inside the 8100 ms, and no pair may have begun another
  // round by then.
  for (const auto& s : agent->pair_stats()) {
    EXPECT_EQ(s.requests_sent, 7u);  // one round: the check and six retransmissions
  }
  run(t0 + 20s);
  EXPECT_EQ(agent->state(), ConnectionState::Checking);  // failed only at the failed timeout
  // A round that ends without an answer does not settle the pair for good. Trying again gives a
  // peer that becomes reachable late a chance until the agent as a whole gives up.
  for (const auto& s : agent->pair_stats()) {
    EXPECT_GT(s.requests_sent, 7u);  // a further round
  }
  run(t0 + 26s);
  EXPECT_EQ(agent->state(), ConnectionState::Failed);
  // With no timer left, run returns at once and a failed agent causes no further traffic.
  EXPECT_FALSE(agent->poll_timeout().has_value());
}

}  // namespace
}  // namespace rtc::ice
