/*
 * Drives a timer queue shared by two machines with hand-picked times. arm() adds an entry,
 * cancel() drops entries by machine and kind, and fire(now) removes and returns those that are
 * due. Each test builds its own queue, so nothing carries over between them.
 */
#include "session_runtime/timer_queue.hpp"

#include <gtest/gtest.h>

namespace node {
namespace {

constexpr MachineRole kHost = MachineRole::Host;
constexpr MachineRole kCtrl = MachineRole::Controller;

TEST(TimerQueue, FiresDueTimersByDeadlineThenArmingOrder) {
  TimerQueue q;
  // The latest deadline is armed first, so plain arming order would fail: 300, 100, 200, 200 must
  // come out as 100, 200, 200 and later 300.
  q.arm(kCtrl, TimerKind::ControllerConnect, 300);
  q.arm(kHost, TimerKind::HostConsent, 100);
  q.arm(kCtrl, TimerKind::ControllerRequest, 200);
  q.arm(kHost, TimerKind::HostConnect, 200);  // equal deadline, armed later

  EXPECT_TRUE(q.fire(99).empty()) << "nothing is due before the first deadline";
  EXPECT_EQ(q.size(), 4u);

  // A deadline equal to now is due; later ones stay.
  auto due = q.fire(200);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0], (TimerEntry{100, TimerKind::HostConsent, kHost}));
  EXPECT_EQ(due[1], (TimerEntry{200, TimerKind::ControllerRequest, kCtrl}));
  EXPECT_EQ(due[2], (TimerEntry{200, TimerKind::HostConnect, kHost}));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_TRUE(q.fire(200).empty()) << "fired timers are removed";
  // A late fire reports the armed deadline, 300, not the 1000 passed in.
  EXPECT_EQ(q.fire(1000), (std::vector<TimerEntry>{{300, TimerKind::ControllerConnect, kCtrl}}));
  EXPECT_TRUE(q.empty());
}

TEST(TimerQueue, CancelRemovesOnlyThatMachineAndKind) {
  TimerQueue q;
  q.arm(kHost, TimerKind::HostConnect, 50);
  // Shares deadline 50 with the entry cancelled below, so a cancel that matched by time would
  // show.
  q.arm(kCtrl, TimerKind::ControllerConnect, 50);
  q.arm(kHost, TimerKind::HostConsent, 60);
  // A kind armed for the other machine is not touched by this machine's cancel.
  q.arm(kCtrl, TimerKind::HostConnect, 70);

  q.cancel(kHost, TimerKind::HostConnect);
  q.cancel(kHost, TimerKind::ControllerRequest);  // nothing armed: no effect
  auto due = q.fire(100);
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].kind, TimerKind::ControllerConnect);
  EXPECT_EQ(due[1].kind, TimerKind::HostConsent);
  EXPECT_EQ(due[2], (TimerEntry{70, TimerKind::HostConnect, kCtrl}));
}

TEST(TimerQueue, DoubleArmDeliversTwiceUntilCancelled) {
  TimerQueue q;
  q.arm(kCtrl, TimerKind::ControllerRequest, 10);
  q.arm(kCtrl, TimerKind::ControllerRequest, 10);
  EXPECT_EQ(q.fire(10).size(), 2u) << "arming never replaces";

  q.arm(kCtrl, TimerKind::ControllerRequest, 10);
  q.arm(kCtrl, TimerKind::ControllerRequest, 20);
  // cancel() takes no deadline, so the entries at 10 and 20 both go.
  q.cancel(kCtrl, TimerKind::ControllerRequest);
  EXPECT_TRUE(q.empty()) << "cancel removes both";
}

}  // namespace
}  // namespace node
