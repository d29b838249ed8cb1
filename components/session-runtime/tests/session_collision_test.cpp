// Two machines that try to control each other at the same moment: the tie-break leaves exactly one
// request standing, whichever way the requests cross.
#include <gtest/gtest.h>

#include "session_runtime/session_node.hpp"
#include "session_fakes.hpp"
#include "session_test_support.hpp"

namespace node {
namespace {

using testing::RecordingObserver;
using testing::sample_capabilities;

struct Dual {
  std::string id;
  RecordingObserver obs;
  std::unique_ptr<SessionNode> node;
};

struct DualWorld {
  std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>(0);
  testing::SignalingHub hub;
  Dual a{"aaa", {}, nullptr};  // sorts lower: keeps its request
  Dual b{"bbb", {}, nullptr};

  DualWorld() {
    for (Dual* d : {&a, &b}) {
      d->node = std::make_unique<SessionNode>(d->id, SessionTimings{}, clock, hub.client(d->id));
      d->node->start_host(d->obs, sample_capabilities());
      d->node->start_controller(d->obs, sample_capabilities());
    }
    pump();
  }
  void pump() {
    for (int round = 0; round < 6; ++round) {
      for (Dual* d : {&a, &b}) {
        d->node->poll_timers(d->obs);
        d->node->pump_transport(d->obs);
      }
    }
  }
};

TEST(SessionCollision, ExactlyOneRequestStands) {
  struct Row {
    std::string name;
    std::function<void(DualWorld&)> cross;
  };
  const Row rows[] = {
      // Both requests are on the way before either side has seen the other's.
      {"simultaneous", [](DualWorld& w) {
         w.a.node->connect(w.a.obs, "bbb");
         w.b.node->connect(w.b.obs, "aaa");
         w.pump();
       }},
      // aaa is already prompted by bbb's request when it connects: connect() itself detects it.
      {"lower id connects second", [](DualWorld& w) {
         w.b.node->connect(w.b.obs, "aaa");
         w.pump();
         w.a.node->connect(w.a.obs, "bbb");
         w.pump();
       }},
      // bbb is already prompted by aaa's request when it connects: bbb withdraws at once.
      {"higher id connects second", [](DualWorld& w) {
         w.a.node->connect(w.a.obs, "bbb");
         w.pump();
         w.b.node->connect(w.b.obs, "aaa");
         w.pump();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DualWorld w;
    row.cross(w);
    EXPECT_EQ(w.a.node->controller_state().kind, ControllerStateKind::Requesting);
    EXPECT_EQ(w.b.node->controller_state().kind, ControllerStateKind::Disconnected);
    EXPECT_EQ(w.b.node->controller_state().cause, SessionEndCause::of(SessionEndCause::Kind::Collision));
    EXPECT_TRUE(w.b.obs.has("ended Collision"));
    EXPECT_FALSE(w.a.obs.has("ended Collision"));
    // The surviving request meets bbb's prompt; the withdrawn one's cancel returned aaa's host to Online.
    EXPECT_EQ(w.b.node->host_state().kind, HostStateKind::ConsentPrompted);
    EXPECT_EQ(w.b.node->host_state().session.peer, "aaa");
    EXPECT_EQ(w.a.node->host_state().kind, HostStateKind::Online);
    bool cancel_sent = false;
    for (const auto& e : w.hub.sent()) {
      if (const auto* c = e.body.get_if<protocol::SignalingBody::Cancel>()) {
        EXPECT_EQ(e.from_device_id, "bbb");
        EXPECT_EQ(c->reason, protocol::SignalingCancelReason::Collision);
        cancel_sent = true;
      }
    }
    EXPECT_TRUE(cancel_sent);
  }
}

// When the crossing request finds no host to take it (the higher id's host role is not started), the
// higher id keeps its own attempt, which the other side's host does take.
TEST(SessionCollision, AttemptStaysWhenTheLocalHostDidNotTakeTheRequest) {
  auto clock = std::make_shared<ManualSessionClock>(0);
  testing::SignalingHub hub;
  Dual low{"aaa", {}, nullptr};
  Dual high{"bbb", {}, nullptr};
  for (Dual* d : {&low, &high}) d->node = std::make_unique<SessionNode>(d->id, SessionTimings{}, clock, hub.client(d->id));
  low.node->start_host(low.obs, sample_capabilities());
  low.node->start_controller(low.obs, sample_capabilities());
  high.node->start_controller(high.obs, sample_capabilities());  // no host role
  auto pump = [&] {
    for (int round = 0; round < 6; ++round) {
      for (Dual* d : {&low, &high}) {
        d->node->poll_timers(d->obs);
        d->node->pump_transport(d->obs);
      }
    }
  };
  pump();
  low.node->connect(low.obs, "bbb");
  high.node->connect(high.obs, "aaa");
  pump();
  EXPECT_EQ(high.node->controller_state().kind, ControllerStateKind::Requesting);
  EXPECT_EQ(low.node->host_state().kind, HostStateKind::ConsentPrompted);
  EXPECT_EQ(low.node->host_state().session.peer, "bbb");
  EXPECT_FALSE(high.obs.has("ended Collision"));
  // The higher id's host side, which does not share, refused the crossing request.
  EXPECT_EQ(low.obs.count("ended Rejected(Unavailable)"), 1);
}

}  // namespace
}  // namespace node
