/*
 * Checks the host's state machine by driving a fresh one into a start state, stepping one event
 * and comparing the new state and the actions as text. Refused pairs are held in a second table.
 * Further tests cover the transition log, the dropping of repeated message ids, the fields of
 * outgoing envelopes and the bounded memory of seen ids. That memory lives as long as its machine,
 * so message ids used in the setup must not turn up again in a row that expects a reaction.
 */
#include "session_runtime/host_machine.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "session_test_support.hpp"

namespace node {
namespace {

using testing::describe;
using testing::sample_capabilities;
using K = HostStateKind;
using Strings = std::vector<std::string>;

// Setup runs at 0 and the tested step at 1000, so the consent deadline is expected at 31000, which
// is 1000 plus 30000, and the connect deadline at 11000, which is 1000 plus 10000.
constexpr std::uint64_t kNow = 1000;

// Drives a fresh host machine ("hst") along the normal path into `target`, at time 0. The session is
// "s-1" with the controller "ctl"; Connected is left by a disconnect from the peer.
HostMachine host_in(K target) {
  HostMachine m("hst", SessionTimings{});
  auto feed = [&](HostEvent e) {
    // Reports a refused setup step with the state that refused it, then carries on with the path;
    // the check at the end still compares the final state.
    auto r = m.step(std::move(e), 0);
    EXPECT_TRUE(r.ok()) << "setup step refused in " << m.state().name();
  };
  // The order must follow the transitions, since each entry is the state its event should produce.
  const K path[] = {K::Registering, K::Online, K::ConsentPrompted, K::Exchanging, K::Connecting, K::Connected,
                    K::Disconnected};
  for (K next : path) {
    // Tested before feeding, so Idle returns the machine untouched, while Connected stops just
    // ahead of the disconnect.
    if (m.state().kind == target) break;
    switch (next) {
      case K::Registering: feed(events::Start{sample_capabilities()}); break;
      case K::Online: feed(events::Registered{}); break;
      // The id "setup-1" is remembered by the machine from here on; the test for repeated ids
      // sends it again on purpose.
      case K::ConsentPrompted: feed(events::IncomingRequest{"setup-1", "ctl", "s-1", sample_capabilities()}); break;
      case K::Exchanging: feed(events::ConsentAccepted{"sec"}); break;
      // No offer is fed first: the move to Connecting hangs on the composed answer alone, and an
      // offer by itself leaves the host in Exchanging.
      case K::Connecting: feed(events::AnswerComposed{"ans"}); break;
      case K::Connected: feed(events::DataChannelOpen{}); break;
      case K::Disconnected: feed(events::DisconnectReceived{"setup-2"}); break;
      default: break;
    }
  }
  EXPECT_EQ(m.state().kind, target);
  return m;
}

// One step of the table; the event is made by a function when its row runs.
struct HostRow {
  K from;
  std::function<HostEvent()> event;
  std::string next;     // describe() of the state after the step
  Strings actions;      // describe() of the actions, in order
};

// The session id comes from the requester and may be empty, which one row uses. The feature value
// decides what the prompt shows: 7 expects "ai=0", 23 expects "ai=1" and 39 expects "ai=0 proves".
HostEvent request(std::string id, std::string from, std::string sid, std::uint32_t features = 7) {
  return events::IncomingRequest{std::move(id), std::move(from), std::move(sid), sample_capabilities(features)};
}
// Unlike the controller's candidate, this one has its third field set, so the expected text ends
// in "0 0" and not in "- 0".
HostEvent ice(std::string id) { return events::IceCandidateReceived{std::move(id), "candidate:1", "0", 0}; }

TEST(HostMachine, EveryListedTransition) {
  // The state text once consent is given. Before that there is no secret, so the prompt rows write
  // "{s-1,ctl}" instead.
  const std::string sess = "{s-1,ctl,sec}";
  // The host reports "ended" only for a session that reached Connected, as only that one was
  // reported as established. A cancel or disconnect from the peer before that point returns the
  // host to Online, ready for the next request, while its own timeout, stop or transport failure
  // during the exchange leads to Disconnected. A request that arrives during a session is answered
  // with busy under the requester's session id "s-2" and leaves the running session alone. A
  // timeout row cancels no timer, because that timer has just fired.
  const HostRow rows[] = {
      {K::Idle, [] { return events::Start{sample_capabilities()}; }, "Registering",
       {"send register to signaling in -"}},
      {K::Registering, [] { return events::Registered{}; }, "Online", {}},
      {K::Registering, [] { return events::RegistrationFailed{}; }, "Idle", {}},

      {K::Online, [] { return events::HeartbeatDue{}; }, "Online", {"send heartbeat to signaling in -"}},
      {K::Online, [] { return request("r-1", "ctl", "s-9", 23); }, "ConsentPrompted{s-9,ctl}",
       {"prompt ctl s-9 ai=1", "arm HostConsent at 31000"}},
      {K::Online, [] { return request("r-1", "ctl", "", 7); }, "ConsentPrompted{,ctl}",
       {"prompt ctl  ai=0", "arm HostConsent at 31000"}},
      {K::Online, [] { return request("r-1", "ctl", "s-9", 39); }, "ConsentPrompted{s-9,ctl}",
       {"prompt ctl s-9 ai=0 proves", "arm HostConsent at 31000"}},
      {K::Online, [] { return events::CancelReceived{"c-1"}; }, "Online", {}},
      // A host that does not share (stopped, registering, between sessions) says so to the requester.
      {K::Idle, [] { return request("r-1", "ctl", "s-9"); }, "Idle", {"send reject{unavailable} to ctl in s-9"}},
      {K::Registering, [] { return request("r-1", "ctl", "s-9"); }, "Registering",
       {"send reject{unavailable} to ctl in s-9"}},
      {K::Disconnected, [] { return request("r-1", "ctl", "s-9"); }, "Disconnected(Peer)",
       {"send reject{unavailable} to ctl in s-9"}},
      {K::Online, [] { return events::Stop{}; }, "Idle", {}},
      {K::Registering, [] { return events::Stop{}; }, "Idle", {}},

      {K::ConsentPrompted, [] { return events::HeartbeatDue{}; }, "ConsentPrompted{s-1,ctl}",
       {"send heartbeat to signaling in s-1"}},
      {K::ConsentPrompted, [] { return request("r-2", "other", "s-2"); }, "ConsentPrompted{s-1,ctl}",
       {"send reject{busy} to other in s-2"}},
      {K::ConsentPrompted, [] { return events::ConsentAccepted{"sec"}; }, "Exchanging" + sess,
       {"cancel HostConsent", "send accept{sec} to ctl in s-1", "arm HostConnect at 11000"}},
      {K::ConsentPrompted, [] { return events::ConsentRejected{}; }, "Online",
       {"cancel HostConsent", "send reject{declined} to ctl in s-1"}},
      {K::ConsentPrompted, [] { return events::ConsentTimeout{}; }, "Online", {"send reject{timeout} to ctl in s-1"}},
      {K::ConsentPrompted, [] { return events::CancelReceived{"c-1"}; }, "Online", {"cancel HostConsent"}},
      {K::ConsentPrompted, [] { return events::DisconnectReceived{"d-1"}; }, "Online", {"cancel HostConsent"}},
      {K::ConsentPrompted, [] { return events::Stop{}; }, "Disconnected(User)", {"cancel HostConsent"}},

      {K::Exchanging, [] { return events::HeartbeatDue{}; }, "Exchanging" + sess, {"send heartbeat to signaling in s-1"}},
      {K::Exchanging, [] { return request("r-2", "other", "s-2"); }, "Exchanging" + sess,
       {"send reject{busy} to other in s-2"}},
      {K::Exchanging, [] { return events::OfferReceived{"o-1", "OFFER"}; }, "Exchanging" + sess,
       {"compose_answer OFFER"}},
      {K::Exchanging, [] { return events::AnswerComposed{"ANSWER"}; }, "Connecting" + sess,
       {"send answer{ANSWER} to ctl in s-1"}},
      {K::Exchanging, [] { return ice("i-1"); }, "Exchanging" + sess, {"add_candidate candidate:1 0 0"}},
      {K::Exchanging, [] { return events::CancelReceived{"c-1"}; }, "Online", {"cancel HostConnect"}},
      {K::Exchanging, [] { return events::DisconnectReceived{"d-1"}; }, "Online", {"cancel HostConnect"}},
      {K::Exchanging, [] { return events::ConnectTimeout{}; }, "Disconnected(Timeout)",
       {"send disconnect{timeout} to ctl in s-1"}},
      {K::Exchanging, [] { return events::TransportFailed{"x"}; }, "Disconnected(TransportError)",
       {"cancel HostConnect", "send disconnect{transport_error} to ctl in s-1"}},
      {K::Exchanging, [] { return events::Stop{}; }, "Disconnected(User)",
       {"cancel HostConnect", "send disconnect{user} to ctl in s-1"}},

      {K::Connecting, [] { return events::HeartbeatDue{}; }, "Connecting" + sess, {"send heartbeat to signaling in s-1"}},
      {K::Connecting, [] { return request("r-2", "other", "s-2"); }, "Connecting" + sess,
       {"send reject{busy} to other in s-2"}},
      {K::Connecting, [] { return ice("i-1"); }, "Connecting" + sess, {"add_candidate candidate:1 0 0"}},
      {K::Connecting, [] { return events::DataChannelOpen{}; }, "Connected" + sess,
       {"cancel HostConnect", "host_media_start", "established s-1"}},
      {K::Connecting, [] { return events::CancelReceived{"c-1"}; }, "Online", {"cancel HostConnect"}},
      {K::Connecting, [] { return events::DisconnectReceived{"d-1"}; }, "Online", {"cancel HostConnect"}},
      {K::Connecting, [] { return events::ConnectTimeout{}; }, "Disconnected(Timeout)",
       {"send disconnect{timeout} to ctl in s-1"}},
      {K::Connecting, [] { return events::TransportFailed{"x"}; }, "Disconnected(TransportError)",
       {"cancel HostConnect", "send disconnect{transport_error} to ctl in s-1"}},
      {K::Connecting, [] { return events::Stop{}; }, "Disconnected(User)",
       {"cancel HostConnect", "send disconnect{user} to ctl in s-1"}},

      {K::Connected, [] { return events::HeartbeatDue{}; }, "Connected" + sess, {"send heartbeat to signaling in s-1"}},
      {K::Connected, [] { return request("r-2", "other", "s-2"); }, "Connected" + sess,
       {"send reject{busy} to other in s-2"}},
      {K::Connected, [] { return ice("i-1"); }, "Connected" + sess, {"add_candidate candidate:1 0 0"}},
      {K::Connected, [] { return events::DisconnectReceived{"d-1"}; }, "Disconnected(Peer)",
       {"host_media_stop", "ended Peer"}},
      {K::Connected, [] { return events::DisconnectReceived{"d-1", protocol::ControlDisconnectReason::TransportError}; },
       "Disconnected(TransportError)",
       {"host_media_stop", "ended TransportError (the other machine lost the direct connection)"}},
      {K::Connected, [] { return events::DisconnectReceived{"d-1", protocol::ControlDisconnectReason::Timeout}; },
       "Disconnected(Peer)", {"host_media_stop", "ended Peer"}},
      {K::Connected, [] { return events::TransportFailed{"x"}; }, "Disconnected(TransportError)",
       {"host_media_stop", "send disconnect{transport_error} to ctl in s-1", "ended TransportError (x)"}},
      {K::Connected, [] { return events::Stop{}; }, "Disconnected(User)",
       {"host_media_stop", "send disconnect{user} to ctl in s-1", "ended User"}},

      {K::Disconnected, [] { return events::Start{sample_capabilities()}; }, "Registering",
       {"send register to signaling in -"}},
      {K::Disconnected, [] { return events::OfferReceived{"o-1", "late"}; }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return events::CancelReceived{"c-1"}; }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return ice("i-1"); }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return events::DisconnectReceived{"d-1"}; }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return events::Stop{}; }, "Idle", {}},
  };
  // A new machine for each row also means an empty history apart from the setup's ids, so ids such
  // as "d-1" can be used in many rows.
  for (const auto& row : rows) testing::expect_step(host_in(row.from), row.event(), kNow, row.next, row.actions);
}

