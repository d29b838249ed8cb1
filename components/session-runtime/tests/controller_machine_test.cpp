/*
 * Checks the controller's state machine mostly by table: a helper drives a fresh machine into a
 * start state, one event is stepped in, and the new state and the actions are compared as text.
 * Refused pairs have a table of their own, and separate tests cover stored capabilities, the id
 * counter and the collision rule. Setup and table steps draw ids from the same counter of the
 * machine, so the expected session ids depend on the path the helper takes.
 */
#include "session_runtime/controller_machine.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "session_test_support.hpp"

namespace node {
namespace {

using testing::describe;
using testing::sample_capabilities;
using K = ControllerStateKind;
using Strings = std::vector<std::string>;

// Differs from the setup's time 0, so a deadline counted from the wrong moment shows up. The
// request timer is expected at 36000, which is 1000 plus 35000, and the connect timer at 11000,
// which is 1000 plus 10000.
constexpr std::uint64_t kNow = 1000;

// Drives a fresh controller ("mmm") along the normal path into `target`, at time 0: it registers
// (message id 1), connects to "hst" (session "mmm-ctrl-2", request id 3), is accepted with "sec", gets
// the answer and opens its channels; Disconnected is left by a disconnect from the peer.
ControllerMachine controller_in(K target, std::string own_id = "mmm") {
  // No run tag is passed, so ids are the own id, "-ctrl-" and a number. The default timings are
  // what the deadlines in the table rest on.
  ControllerMachine m(std::move(own_id), SessionTimings{});
  auto feed = [&](ControllerEvent e) {
    // A refused step is reported together with the state that refused it, but the remaining setup
    // steps are still fed, so one broken transition can cause several failures.
    auto r = m.step(std::move(e), 0);
    EXPECT_TRUE(r.ok()) << "setup step refused in " << m.state().name();
  };
  // Each entry is the state that the event fed for it should lead to, so the order must follow the
  // transitions.
  const K path[] = {K::Registering, K::Online,    K::Requesting,  K::Offering,
                    K::Connecting,  K::Connected, K::Disconnected};
  for (K next : path) {
    // Tested before feeding: Idle feeds nothing, Online stops after Start and Registered, and
    // Disconnected runs the whole path.
    if (m.state().kind == target) break;
    switch (next) {
      case K::Registering: feed(events::Start{sample_capabilities()}); break;
      case K::Online: feed(events::Registered{}); break;
      case K::Requesting: feed(events::Connect{"hst"}); break;
      // The setup's message ids differ from those in the table rows, so a row's message is never a
      // repeat of a setup message.
      case K::Offering: feed(events::AcceptReceived{"setup-1", "sec"}); break;
      case K::Connecting: feed(events::AnswerReceived{"setup-2", "ans"}); break;
      case K::Connected: feed(events::DataChannelOpen{}); break;
      case K::Disconnected: feed(events::DisconnectReceived{"setup-3"}); break;
      default: break;
    }
  }
  // Catches a step that was accepted but led elsewhere. The function returns a value, so a fatal
  // ASSERT cannot be used here.
  EXPECT_EQ(m.state().kind, target);
  return m;
}

// One step of the table. The event is built by a function when its row runs; `next` and `actions`
// hold the expected text, with the actions in the order the machine must give them.
struct ControllerRow {
  K from;
  std::function<ControllerEvent()> event;
  std::string next;
  Strings actions;
};

// The candidate has no value in its third field, which the expected text shows as "-":
// "add_candidate candidate:2 - 1".
ControllerEvent ice(std::string id) { return events::IceCandidateReceived{std::move(id), "candidate:2", std::nullopt, 1}; }
// The fixed message id does no harm, because each table row steps its own machine.
ControllerEvent reject(protocol::SignalingRejectReason reason) { return events::RejectReceived{"j-1", reason}; }

TEST(ControllerMachine, EveryListedTransition) {
  using R = protocol::SignalingRejectReason;
  // In Requesting the state holds only the session id and the peer; the secret arrives with the
  // accept, so it appears from Offering on.
  const std::string req = "{mmm-ctrl-2,hst}";
  const std::string sess = "{mmm-ctrl-2,hst,sec}";
  // The tail of the text for messages to the peer. Register and heartbeat go to "signaling"
  // instead, and outside a session their session shows as "-".
  const std::string in = " to hst in mmm-ctrl-2";
  // A session that ends first cancels the timer still running, or stops the media once connected,
  // then tells the peer, then reports the end. Steps without a reason to run are absent: after
  // RequestTimeout the timer has already fired, so nothing is cancelled, and after a reject or
  // disconnect from the peer nothing is sent back. In the collision rows "mmm" withdraws against
  // the smaller "hst" but stays in Connecting against the larger "zzz", with no action at all.
  const ControllerRow rows[] = {
      {K::Idle, [] { return events::Start{sample_capabilities()}; }, "Registering",
       {"send register to signaling in -"}},
      {K::Registering, [] { return events::Registered{}; }, "Online", {}},
      {K::Registering, [] { return events::RegistrationFailed{}; }, "Idle", {}},

      {K::Online, [] { return events::HeartbeatDue{}; }, "Online", {"send heartbeat to signaling in -"}},
      {K::Online, [] { return events::Connect{"far"}; }, "Requesting{mmm-ctrl-2,far}",
       {"send connect_request{features=7} to far in mmm-ctrl-2", "arm ControllerRequest at 36000"}},

      {K::Requesting, [] { return events::HeartbeatDue{}; }, "Requesting" + req,
       {"send heartbeat to signaling in mmm-ctrl-2"}},
      {K::Requesting, [] { return events::AcceptReceived{"a-1", "sec"}; }, "Offering" + sess,
       {"cancel ControllerRequest", "compose_offer", "arm ControllerConnect at 11000"}},
      {K::Requesting, [&] { return reject(R::Declined); }, "Disconnected(Rejected(Declined))",
       {"cancel ControllerRequest", "ended Rejected(Declined)"}},
      {K::Requesting, [] { return events::RequestTimeout{}; }, "Disconnected(Timeout)",
       {"send cancel{user}" + in, "ended Timeout"}},
      {K::Requesting, [] { return events::Cancel{}; }, "Disconnected(Canceled)",
       {"cancel ControllerRequest", "send cancel{user}" + in, "ended Canceled"}},
      {K::Requesting, [] { return events::CollisionDetected{"hst"}; }, "Disconnected(Collision)",
       {"cancel ControllerRequest", "send cancel{collision}" + in, "ended Collision"}},

      {K::Offering, [] { return events::HeartbeatDue{}; }, "Offering" + sess,
       {"send heartbeat to signaling in mmm-ctrl-2"}},
      {K::Offering, [] { return events::OfferComposed{"OFFER"}; }, "Offering" + sess, {"send offer{OFFER}" + in}},
      {K::Offering, [] { return events::AnswerReceived{"n-1", "ANS"}; }, "Connecting" + sess, {}},
      {K::Offering, [] { return ice("i-1"); }, "Offering" + sess, {"add_candidate candidate:2 - 1"}},
      {K::Offering, [&] { return reject(R::Busy); }, "Disconnected(Rejected(Busy))",
       {"cancel ControllerConnect", "ended Rejected(Busy)"}},
      {K::Offering, [] { return events::ConnectTimeout{}; }, "Disconnected(Timeout)",
       {"send disconnect{timeout}" + in, "ended Timeout"}},
      {K::Offering, [] { return events::Cancel{}; }, "Disconnected(Canceled)",
       {"cancel ControllerConnect", "send cancel{user}" + in, "ended Canceled"}},
      {K::Offering, [] { return events::DisconnectReceived{"d-1"}; }, "Disconnected(Peer)",
       {"cancel ControllerConnect", "ended Peer"}},
      {K::Offering, [] { return events::CollisionDetected{"hst"}; }, "Disconnected(Collision)",
       {"cancel ControllerConnect", "send cancel{collision}" + in, "ended Collision"}},

      {K::Connecting, [] { return events::HeartbeatDue{}; }, "Connecting" + sess,
       {"send heartbeat to signaling in mmm-ctrl-2"}},
      {K::Connecting, [] { return ice("i-1"); }, "Connecting" + sess, {"add_candidate candidate:2 - 1"}},
      {K::Connecting, [] { return events::DataChannelOpen{}; }, "Connected" + sess,
       {"cancel ControllerConnect", "viewer_media_start", "established mmm-ctrl-2"}},
      {K::Connecting, [] { return events::ConnectTimeout{}; }, "Disconnected(Timeout)",
       {"send disconnect{timeout}" + in, "ended Timeout"}},
      {K::Connecting, [] { return events::Cancel{}; }, "Disconnected(Canceled)",
       {"cancel ControllerConnect", "send cancel{user}" + in, "ended Canceled"}},
      {K::Connecting, [] { return events::DisconnectReceived{"d-1"}; }, "Disconnected(Peer)",
       {"cancel ControllerConnect", "ended Peer"}},
      {K::Connecting, [] { return events::DisconnectReceived{"d-1", protocol::ControlDisconnectReason::Timeout}; },
       "Disconnected(Timeout)", {"cancel ControllerConnect", "ended Timeout"}},
      {K::Offering, [] { return events::DisconnectReceived{"d-1", protocol::ControlDisconnectReason::Timeout}; },
       "Disconnected(Timeout)", {"cancel ControllerConnect", "ended Timeout"}},
      {K::Connecting, [] { return events::TransportFailed{"x"}; }, "Disconnected(TransportError)",
       {"cancel ControllerConnect", "send disconnect{transport_error}" + in, "ended TransportError (x)"}},
      {K::Connecting, [] { return events::DisconnectReceived{"d-1", protocol::ControlDisconnectReason::TransportError}; },
       "Disconnected(TransportError)",
       {"cancel ControllerConnect", "ended TransportError (the other machine lost the direct connection)"}},
      {K::Connecting, [] { return events::CollisionDetected{"zzz"}; }, "Connecting" + sess, {}},

      {K::Connected, [] { return events::HeartbeatDue{}; }, "Connected" + sess,
       {"send heartbeat to signaling in mmm-ctrl-2"}},
      {K::Connected, [] { return ice("i-1"); }, "Connected" + sess, {"add_candidate candidate:2 - 1"}},
      {K::Connected, [] { return events::DisconnectReceived{"d-1"}; }, "Disconnected(Peer)",
       {"viewer_media_stop", "ended Peer"}},
      {K::Connected, [] { return events::DisconnectReceived{"d-1", protocol::ControlDisconnectReason::TransportError}; },
       "Disconnected(TransportError)",
       {"viewer_media_stop", "ended TransportError (the other machine lost the direct connection)"}},
      {K::Connected, [] { return events::TransportFailed{"x"}; }, "Disconnected(TransportError)",
       {"viewer_media_stop", "send disconnect{transport_error}" + in, "ended TransportError (x)"}},
      {K::Connected, [] { return events::Disconnect{}; }, "Disconnected(User)",
       {"viewer_media_stop", "send disconnect{user}" + in, "ended User"}},

      {K::Disconnected, [] { return events::Start{sample_capabilities(23)}; }, "Registering",
       {"send register to signaling in -"}},
      {K::Disconnected, [] { return events::AcceptReceived{"a-1", "late"}; }, "Disconnected(Peer)", {}},
      {K::Disconnected, [&] { return reject(R::Timeout); }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return events::AnswerReceived{"n-1", "late"}; }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return ice("i-1"); }, "Disconnected(Peer)", {}},
      {K::Disconnected, [] { return events::DisconnectReceived{"d-1"}; }, "Disconnected(Peer)", {}},
  };
  // Every row gets a newly driven machine, so rows cannot affect one another and may be added in
  // any order.
  for (const auto& row : rows) testing::expect_step(controller_in(row.from), row.event(), kNow, row.next, row.actions);
}

