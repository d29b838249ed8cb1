// Two engines in one test, turn by turn: a host and a controller over the fake platform.
#include <gtest/gtest.h>

#include "engine_rig.hpp"

namespace engine::testing {
namespace {

using node::MachineRole;

struct TwoEngines : ::testing::Test {
  node::testing::SignalingHub hub;
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::create();
  ManualClock clock;
  std::unique_ptr<EngineRig> host;
  std::unique_ptr<EngineRig> ctl;

  void make(RigOptions host_options = {}, RigOptions ctl_options = {}) {
    host = std::make_unique<EngineRig>("host-1", hub, net, clock, host_options);
    ctl = std::make_unique<EngineRig>("ctl-1", hub, net, clock, ctl_options);
  }
  bool until(const std::function<bool()>& done) { return run_until({host.get(), ctl.get()}, clock, done); }
  bool media_until(const std::function<bool()>& done) {
    return run_until({host.get(), ctl.get()}, clock, done, Pace::RealTime);
  }
  void online() {
    host->send(EngineCommand::HostStart{});
    ctl->send(EngineCommand::ControllerStart{});
    ASSERT_TRUE(until([&] {
      return host->status().host_state == "Online" && ctl->status().controller_state == "Online";
    }));
  }
  void connected() {
    online();
    ctl->send(EngineCommand::Connect{"host-1"});
    ASSERT_TRUE(until([&] { return !host->all<EngineEvent::ConsentPrompt>().empty(); }));
    host->send(EngineCommand::ConsentAccept{});
    ASSERT_TRUE(until([&] {
      return host->status().host_state == "Connected" && ctl->status().controller_state == "Connected";
    }));
  }
};

TEST_F(TwoEngines, FullSessionShowsVideoCarriesInputAndEndsCleanly) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 5; }));
  const EngineStatus c = ctl->status();
  EXPECT_TRUE(c.viewer_created);
  EXPECT_NE(c.viewer_hwnd, 0u);
  ASSERT_EQ(c.peer_monitors.size(), 1u);
  EXPECT_EQ(c.peer_monitors[0].label, "64x48");

  ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{100, 200},
                                       AgentInputAction::Key{0x1E, false, protocol::ButtonState::Down},
                                       AgentInputAction::Key{0x1E, false, protocol::ButtonState::Up}}});
  ASSERT_TRUE(media_until([&] { return host->status().input.applied >= 3; }));

  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return !host->all<EngineEvent::SessionEnded>().empty(); }));
  const auto ended = ctl->all<EngineEvent::SessionEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].cause, "User");
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>()[0].cause, "Peer");
  // One second later both roles register again.
  ASSERT_TRUE(until([&] {
    return host->status().host_state == "Online" && ctl->status().controller_state == "Online";
  }));
  EXPECT_FALSE(host->loop().host_pipeline_running());
  EXPECT_FALSE(ctl->loop().controller_pipeline_running());
}

}  // namespace
}  // namespace engine::testing