// These must fail and change nothing, unlike the late messages in Disconnected, which succeed
// without any action.
TEST(HostMachine, UnlistedPairsAreRefusedAndChangeNothing) {
  struct Row {
    K from;
    std::function<HostEvent()> event;
  };
  // Some of these events are valid one state earlier or later: an offer is taken in Exchanging but
  // no longer in Connecting, and a candidate is taken from Exchanging on but not while the prompt
  // is open. Stop is refused in Idle, where there is nothing left to stop.
  const Row rows[] = {
      {K::Online, [] { return events::Start{sample_capabilities()}; }},
      {K::Registering, [] { return events::Start{sample_capabilities()}; }},
      {K::Online, [] { return events::Registered{}; }},
      {K::Idle, [] { return events::RegistrationFailed{}; }},
      {K::Idle, [] { return events::HeartbeatDue{}; }},
      {K::Online, [] { return events::DisconnectReceived{"d-1"}; }},
      {K::Connected, [] { return events::CancelReceived{"c-1"}; }},
      {K::Connected, [] { return events::ConnectTimeout{}; }},
      {K::Connected, [] { return events::DataChannelOpen{}; }},
      {K::Connecting, [] { return events::OfferReceived{"o-1", "second offer"}; }},
      {K::ConsentPrompted, [] { return ice("i-1"); }},
      {K::ConsentPrompted, [] { return events::TransportFailed{"x"}; }},
      {K::Exchanging, [] { return events::ConsentTimeout{}; }},
      {K::Idle, [] { return events::Stop{}; }},
      {K::Disconnected, [] { return events::TransportFailed{"x"}; }},
      {K::Disconnected, [] { return events::HeartbeatDue{}; }},
  };
  for (const auto& row : rows) testing::expect_refused(host_in(row.from), row.event(), kNow);
}

