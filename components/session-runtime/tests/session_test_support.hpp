// Test helpers: short texts for actions and states, so that tables can list what a step must do.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_runtime/session_action.hpp"
#include "session_runtime/session_state.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node::testing {

// "send reject{busy} to ctrl in s-1", "arm HostConsent at 31000", "ended Rejected(Busy)", ...
std::string describe(const SessionAction& action);
std::vector<std::string> describe(const std::vector<SessionAction>& actions);
// "reject{busy}", "offer{sdp}", "heartbeat"
std::string describe_body(const protocol::SignalingBody& body);

// "Online", "Exchanging{s-1,ctrl,secret}", "Disconnected(Timeout)"
template <class Kind>
std::string describe(const MachineState<Kind>& state) {
  std::string text(state.name());
  if (state.kind == Kind::Disconnected) return text + "(" + to_string(state.cause) + ")";
  if (!in_session(state.kind)) return text;
  text += "{" + state.session.session_id + "," + state.session.peer;
  if (state.session.session_secret) text += "," + *state.session.session_secret;
  return text + "}";
}

// expect_step(): one row of a transition table. `machine` is already in the row's state; the step
// must be legal and leave the described state and actions.
template <class Machine, class Event>
void expect_step(Machine machine, Event event, std::uint64_t now_ms, const std::string& next,
                 const std::vector<std::string>& actions) {
  SCOPED_TRACE(std::string(machine.state().name()) + " + " + std::string(event_name(event)));
  StepResult r = machine.step(std::move(event), now_ms);
  ASSERT_TRUE(r.ok()) << r.illegal->state << "/" << r.illegal->event;
  EXPECT_EQ(describe(machine.state()), next);
  EXPECT_EQ(describe(r.actions), actions);
}

// expect_refused(): the step must be an IllegalTransition naming the state and the event, with no
// action and no change of state or counter.
template <class Machine, class Event>
void expect_refused(Machine machine, Event event, std::uint64_t now_ms) {
  const auto before = machine.state();
  const std::string event_text(event_name(event));
  SCOPED_TRACE(std::string(before.name()) + " + " + event_text);
  const std::uint64_t counter = machine.core().counter;
  StepResult r = machine.step(std::move(event), now_ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.illegal, (IllegalTransition{std::string(before.name()), event_text}));
  EXPECT_TRUE(r.actions.empty());
  EXPECT_EQ(machine.state(), before);
  EXPECT_EQ(machine.core().counter, counter);
}

inline protocol::Capabilities sample_capabilities(std::uint32_t features = 7) {
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  caps.features.bits = features;
  return caps;
}

}  // namespace node::testing
