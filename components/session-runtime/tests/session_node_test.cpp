#include "session_runtime/session_node.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/redact.hpp"
#include "session_fakes.hpp"
#include "session_test_support.hpp"

namespace node {
namespace {

using testing::LinkState;
using testing::RecordingObserver;
using testing::sample_capabilities;
using testing::SignalingHub;

struct Peer {
  std::string id;
  RecordingObserver obs;
  std::unique_ptr<SessionNode> node;
  std::string state() const {
    return std::string(node->host_state().name()) + "/" + std::string(node->controller_state().name());
  }
};

// World: nodes over one in-memory signaling service and one fake link, on a virtual clock.
// "hst" shares its screen, "ctl" controls it. The nodes' ids carry the run tag "run1" unless the world
// asks for the random tags of real runs.
enum class RunTags { Fixed, Random };

struct World {
  std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>(0);
  SignalingHub hub;
  std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
  Peer host{"hst", {}, nullptr};
  Peer ctl{"ctl", {}, nullptr};
  std::unique_ptr<testing::FakeTransport> host_end;

  explicit World(RunTags tags = RunTags::Fixed) : tags_(tags) {
    for (Peer* p : {&host, &ctl}) restart(*p);
  }
  // restart(): the peer's node is released and a new one (a new run) takes its place.
  void restart(Peer& p) {
    p.node.reset();
    std::optional<std::string> tag;
    if (tags_ == RunTags::Fixed) tag = "run1";
    p.node = std::make_unique<SessionNode>(p.id, SessionTimings{}, clock, hub.client(p.id), tag);
  }
  // Runs both nodes' intake until every message in flight has been handled.
  void pump() {
    for (int round = 0; round < 8; ++round) {
      for (Peer* p : {&host, &ctl}) {
        p->node->poll_timers(p->obs);
        p->node->pump_transport(p->obs);
      }
    }
  }
  void advance(std::uint64_t ms) {
    clock->advance(ms);
    pump();
  }
  void online() {
    host.node->start_host(host.obs, sample_capabilities());
    ctl.node->start_controller(ctl.obs, sample_capabilities());
    pump();
  }
  // The controller builds its transport and asks; the host shows its prompt.
  void requested() {
    online();
    auto [h, c] = testing::make_transport_pair(link);
    host_end = std::move(h);
    ctl.node->attach_transport(std::move(c));
    ctl.node->connect(ctl.obs, "hst");
    pump();
  }
  void accepted() {
    requested();
    host.node->attach_transport(std::move(host_end));
    host.node->accept_consent(host.obs, "sec");
    pump();
  }
  std::string session() const { return "ctl-ctrl-run1-2"; }

