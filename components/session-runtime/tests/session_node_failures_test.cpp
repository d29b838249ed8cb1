// One session node against a scripted peer: failure handling, the transport slot and the edges of the
// intake.
#include <gtest/gtest.h>

#include "base/redact.hpp"
#include "session_runtime/session_node.hpp"
#include "session_fakes.hpp"
#include "session_test_support.hpp"

namespace node {
namespace {

using protocol::SignalingBody;
using testing::sample_capabilities;

struct OneNode {
  std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>(0);
  testing::SignalingHub hub;
  std::shared_ptr<testing::LinkState> link = std::make_shared<testing::LinkState>();
  testing::RecordingObserver obs;
  std::string id, peer_id;
  std::unique_ptr<SessionNode> node;
  int next_peer_id = 0;

  OneNode(std::string own, std::string far) : id(std::move(own)), peer_id(std::move(far)) {
    node = std::make_unique<SessionNode>(id, SessionTimings{}, clock, hub.client(id));
  }
  void poll() {
    node->poll_timers(obs);
    node->pump_transport(obs);
  }
  void from_peer(SignalingBody body, std::optional<std::string> session_id = "s-1") {
    from_device(peer_id, std::move(body), std::move(session_id));
  }
  void from_device(const std::string& from, SignalingBody body, std::optional<std::string> session_id) {
    protocol::SignalingEnvelope e;
    e.message_id = from + "-x-" + std::to_string(++next_peer_id);
    e.session_id = std::move(session_id);
    e.from_device_id = from;
    e.to_device_id = id;
    e.body = std::move(body);
    auto sender = hub.client(from);
    ASSERT_TRUE(sender->send(std::move(e)).ok());
    poll();
  }
  std::vector<std::string> sent_types() const { return hub.types_from(id); }
  std::deque<TransportEvent>& events(int side) { return link->side[side].events; }

  // Host path (transport end 0).
  void host_prompted(std::optional<std::string> sid = "s-1") {
    node->start_host(obs, sample_capabilities());
    poll();
    from_peer(SignalingBody::ConnectRequest{sample_capabilities()}, std::move(sid));
  }
  void host_exchanging() {
    host_prompted();
    node->attach_transport(std::make_unique<testing::FakeTransport>(link, 0));
    node->accept_consent(obs, "sec");
  }
  void host_connected() {
    host_exchanging();
    from_peer(SignalingBody::Offer{"v=0 offer"});
    events(0).push_back(TransportEvent::ChannelsReady{});
    poll();
  }
  // Controller path (transport end 1).
  void ctl_offering() {
    node->start_controller(obs, sample_capabilities());
    poll();
    node->attach_transport(std::make_unique<testing::FakeTransport>(link, 1));
    node->connect(obs, peer_id);
    from_peer(SignalingBody::Accept{"sec"}, node->session_id());
  }
  void ctl_connected() {
    ctl_offering();
    from_peer(SignalingBody::Answer{"v=0 answer"}, node->session_id());
    events(1).push_back(TransportEvent::ChannelsReady{});
    poll();
  }
};

// A register that fails (the service cannot be reached) leaves the machine Registering and goes
// again, the same envelope, every 2 s until the service takes it; the machine is then Online.
TEST(SessionNodeFailures, AFailedRegisterGoesAgainUntilTheServiceTakesIt) {
  OneNode n("hst", "ctl");
  n.hub.fail_sends("hst", "link down");
  n.node->start_host(n.obs, sample_capabilities());
  n.poll();
  n.poll();
  EXPECT_EQ(n.node->host_state().kind, HostStateKind::Registering);
  EXPECT_EQ(n.obs.count("signaling failure signaling: link down"), 1);
  n.clock->set(1999);
  n.poll();
  n.poll();
  EXPECT_EQ(n.obs.count("signaling failure signaling: link down"), 1) << "not before the retry interval";
  n.clock->set(2000);
  n.poll();  // sends again; the answer comes with the next poll
  n.poll();
  EXPECT_EQ(n.obs.count("signaling failure signaling: link down"), 2);
  EXPECT_EQ(n.node->host_state().kind, HostStateKind::Registering);

  n.hub.fail_sends("hst", std::nullopt);
  n.clock->set(4000);
  n.poll();
  n.poll();
  EXPECT_EQ(n.node->host_state().kind, HostStateKind::Online);
  EXPECT_EQ(n.sent_types(), (std::vector<std::string>{"register"})) << "one register reached the service";
  EXPECT_TRUE(n.hub.sent().front().message_id.ends_with("-1")) << "the first envelope, id and all";
  n.clock->set(60000);
  n.poll();
  const auto types = n.sent_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "register"), 1) << "no retry once Online";
}