// Refused is not the same as ignored. A late accept in Disconnected succeeds and does nothing, as
// the transition table shows, while a heartbeat there is an error that must leave the machine as
// it was.
TEST(ControllerMachine, UnlistedPairsAreRefusedAndChangeNothing) {
  struct Row {
    K from;
    std::function<ControllerEvent()> event;
  };
  // Several rows mark the border between two ways of leaving: Cancel works from Requesting to
  // Connecting and Disconnect only in Connected, so each is refused in the other's states. After a
  // session a new Connect is refused too, until Start and Registered have brought the machine back
  // to Online.
  const Row rows[] = {
      {K::Disconnected, [] { return events::Connect{"hst"}; }},
      {K::Requesting, [] { return events::Connect{"hst"}; }},
      {K::Idle, [] { return events::Cancel{}; }},
      {K::Registering, [] { return events::Cancel{}; }},
      {K::Online, [] { return events::Cancel{}; }},
      {K::Online, [] { return events::Disconnect{}; }},
      {K::Connecting, [] { return events::Disconnect{}; }},
      {K::Requesting, [] { return events::Disconnect{}; }},
      {K::Connected, [] { return events::Cancel{}; }},
      {K::Connected, [] { return events::CollisionDetected{"hst"}; }},
      {K::Connected, [] { return events::ConnectTimeout{}; }},
      {K::Offering, [] { return events::TransportFailed{"x"}; }},
      {K::Requesting, [] { return events::DisconnectReceived{"d-1"}; }},
      {K::Connecting, [] { return reject(protocol::SignalingRejectReason::Busy); }},
      {K::Online, [] { return events::Start{sample_capabilities()}; }},
      {K::Disconnected, [] { return events::HeartbeatDue{}; }},
      {K::Connecting, [] { return events::RequestTimeout{}; }},
  };
  for (const auto& row : rows) testing::expect_refused(controller_in(row.from), row.event(), kNow);
}