 private:
  RunTags tags_;
};

TEST(SessionNode, RequestReachesConnectedOnBothSides) {
  World w;
  w.accepted();
  EXPECT_EQ(w.host.state(), "Connected/Idle");
  EXPECT_EQ(w.ctl.state(), "Idle/Connected");
  EXPECT_EQ(w.ctl.node->session_id(), w.session());
  EXPECT_EQ(w.host.node->session_id(), w.session());

  EXPECT_TRUE(w.host.obs.has("consent ctl " + w.session()));
  for (Peer* p : {&w.host, &w.ctl}) EXPECT_TRUE(p->obs.has("established " + w.session())) << p->id;
  EXPECT_TRUE(w.host.obs.has("host_media_started"));
  EXPECT_TRUE(w.ctl.obs.has("viewer_media_started"));
  // The controller greets with its capabilities; the connected host answers with its own.
  EXPECT_TRUE(w.host.obs.has("message control Hello"));
  EXPECT_TRUE(w.ctl.obs.has("message control CapabilitiesUpdate"));
  // Connecting is entered inside the offer's dispatch (the answer is composed there) and reported once.
  EXPECT_EQ(w.host.obs.count("state host Connecting"), 1);
  EXPECT_EQ(w.host.obs.log.back().rfind("message", 0), 0u);
  EXPECT_TRUE(w.host.node->timers().empty());
  EXPECT_TRUE(w.ctl.node->timers().empty());

  EXPECT_EQ(w.hub.types_from("ctl"),
            (std::vector<std::string>{"register", "connect_request", "offer", "ice_candidate"}));
  EXPECT_EQ(w.hub.types_from("hst"), (std::vector<std::string>{"register", "accept", "answer", "ice_candidate"}));
  // The node's own candidate envelopes are numbered apart from the machines' ids.
  for (const auto& e : w.hub.sent()) {
    if (e.body.kind() != protocol::SignalingBodyKind::IceCandidate) continue;
    EXPECT_EQ(e.message_id, e.from_device_id + "-rt-run1-1");
    EXPECT_EQ(e.session_id, w.session());
    EXPECT_EQ(e.to_device_id, e.from_device_id == "ctl" ? "hst" : "ctl");
  }
}

// Every way a session ends: the cause each side reports (or that it reports none) and the envelope
// that tells the other side.
TEST(SessionNode, EverySessionEndReportsItsCause) {
  enum class Stage { Requested, Accepted };
  struct Row {
    std::string name;
    Stage stage;
    std::function<void(World&)> act;
    std::string ctl_state, ctl_end;    // controller state and its one "ended" line
    std::string host_state, host_end;  // host state and its "ended" line, "" for none
    std::string envelope;              // the type of the last envelope of the side that ended it
  };
  const Row rows[] = {
      {"reject", Stage::Requested, [](World& w) { w.host.node->reject_consent(w.host.obs); w.pump(); },
       "Idle/Disconnected", "ended Rejected(Declined)", "Online/Idle", "", "reject"},
      {"consent timeout", Stage::Requested, [](World& w) { w.advance(30000); },
       "Idle/Disconnected", "ended Rejected(Timeout)", "Online/Idle", "", "reject"},
      {"connect timeout", Stage::Accepted, [](World& w) { w.advance(10000); },
       "Idle/Disconnected", "ended Timeout", "Disconnected/Idle", "", "disconnect"},
      {"cancel", Stage::Requested, [](World& w) { w.ctl.node->cancel_connect(w.ctl.obs); w.pump(); },
       "Idle/Disconnected", "ended Canceled", "Online/Idle", "", "cancel"},
      {"controller disconnects", Stage::Accepted,
       [](World& w) { w.ctl.node->controller_disconnect(w.ctl.obs); w.pump(); },
       "Idle/Disconnected", "ended User", "Disconnected/Idle", "ended Peer", "disconnect"},
      {"host stops", Stage::Accepted, [](World& w) { w.host.node->stop_host(w.host.obs); w.pump(); },
       "Idle/Disconnected", "ended Peer", "Disconnected/Idle", "ended User", "disconnect"},
      // The side whose link failed tells the other, which keeps that reason: it did not end by choice.
      {"transport failure", Stage::Accepted, [](World& w) { w.link->fail(1); w.pump(); },
       "Idle/Disconnected", "ended TransportError", "Disconnected/Idle", "ended TransportError", "disconnect"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    if (row.stage == Stage::Requested) {
      w.requested();
    } else {
      w.hub.drop_candidates = row.name == "connect timeout";
      w.accepted();
      ASSERT_EQ(w.ctl.state(), row.name == "connect timeout" ? "Idle/Connecting" : "Idle/Connected");
    }
    row.act(w);
    EXPECT_EQ(w.ctl.state(), row.ctl_state);
    EXPECT_EQ(w.host.state(), row.host_state);
    EXPECT_EQ(w.ctl.obs.count(row.ctl_end), 1);
    int host_ends = 0;
    for (const auto& line : w.host.obs.log) host_ends += line.rfind("ended ", 0) == 0;
    EXPECT_EQ(host_ends, row.host_end.empty() ? 0 : 1);
    if (!row.host_end.empty()) {
      EXPECT_TRUE(w.host.obs.has(row.host_end));
    }
    for (Peer* p : {&w.host, &w.ctl}) {
      for (const auto& line : p->obs.log) EXPECT_NE(line.rfind("illegal", 0), 0u) << p->id << ": " << line;
    }
    // Heartbeats fall due while a row waits out a timer; the last other envelope is the one that ended it.
    auto last = w.hub.sent().rbegin();
    while (last->body.kind() == protocol::SignalingBodyKind::Heartbeat) ++last;
    EXPECT_EQ(protocol::to_string(last->body.kind()), row.envelope) << last->from_device_id;
  }
}

// A peer that restarts between two sessions starts a new run of ids: the peer that kept running has
// the old run's ids in its history and must not drop the new run's envelopes as repeats.
TEST(SessionNode, ARestartedPeerIsHeardInTheNextSession) {
  for (const bool restart_host : {true, false}) {
    SCOPED_TRACE(restart_host ? "host restarts" : "controller restarts");
    World w(RunTags::Random);
    w.accepted();
    ASSERT_EQ(w.ctl.state(), "Idle/Connected");
    const std::vector<protocol::SignalingEnvelope> first_run = w.hub.sent();
    w.ctl.node->controller_disconnect(w.ctl.obs);
    w.pump();
    ASSERT_EQ(w.host.state(), "Disconnected/Idle");
    for (Peer* p : {&w.host, &w.ctl}) p->node->drop_transport();

    w.restart(restart_host ? w.host : w.ctl);
    w.link = std::make_shared<LinkState>();
    w.accepted();
    EXPECT_EQ(w.host.state(), "Connected/Idle");
    EXPECT_EQ(w.ctl.state(), "Idle/Connected");
    // The restarted peer's ids are new, and the two runs of the same device differ in their tag.
    const std::string restarted = restart_host ? "hst" : "ctl";
    std::set<std::string> old_ids;
    for (const auto& e : first_run) old_ids.insert(e.message_id);
    for (std::size_t i = first_run.size(); i < w.hub.sent().size(); ++i) {
      const auto& e = w.hub.sent()[i];
      if (e.from_device_id == restarted) {
        EXPECT_FALSE(old_ids.contains(e.message_id)) << e.message_id;
      }
    }
  }
}

// The controller waits for as long as the host's user may answer: an acceptance late in the
// prompt's window still gets the session.
TEST(SessionNode, AnAcceptanceLateInThePromptsWindowStillConnects) {
  World w;
  w.requested();
  w.advance(29000);
  ASSERT_EQ(w.host.state(), "ConsentPrompted/Idle");
  ASSERT_EQ(w.ctl.state(), "Idle/Requesting");
  w.host.node->attach_transport(std::move(w.host_end));
  w.host.node->accept_consent(w.host.obs, "sec");
  w.pump();
  EXPECT_EQ(w.host.state(), "Connected/Idle");
  EXPECT_EQ(w.ctl.state(), "Idle/Connected");
}

// A request that comes just after the host stopped sharing (or before it shares) is refused at once,
// so that the controller does not wait for an answer that would never come.
TEST(SessionNode, AHostThatDoesNotShareRefusesARequestAtOnce) {
  for (const bool ever_shared : {true, false}) {
    SCOPED_TRACE(ever_shared ? "stopped sharing" : "never shared");
    World w;
    if (ever_shared) {
      w.online();
      w.host.node->stop_host(w.host.obs);
    } else {
      w.ctl.node->start_controller(w.ctl.obs, sample_capabilities());
    }
    w.pump();
    ASSERT_EQ(w.host.state(), "Idle/Idle");
    auto [h, c] = testing::make_transport_pair(w.link);
    w.ctl.node->attach_transport(std::move(c));
    w.ctl.node->connect(w.ctl.obs, "hst");
    w.pump();
    EXPECT_EQ(w.ctl.state(), "Idle/Disconnected");
    EXPECT_EQ(w.ctl.obs.count("ended Rejected(Unavailable)"), 1);
    EXPECT_EQ(w.host.state(), "Idle/Idle");
    EXPECT_FALSE(w.host.obs.has("consent ctl " + w.session()));
    EXPECT_TRUE(w.ctl.node->timers().empty());
  }
}

// A request that no machine answers (a code that nobody serves, or a host whose answer got lost)
// ends after the host's window and a margin, and is withdrawn, so that a host that is still
// prompting closes its prompt.
TEST(SessionNode, AControllerThatGivesUpWithdrawsItsRequest) {
  World w;
  w.online();
  auto [h, c] = testing::make_transport_pair(w.link);
  w.ctl.node->attach_transport(std::move(c));
  w.ctl.node->connect(w.ctl.obs, "nobody");
  w.pump();
  w.advance(34999);
  ASSERT_EQ(w.ctl.state(), "Idle/Requesting");
  w.advance(1);
  EXPECT_EQ(w.ctl.state(), "Idle/Disconnected");
  EXPECT_EQ(w.ctl.obs.count("ended Timeout"), 1);
  const auto& last = w.hub.sent().back();
  EXPECT_EQ(protocol::to_string(last.body.kind()), "cancel");
  EXPECT_EQ(last.to_device_id, "nobody");
}

}  // namespace
}  // namespace node