// A transition is logged with the state it leaves, the one it enters and the event; a refused event
// logs nothing.
TEST(HostMachine, TransitionsAreLoggedFromOldToNewWithTheirEvent) {
  HostMachine m = host_in(K::Online);
  // Created after the setup and before the step under test, so the line it looks for is written
  // while it is in place.
  base::DiagCapture diag;
  ASSERT_TRUE(m.step(request("r-1", "ctl", "s-1"), kNow).ok());
  // The log names the bare state kinds, without the session id and peer that the described state
  // carries.
  EXPECT_TRUE(diag.contains("host state Online -> ConsentPrompted (IncomingRequest)"));
  // Counted after the accepted step, so that the refused one can be shown to add no line of any
  // kind.
  const std::size_t lines = diag.lines().size();
  // A candidate is refused while the consent prompt is still open.
  EXPECT_FALSE(m.step(ice("i-1"), kNow).ok());
  EXPECT_EQ(diag.lines().size(), lines);
}

TEST(HostMachine, RepeatedMessageIdIsDroppedBeforeTheTable) {
  HostMachine m = host_in(K::ConsentPrompted);
  // The setup's request id again: no busy reply although a new request would get one.
  StepResult r = m.step(request("setup-1", "other", "s-2"), kNow);
  // Success with no actions is the mark of a dropped repeat. The sender and session differ from
  // the setup's request, so the message id alone decides.
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.actions.empty());

  // An id is remembered even when its event is refused.
  HostMachine online = host_in(K::Online);
  // Online has no entry for a disconnect, so the event is refused, yet its id "d-7" goes into the
  // memory first.
  EXPECT_FALSE(online.step(events::DisconnectReceived{"d-7"}, kNow).ok());
  // A second name for the same machine, not a copy: the ids it has seen must carry over into the
  // next state.
  HostMachine& prompted = online;
  // A new id, so this request does open the prompt.
  ASSERT_TRUE(prompted.step(request("r-1", "ctl", "s-1"), kNow).ok());
  // With a fresh id this disconnect would cancel the consent timer and return the host to Online,
  // as the table shows.
  StepResult again = prompted.step(events::DisconnectReceived{"d-7"}, kNow);
  EXPECT_TRUE(again.ok() && again.actions.empty());
  EXPECT_EQ(prompted.state().kind, K::ConsentPrompted) << "the repeated disconnect must not end the prompt";
}

