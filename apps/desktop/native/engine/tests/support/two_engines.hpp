// TwoEngines: a host engine and a controller engine turned by the test over the fake platform, with
// helpers that bring them Online and into a session.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine_rig.hpp"

namespace engine::testing {

// Holds two engine rigs over one shared signalling hub, in-memory network and hand-moved clock,
// and gives tests the steps for bringing them together. Nothing can be sent or waited for until
// make() has built both rigs. After that online(), request() and connected() each send commands
// and turn the rigs until the expected state or event shows. The waiting helpers go through
// rigs(), so a rig added to extra takes its turns with the pair.
struct TwoEngines : ::testing::Test {
  node::testing::SignalingHub hub;
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::create();
  ManualClock clock;
  // Declared after hub, net and clock, so both rigs are destroyed before the objects they were
  // built over.
  std::unique_ptr<EngineRig> host;
  std::unique_ptr<EngineRig> ctl;
  // Plain pointers: the test owns these rigs and must keep them alive while any helper still turns
  // them.
  std::vector<EngineRig*> extra;  // more rigs a test adds

  void make(RigOptions host_options = {}, RigOptions ctl_options = {}) {
    host = std::make_unique<EngineRig>("host-1", hub, net, clock, host_options);
    ctl = std::make_unique<EngineRig>("ctl-1", hub, net, clock, ctl_options);
  }
  std::vector<EngineRig*> rigs() {
    std::vector<EngineRig*> all{host.get(), ctl.get()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  bool until(const std::function<bool()>& done) { return run_until(rigs(), clock, done); }
  bool media_until(const std::function<bool()>& done) { return run_until(rigs(), clock, done, Pace::RealTime); }
  // Checks no condition: each round turns every rig once, then moves the clock 2 ms, so turns(5)
  // advances it by 10 ms.
  void turns(int n) {
    for (int i = 0; i < n; ++i) {
      for (auto* r : rigs()) r->turn();
      clock.advance(std::chrono::milliseconds(2));
    }
  }
  void wait(std::chrono::milliseconds d) { run_for(rigs(), clock, d); }

  static bool is(EngineRig& r, node::MachineRole m, const char* state) {
    const EngineStatus s = r.status();
    return (m == node::MachineRole::Host ? s.host_state : s.controller_state) == state;
  }
  void online() {
    host->send(EngineCommand::HostStart{});
    ctl->send(EngineCommand::ControllerStart{});
    // A failed ASSERT_TRUE returns from this helper only, not from the test that called it.
    ASSERT_TRUE(until([&] {
      return is(*host, node::MachineRole::Host, "Online") && is(*ctl, node::MachineRole::Controller, "Online");
    }));
  }
  // request(): the controller asks and the host is prompted.
  void request() {
    ctl->send(EngineCommand::Connect{host->id()});
    ASSERT_TRUE(until([&] { return !host->all<EngineEvent::ConsentPrompt>().empty(); }));
  }
  void connected() {
    online();
    request();
    host->send(EngineCommand::ConsentAccept{});
    ASSERT_TRUE(until([&] {
      return is(*host, node::MachineRole::Host, "Connected") && is(*ctl, node::MachineRole::Controller, "Connected");
    }));
  }
  bool has_error(EngineRig& r, const std::string& code) {
    for (const auto& e : r.errors()) {
      if (e.code == code) return true;
    }
    return false;
  }
  bool has_info(EngineRig& r, const std::string& message) {
    for (const auto& i : r.infos()) {
      if (i == message) return true;
    }
    return false;
  }
};

}  // namespace engine::testing