// The setup stored the default capabilities and the second Start brings 23, so a machine that kept
// the first set would put the old features into its request.
TEST(ControllerMachine, ConnectNeedsStoredCapabilitiesAndStartReplacesThem) {
  ControllerMachine m = controller_in(K::Disconnected);
  ASSERT_TRUE(m.step(events::Start{sample_capabilities(23)}, 0).ok());
  ASSERT_TRUE(m.step(events::Registered{}, 0).ok());
  StepResult r = m.step(events::Connect{"hst"}, 0);
  ASSERT_TRUE(r.ok());
  // The expected prefix is exactly 33 characters long; the cut leaves out the receiver and session
  // that follow it. Another feature value with more digits needs another length.
  EXPECT_EQ(testing::describe(r.actions[0]).substr(0, 33), "send connect_request{features=23}");
}

// Register and both heartbeats take 1 to 3, then Connect draws the session id before the message
// id, giving 4 and 5. A change in the number or order of draws shifts the ids expected here.
TEST(ControllerMachine, SessionAndMessageIdsShareOneCounter) {
  struct Case {
    std::string run_tag;
    std::string prefix;  // of every id the machine makes
  };
  // An empty tag leaves no trace in the id, not even a second dash; a given tag stands between
  // "ctrl-" and the number.
  for (const Case& c : {Case{"", "dev-ctrl-"}, Case{"5be0a7c3192d4f68", "dev-ctrl-5be0a7c3192d4f68-"}}) {
    SCOPED_TRACE(c.prefix);
    ControllerMachine m("dev", SessionTimings{}, c.run_tag);
    ASSERT_TRUE(m.step(events::Start{sample_capabilities()}, 0).ok());  // id 1
    ASSERT_TRUE(m.step(events::Registered{}, 0).ok());
    ASSERT_TRUE(m.step(events::HeartbeatDue{}, 0).ok());  // id 2
    ASSERT_TRUE(m.step(events::HeartbeatDue{}, 0).ok());  // id 3
    // The clock value 42 is used for this step only, so the timestamp checked below must come from
    // the step that sent the request.
    StepResult r = m.step(events::Connect{"hst"}, 42);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(m.state().session.session_id, c.prefix + "4");
    // The request must be the first action, ahead of the timer; std::get throws if another kind of
    // action stands there.
    const auto& request = std::get<actions::SendEnvelope>(r.actions[0]).envelope;
    EXPECT_EQ(request.message_id, c.prefix + "5");
    EXPECT_EQ(request.session_id, c.prefix + "4");
    EXPECT_EQ(request.to_device_id, "hst");
    EXPECT_EQ(request.timestamp_ms, 42u);
  }
}