// Uses a different clock value for every step, so a timestamp shows which step made the envelope.
TEST(HostMachine, EnvelopesCarryCounterIdsSenderAndClock) {
  // Built directly instead of through the helper, because the first message id and the register
  // envelope are under test.
  HostMachine m("dev", SessionTimings{});
  auto r1 = m.step(events::Start{sample_capabilities()}, 5);
  ASSERT_EQ(r1.actions.size(), 1u);
  // The reference points into r1, which therefore has to outlive the checks below.
  const auto& reg = std::get<actions::SendEnvelope>(r1.actions[0]).envelope;
  EXPECT_EQ(reg.message_id, "dev-host-1");
  EXPECT_EQ(reg.from_device_id, "dev");
  EXPECT_EQ(reg.to_device_id, "signaling");
  // Registration happens outside a session, so the field is absent and not an empty string.
  EXPECT_EQ(reg.session_id, std::nullopt);
  EXPECT_EQ(reg.timestamp_ms, 5u);
  EXPECT_EQ(reg.protocol_version, 1);
  ASSERT_TRUE(m.step(events::Registered{}, 6).ok());
  // The session id has the form a controller makes; the host must repeat it unchanged in the
  // accept.
  ASSERT_TRUE(m.step(request("r", "ctl", "ctl-ctrl-4"), 7).ok());
  auto r2 = m.step(events::ConsentAccepted{"secret"}, 8);
  // Index 1, because the cancelled consent timer comes first. Registration took number 1 and the
  // request drew none, so the accept gets 2.
  const auto& accept = std::get<actions::SendEnvelope>(r2.actions[1]).envelope;
  EXPECT_EQ(accept.message_id, "dev-host-2") << "the host adopts the session id and draws only message ids";
  EXPECT_EQ(accept.session_id, "ctl-ctrl-4");
  EXPECT_EQ(accept.timestamp_ms, 8u);
}