// The client's view of the service reaches the observer when it changes.
TEST(SessionNodeFailures, TheServicesReachabilityIsReportedWhenItChanges) {
  OneNode n("hst", "ctl");
  n.hub.set_status("hst", ServiceStatus{false, "cannot reach the signaling service at http://svc: refused"});
  n.poll();
  n.poll();
  n.hub.set_status("hst", ServiceStatus{});
  n.poll();
  EXPECT_EQ(n.obs.log, (std::vector<std::string>{
                           "service unreachable cannot reach the signaling service at http://svc: refused",
                           "service reachable"}));
}

TEST(SessionNodeFailures, HeartbeatsMoveOnButAreSentOnlyInLiveStates) {
  OneNode n("hst", "ctl");
  n.node->start_host(n.obs, sample_capabilities());
  n.poll();
  n.clock->set(14999);
  n.poll();
  EXPECT_EQ(n.sent_types(), (std::vector<std::string>{"register"}));
  n.clock->set(15000);
  n.poll();
  EXPECT_EQ(n.sent_types(), (std::vector<std::string>{"register", "heartbeat"}));
  n.node->stop_host(n.obs);  // Online -> Idle
  n.clock->set(30000);
  n.poll();
  EXPECT_EQ(n.sent_types().size(), 2u) << "no heartbeat from Idle";
  n.node->start_host(n.obs, sample_capabilities());
  n.poll();
  n.clock->set(44999);  // the deadline moved on to 45000 while Idle
  n.poll();
  EXPECT_EQ(n.sent_types().back(), "register");
  n.clock->set(45000);
  n.poll();
  EXPECT_EQ(n.sent_types().back(), "heartbeat");
}

TEST(SessionNodeFailures, TransportCommandsWithoutTransport) {
  OneNode n("hst", "ctl");
  EXPECT_EQ(n.node->send_control(ChannelKind::Control, protocol::ControlMessage::KeyframeRequest{}).error().message,
            "no transport");
  EXPECT_EQ(n.node->send_video(OutgoingVideoFrame{}).error().message, "no transport");
  EXPECT_EQ(n.node->transport_stats().error().message, "no transport");
  EXPECT_FALSE(n.node->channel_backlog().has_value());
  EXPECT_FALSE(n.node->poll_video().has_value());
  auto [trail, now_ns] = n.node->depth_trail();
  EXPECT_TRUE(trail.empty());
  EXPECT_EQ(now_ns, 0u);
}

TEST(SessionNodeFailures, ComposeAnswerErrorEndsTheHostSessionAtOnce) {
  OneNode n("hst", "ctl");
  n.host_exchanging();
  n.link->side[0].fail_compose = "invalid offer: a=ice-ufrag:abcd missing";
  n.from_peer(SignalingBody::Offer{"v=0 broken"});
  EXPECT_TRUE(n.obs.has("failure " + std::string(base::kRedactedSdp)));
  EXPECT_EQ(n.node->host_state(), HostState::disconnected(SessionEndCause::of(SessionEndCause::Kind::TransportError)));
  EXPECT_EQ(n.sent_types().back(), "disconnect");
  EXPECT_TRUE(n.node->timers().empty()) << "the connect timer is cancelled";
  EXPECT_FALSE(n.obs.has("ended TransportError")) << "a session that never connected ends silently";
}

TEST(SessionNodeFailures, ComposeOfferErrorWaitsForTheConnectTimer) {
  OneNode n("ctl", "hst");
  n.link->side[1].fail_compose = "no codecs";
  n.ctl_offering();
  EXPECT_TRUE(n.obs.has("failure no codecs"));
  n.clock->set(9999);
  n.poll();
  EXPECT_EQ(n.node->controller_state().kind, ControllerStateKind::Offering);
  n.clock->set(10000);
  n.poll();
  EXPECT_EQ(n.node->controller_state(), ControllerState::disconnected(SessionEndCause::of(SessionEndCause::Kind::Timeout)));
  EXPECT_TRUE(n.obs.has("ended Timeout"));
  EXPECT_EQ(n.sent_types().back(), "disconnect");
}