// Both sides apply the rule on their own, each with its own id first. With different ids one keeps
// and the other withdraws, so a single attempt survives without further messages.
TEST(ResolveCollision, SmallerIdKeepsItsAttempt) {
  struct Row {
    std::string own, peer;
    CollisionOutcome outcome;
  };
  // The first two pairs of rows are the same ids seen from either side. The 0x7f row guards
  // against comparing plain chars: where char is signed, 0x80 is -128 and would wrongly sort below
  // 127.
  const Row rows[] = {
      {"abc", "abd", CollisionOutcome::Keep},
      {"abd", "abc", CollisionOutcome::Withdraw},
      {"ab", "abc", CollisionOutcome::Keep},  // a prefix is the smaller
      {"abc", "ab", CollisionOutcome::Withdraw},
      {"abc", "abc", CollisionOutcome::Withdraw},  // equal ids withdraw
      {"\x7f", "\x80", CollisionOutcome::Keep},  // bytes compare unsigned
      {"", "a", CollisionOutcome::Keep},
  };
  for (const auto& row : rows) {
    // Names the pair in a failure, which would otherwise show only the two outcomes.
    SCOPED_TRACE(row.own + " vs " + row.peer);
    EXPECT_EQ(resolve_collision(row.own, row.peer), row.outcome);
  }
}

TEST(ControllerMachine, CollisionKeepsOrWithdrawsByDeviceId) {
  // "aaa" < "hst" keeps; "zzz" > "hst" withdraws; in Requesting the request timer is the one cancelled.
  ControllerMachine keeper = controller_in(K::Requesting, "aaa");
  StepResult kept = keeper.step(events::CollisionDetected{"hst"}, kNow);
  // Keeping is a success without actions: no cancel goes out and the request timer stays armed, so
  // the attempt goes on as if nothing had happened.
  EXPECT_TRUE(kept.ok() && kept.actions.empty());
  EXPECT_EQ(keeper.state().kind, K::Requesting);

  // Only the own id differs from the keeper's setup; it also changes the session id, which becomes
  // "zzz-ctrl-2".
  ControllerMachine yielder = controller_in(K::Requesting, "zzz");
  StepResult gave_up = yielder.step(events::CollisionDetected{"hst"}, kNow);
  // The timer is cancelled before the peer is told, and the owner hears of the end last.
  EXPECT_EQ(describe(gave_up.actions),
            (Strings{"cancel ControllerRequest", "send cancel{collision} to hst in zzz-ctrl-2", "ended Collision"}));
}

}  // namespace
}  // namespace node