// The memory is bounded, so a message id counts as a repeat only until enough newer ids have
// pushed it out.
TEST(SeenMessageIds, EvictsTheOldestOnceFull) {
  SeenMessageIds seen(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(seen.insert("id-" + std::to_string(i)));
  // A refused repeat does not make the id younger: "id-0" is still the oldest and is the one
  // evicted by the next insert.
  EXPECT_FALSE(seen.insert("id-0"));
  EXPECT_TRUE(seen.insert("id-256")) << "the 257th distinct id";
  // One id went in and one went out, so the size stays at the capacity.
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_TRUE(seen.insert("id-0")) << "the first id was evicted, so it is new again";
  // Putting "id-0" back evicted "id-1", the oldest by then, so the recent "id-256" is still known.
  EXPECT_FALSE(seen.insert("id-256"));

  // A capacity of 0 is raised to 1; with no room at all even an immediate repeat would pass as
  // new.
  SeenMessageIds tiny(0);
  EXPECT_EQ(tiny.capacity(), 1u);
  EXPECT_TRUE(tiny.insert("a"));
  EXPECT_FALSE(tiny.insert("a"));
  // Takes the only place, so "a" is forgotten and counts as new in the next line.
  EXPECT_TRUE(tiny.insert("b"));
  EXPECT_TRUE(tiny.insert("a"));
}

}  // namespace
}  // namespace node