TEST(SessionNodeFailures, RefusedAnswerIsReportedRedactedAndGivesNoEvent) {
  OneNode n("ctl", "hst");
  n.link->side[1].fail_apply_answer = "invalid answer: o=- 4611 2 IN IP4";
  n.ctl_offering();
  n.from_peer(SignalingBody::Answer{"v=0 answer"}, n.node->session_id());
  EXPECT_TRUE(n.obs.has("failure " + std::string(base::kRedactedSdp)));
  EXPECT_EQ(n.node->controller_state().kind, ControllerStateKind::Offering);

  // Without a transport an answer is dropped without a report.
  n.node->drop_transport();
  const auto reports = n.obs.log.size();
  n.from_peer(SignalingBody::Answer{"v=0 answer"}, n.node->session_id());
  EXPECT_EQ(n.obs.log.size(), reports);
  // end_session takes only Connecting and Connected on the controller side.
  n.node->end_session(n.obs, "gone");
  EXPECT_EQ(n.node->controller_state().kind, ControllerStateKind::Offering);
}

// The video inlet goes to the transport in the slot and to each one attached later, until it is
// taken back: a transport made for a new session hands its frames on like the first.
TEST(SessionNodeFailures, VideoInletFollowsTheTransportSlot) {
  OneNode n("ctl", "hst");
  auto first = std::make_shared<testing::LinkState>();
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(first, 1));
  int handed = 0;
  n.node->set_video_inlet([&](ReceivedVideoFrame) { ++handed; });
  ASSERT_TRUE(first->side[1].video_inlet);
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(n.link, 1));
  ASSERT_TRUE(n.link->side[1].video_inlet);
  n.link->side[1].video_inlet(ReceivedVideoFrame{});
  EXPECT_EQ(handed, 1);
  n.node->set_video_inlet({});
  EXPECT_FALSE(n.link->side[1].video_inlet);
  auto later = std::make_shared<testing::LinkState>();
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(later, 1));
  EXPECT_FALSE(later->side[1].video_inlet);
}

TEST(SessionNodeFailures, TransportSlotReleasesClosesAndAborts) {
  OneNode n("ctl", "hst");
  auto first = std::make_shared<testing::LinkState>();
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(first, 1));
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(n.link, 1));
  EXPECT_TRUE(first->side[1].released);
  EXPECT_FALSE(first->side[1].closed) << "a replaced transport is released, not closed";
  n.node->drop_transport();
  EXPECT_TRUE(n.link->side[1].closed && n.link->side[1].released);
  EXPECT_FALSE(n.node->has_transport());

  OneNode c("ctl", "hst");
  c.ctl_connected();
  ASSERT_EQ(c.node->controller_state().kind, ControllerStateKind::Connected);
  c.node->abort_session(c.obs, "viewer closed");
  EXPECT_TRUE(c.link->side[1].closed);
  EXPECT_FALSE(c.node->has_transport());
  EXPECT_TRUE(c.obs.has("ended TransportError"));
  EXPECT_EQ(c.sent_types().back(), "disconnect");
}

TEST(SessionNodeFailures, FailedPeerConnectionEndsOnceAndReportsTheSecondEvent) {
  OneNode n("hst", "ctl");
  n.host_connected();
  ASSERT_EQ(n.node->host_state().kind, HostStateKind::Connected);
  n.link->fail(0);
  n.poll();
  EXPECT_TRUE(n.obs.has("ended TransportError"));
  EXPECT_EQ(n.obs.count("failure peer connection failed"), 1);
  for (const auto& line : n.obs.log) EXPECT_NE(line.rfind("illegal", 0), 0u) << line;
}

// end_session ends the host from Exchanging onwards: it tells the peer, stops the connect timer, and
// reports the end only of a session that had connected. Before Exchanging it changes nothing.
TEST(SessionNodeFailures, EndSessionEndsTheHostFromExchangingOnwards) {
  struct Case {
    const char* name;
    void (OneNode::*reach)();
    HostStateKind before;
    bool reported;
  };
  const Case cases[] = {
      {"exchanging", &OneNode::host_exchanging, HostStateKind::Exchanging, false},
      {"connected", &OneNode::host_connected, HostStateKind::Connected, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneNode n("hst", "ctl");
    (n.*c.reach)();
    ASSERT_EQ(n.node->host_state().kind, c.before);
    const auto sent = n.sent_types().size();
    n.node->end_session(n.obs, "gone");
    EXPECT_EQ(n.node->host_state(), HostState::disconnected(SessionEndCause::of(SessionEndCause::Kind::TransportError)));
    ASSERT_EQ(n.sent_types().size(), sent + 1);
    EXPECT_EQ(n.sent_types().back(), "disconnect");
    EXPECT_TRUE(n.node->timers().empty()) << "the connect timer is cancelled";
    EXPECT_EQ(n.obs.has("ended TransportError"), c.reported);
  }
  OneNode prompted("hst", "ctl");
  prompted.host_prompted();
  const HostState before = prompted.node->host_state();
  prompted.node->end_session(prompted.obs, "gone");
  EXPECT_EQ(prompted.node->host_state(), before);
}

// A transport error whose text holds SDP material reaches the observer redacted, and the session ends.
TEST(SessionNodeFailures, TransportErrorTextIsRedacted) {
  OneNode n("hst", "ctl");
  n.host_connected();
  const std::string secret = "a=ice-pwd:s3cr3tpassw0rd";
  n.events(0).push_back(TransportEvent::Error{"setRemoteDescription failed: " + secret});
  n.poll();
  EXPECT_TRUE(n.obs.has("failure " + std::string(base::kRedactedSdp)));
  for (const auto& line : n.obs.log) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  EXPECT_TRUE(n.obs.has("ended TransportError"));
  n.events(0).push_back(TransportEvent::Error{"plain text"});
  n.poll();
  EXPECT_TRUE(n.obs.has("failure plain text")) << "text without SDP material stays as it is";
}

TEST(SessionNodeFailures, MessagesReachTheObserverAfterTheirHooks) {
  OneNode n("hst", "ctl");
  n.host_exchanging();
  n.from_peer(SignalingBody::Offer{"v=0 offer"});
  ASSERT_EQ(n.node->host_state().kind, HostStateKind::Connecting);
  n.obs.log.clear();
  n.events(0).push_back(TransportEvent::Message{ChannelKind::Control, protocol::ControlMessage::Hello{}});
  n.events(0).push_back(TransportEvent::Message{ChannelKind::InputFast, protocol::ControlMessage::KeyframeRequest{}});
  n.events(0).push_back(TransportEvent::Message{
      ChannelKind::Cursor, protocol::ControlMessage::Goodbye{protocol::ControlDisconnectReason::TransportError}});
  n.poll();
  EXPECT_EQ(n.obs.log, (std::vector<std::string>{"message control Hello", "keyframe_request",
                                                  "message input-fast KeyframeRequest", "goodbye transport_error",
                                                  "message cursor Goodbye"}));
  EXPECT_TRUE(n.link->side[0].sent.empty()) << "a Hello before Connected gets no CapabilitiesUpdate";
}

// Each peer's channels report open one by one, so the controller's Hello (sent once all of its own
// are open) can come before the host's last channel reports open. The host answers it once it is
// Connected, once: left unanswered, the controller never learnt the host's monitors and its window
// waited for them all session. A Hello of a session that never connected is not answered in the next.
TEST(SessionNodeFailures, AHelloBeforeTheHostsChannelsAreReadyIsAnsweredOnceConnected) {
  auto answers = [](const OneNode& n) {
    return std::count_if(n.link->side[0].sent.begin(), n.link->side[0].sent.end(), [](const auto& sent) {
      return sent.first == ChannelKind::Control && sent.second.template get_if<protocol::ControlMessage::CapabilitiesUpdate>();
    });
  };
  OneNode n("hst", "ctl");
  n.host_exchanging();
  n.from_peer(SignalingBody::Offer{"v=0 offer"});
  ASSERT_EQ(n.node->host_state().kind, HostStateKind::Connecting);
  n.events(0).push_back(TransportEvent::Message{ChannelKind::Control, protocol::ControlMessage::Hello{}});
  n.poll();
  EXPECT_EQ(answers(n), 0);
  n.events(0).push_back(TransportEvent::ChannelsReady{});
  n.poll();
  ASSERT_EQ(n.node->host_state().kind, HostStateKind::Connected);
  EXPECT_EQ(answers(n), 1);
  n.events(0).push_back(TransportEvent::Message{ChannelKind::Control, protocol::ControlMessage::Hello{}});
  n.poll();
  EXPECT_EQ(answers(n), 2) << "a Hello while Connected is answered at once";

  OneNode again("hst", "ctl");
  again.host_exchanging();
  again.from_peer(SignalingBody::Offer{"v=0 offer"});
  again.events(0).push_back(TransportEvent::Message{ChannelKind::Control, protocol::ControlMessage::Hello{}});
  again.poll();
  again.node->attach_transport(std::make_unique<testing::FakeTransport>(again.link, 0));  // a new session's
  again.events(0).push_back(TransportEvent::ChannelsReady{});
  again.poll();
  EXPECT_EQ(answers(again), 0);
}

TEST(SessionNodeFailures, IntakeIgnoresWhatHasNoSession) {
  OneNode n("hst", "ctl");
  n.node->start_host(n.obs, sample_capabilities());
  n.poll();
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(n.link, 0));
  n.obs.log.clear();
  n.events(0).push_back(TransportEvent::LocalCandidate{"candidate:early", "0", 0});
  n.events(0).push_back(TransportEvent::ChannelsReady{});
  n.events(0).push_back(TransportEvent::StateChanged{TransportState::Closed});
  n.poll();
  EXPECT_TRUE(n.obs.log.empty());
  EXPECT_EQ(n.sent_types(), (std::vector<std::string>{"register"})) << "a candidate outside a session is dropped";

  // A request without a session id is prompted with an empty one; service bodies are not acted on.
  n.from_peer(SignalingBody::Heartbeat{}, std::nullopt);
  n.from_peer(SignalingBody::ConnectRequest{sample_capabilities(23)}, std::nullopt);
  EXPECT_EQ(n.obs.log, (std::vector<std::string>{"consent ctl  ai", "state host ConsentPrompted"}));
}

// Only the session's peer, naming the session, can move a session: a third device on the service (or
// the peer naming another session) is ignored, and an answer from it never reaches the transport.
TEST(SessionNodeFailures, EnvelopesFromOutsideTheSessionAreDropped) {
  using B = SignalingBody;
  struct Row {
    bool host_side;  // host Exchanging with "ctl" in "s-1", else controller Offering with "hst"
    std::string from;
    bool right_session;
    B body;
  };
  const Row rows[] = {
      {true, "eve", true, B::Offer{"v=0 evil"}},
      {true, "eve", true, B::Cancel{}},
      {true, "eve", true, B::Disconnect{}},
      {true, "eve", true, B::IceCandidate{"candidate:evil", "0", 0}},
      {true, "ctl", false, B::Offer{"v=0 other session"}},
      {false, "eve", true, B::Accept{"evil"}},
      {false, "eve", true, B::Reject{protocol::SignalingRejectReason::Busy}},
      {false, "eve", true, B::Answer{"v=0 evil"}},
      {false, "eve", true, B::Disconnect{}},
      {false, "hst", false, B::Answer{"v=0 other session"}},
      {false, "hst", false, B::IceCandidate{"candidate:other", "0", 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from + " " + protocol::to_string(row.body.kind()) + (row.right_session ? "" : " (other session)"));
    OneNode n(row.host_side ? "hst" : "ctl", row.host_side ? "ctl" : "hst");
    if (row.host_side) {
      n.host_exchanging();
    } else {
      n.ctl_offering();
    }
    const std::string before = n.node->session_id().value_or("?") + " " +
                               std::string(n.node->host_state().name()) + "/" +
                               std::string(n.node->controller_state().name());
    const auto reports = n.obs.log.size();
    const auto sends = n.hub.sent().size();
    n.from_device(row.from, row.body, row.right_session ? n.node->session_id() : std::optional<std::string>("s-9"));
    EXPECT_EQ(n.node->session_id().value_or("?") + " " + std::string(n.node->host_state().name()) + "/" +
                  std::string(n.node->controller_state().name()),
              before);
    // An envelope routed to the idle host machine of the controller's node is refused there.
    for (auto i = reports; i < n.obs.log.size(); ++i) EXPECT_EQ(n.obs.log[i].rfind("illegal host Idle", 0), 0u) << n.obs.log[i];
    EXPECT_EQ(n.hub.sent().size(), sends + 1) << "only the stranger's own envelope";
    EXPECT_FALSE(n.link->answer_applied);
    EXPECT_TRUE(n.link->side[0].remote_candidates.empty() && n.link->side[1].remote_candidates.empty());
  }
}

// ---- the direct link of a connected session ----

// connect_side(): the node's host side (transport end 0) or controller side (end 1) reaches Connected.
int connect_side(OneNode& n, bool host_side) {
  if (host_side) {
    n.host_connected();
  } else {
    n.ctl_connected();
  }
  return host_side ? 0 : 1;
}

std::string ended_state(const OneNode& n, bool host_side) {
  return host_side ? std::string(n.node->host_state().name()) : std::string(n.node->controller_state().name());
}

// A link that the transport reports disconnected is shown as interrupted; one that does not come back
// within the lost-link time (20 s from the other machine's last word, as the report dates it; from
// the report when it cannot) ends the session as lost, saying which end stopped answering, and one
// that comes back in time leaves the session as it was.
TEST(SessionNodeLink, AnInterruptedLinkEndsTheSessionUnlessItComesBack) {
  struct Row {
    const char* name;
    bool host_side;
    std::optional<std::uint64_t> silent_ms;      // how long the report says the link had been quiet
    std::optional<std::uint64_t> back_after_ms;  // the link carries traffic again this long after the report
    std::uint64_t ends_after_ms = 0;             // else the session ends this long after the report
  };
  const Row rows[] = {
      {"host, peer gone, quiet 3 s when reported", true, 3000, std::nullopt, 17000},
      {"controller, peer gone, quiet 3 s when reported", false, 3000, std::nullopt, 17000},
      {"host, peer gone, the report does not say since when", true, std::nullopt, std::nullopt, 20000},
      {"controller, quiet longer than the bound when reported", false, 25000, std::nullopt, 0},
      {"host, back in time", true, 3000, 16999},
      {"controller, back in time", false, std::nullopt, 19999},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OneNode n("me", "peer");
    const int end = connect_side(n, row.host_side);
    const std::uint64_t t0 = 100000;
    n.clock->set(t0);
    n.obs.log.clear();
    std::optional<base::Duration> silent;
    if (row.silent_ms) silent = std::chrono::milliseconds(*row.silent_ms);
    n.events(end).push_back(TransportEvent::StateChanged{TransportState::Disconnected, silent});
    n.poll();
    std::vector<std::string> told{"link interrupted"};
    if (row.silent_ms) told.push_back("silent for " + std::to_string(*row.silent_ms) + " ms");
    EXPECT_EQ(n.obs.log, told);
    n.events(end).push_back(TransportEvent::StateChanged{TransportState::Disconnected, silent});  // said twice
    n.poll();
    EXPECT_EQ(n.obs.count("link interrupted"), 1);
    if (row.back_after_ms) {
      n.clock->set(t0 + *row.back_after_ms);
      n.events(end).push_back(TransportEvent::StateChanged{TransportState::Connected});
      n.poll();
      n.clock->set(t0 + 60000);
      n.poll();
      EXPECT_EQ(ended_state(n, row.host_side), "Connected");
      EXPECT_TRUE(n.obs.has("link restored"));
      EXPECT_FALSE(n.obs.has("ended TransportError"));
      continue;
    }
    if (row.ends_after_ms > 0) {
      n.clock->set(t0 + row.ends_after_ms - 1);
      n.poll();
      EXPECT_EQ(ended_state(n, row.host_side), "Connected") << "the bound is not reached yet";
    }
    n.clock->set(t0 + row.ends_after_ms);
    n.poll();
    EXPECT_EQ(ended_state(n, row.host_side), "Disconnected");
    EXPECT_TRUE(n.obs.has("ended TransportError"));
    EXPECT_TRUE(n.obs.has("detail the other machine stopped answering on the direct connection"));
    EXPECT_EQ(n.sent_types().back(), "disconnect") << "the peer learns it through the service, if it is there";
    EXPECT_FALSE(n.obs.has("link restored"));
  }
}

// The lost-link time belongs to the session it was started for: a session that ended another way and a
// new one that connected since are not ended by it, and a link that drops before the session is
// connected is left to the connect timers.
TEST(SessionNodeLink, TheLostLinkTimeEndsOnlyItsOwnSession) {
  OneNode n("hst", "ctl");
  n.host_connected();
  n.clock->set(1000);
  n.events(0).push_back(TransportEvent::StateChanged{TransportState::Disconnected});
  n.poll();
  n.from_peer(SignalingBody::Disconnect{protocol::ControlDisconnectReason::User});
  ASSERT_EQ(n.node->host_state().kind, HostStateKind::Disconnected);
  EXPECT_TRUE(n.node->timers().empty());

  // The next session, on a new link.
  n.link = std::make_shared<testing::LinkState>();
  n.node->start_host(n.obs, sample_capabilities());
  n.poll();
  n.from_peer(SignalingBody::ConnectRequest{sample_capabilities()}, "s-2");
  n.node->attach_transport(std::make_unique<testing::FakeTransport>(n.link, 0));
  n.node->accept_consent(n.obs, "sec");
  n.events(0).push_back(TransportEvent::StateChanged{TransportState::Disconnected});  // still Exchanging
  n.from_peer(SignalingBody::Offer{"v=0 offer"}, "s-2");
  n.events(0).push_back(TransportEvent::ChannelsReady{});
  n.poll();
  ASSERT_EQ(n.node->host_state().kind, HostStateKind::Connected);
  n.clock->set(60000);
  n.poll();
  EXPECT_EQ(n.node->host_state().kind, HostStateKind::Connected);
  EXPECT_EQ(n.obs.count("link interrupted"), 1);
}

// A goodbye on the direct link ends the connected session at once, with the reason the peer gave,
// whether or not the signaling service passes on the disconnect that the peer sent as well.
TEST(SessionNodeLink, AGoodbyeEndsTheConnectedSessionAtOnce) {
  using R = protocol::ControlDisconnectReason;
  struct Row {
    bool host_side;
    R reason;
    std::string ended;
    std::string detail;  // "" for none
  };
  const Row rows[] = {
      {true, R::User, "ended Peer", ""},
      {false, R::User, "ended Peer", ""},
      {true, R::TransportError, "ended TransportError", "detail the other machine lost the direct connection"},
      {false, R::TransportError, "ended TransportError", "detail the other machine lost the direct connection"},
      {true, R::Timeout, "ended Peer", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host_side ? "host" : "controller") + " " + protocol::to_string(row.reason));
    OneNode n("me", "peer");
    const int end = connect_side(n, row.host_side);
    const std::size_t sends = n.hub.sent().size();
    n.obs.log.clear();
    n.events(end).push_back(TransportEvent::Message{ChannelKind::Control, protocol::ControlMessage::Goodbye{row.reason}});
    n.poll();
    EXPECT_EQ(ended_state(n, row.host_side), "Disconnected");
    ASSERT_GE(n.obs.log.size(), 3u);
    EXPECT_EQ(n.obs.log[0], "goodbye " + protocol::to_string(row.reason)) << "held input is released first";
    EXPECT_EQ(n.obs.count(row.ended), 1);
    EXPECT_EQ(row.detail.empty() ? 0 : n.obs.count(row.detail), row.detail.empty() ? 0 : 1);
    EXPECT_EQ(n.hub.sent().size(), sends) << "the peer that said goodbye is not told again";
    // The disconnect the peer sent through the service comes late and finds the session ended.
    n.from_peer(SignalingBody::Disconnect{row.reason}, row.host_side ? "s-1" : n.hub.sent().back().session_id);
    for (const auto& line : n.obs.log) EXPECT_NE(line.rfind("illegal", 0), 0u) << line;
    EXPECT_EQ(n.obs.count(row.ended), 1);
  }
}

}  // namespace
}  // namespace node
