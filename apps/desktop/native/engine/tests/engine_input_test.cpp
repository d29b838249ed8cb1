// Two engines in one test: what the host's desktop receives of the controller's input when the shared
// monitor changes and when a session ends without a goodbye.
#include <gtest/gtest.h>

#include <algorithm>

#include "two_engines.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
using node::MachineRole;
using protocol::ButtonState;

// The batches the host's input backend has been given so far.
std::vector<std::vector<media::InputRecord>> batches(EngineRig& rig) {
  std::lock_guard lock(rig.media().mutex);
  return rig.media().input->batches;
}

// A second monitor to the right of the first: the virtual desktop spans both, 128 x 48 pixels.
RigOptions two_monitors() {
  RigOptions two;
  two.prepare = [](FakeMedia& m) {
    m.monitors.push_back(PlatformMonitor{"FAKE-2", 64, 0, 128, 48, false});
    m.input->desktop = media::VirtualDesktop{0, 0, 128, 48};
  };
  return two;
}

// Injected pointer positions follow the monitor being shared: once the second monitor is chosen, a
// move to the picture's top-left corner lands at that monitor's origin, whoever chose it and
// whether the choice came before the session or during it. On the first monitor it would land at 0.
TEST_F(TwoEngines, InjectedInputFollowsTheMonitorBeingShared) {
  enum class Choice { ByPeer, ByHostUser, BeforeTheSession };
  struct Row {
    const char* name;
    Choice choice;
  };
  const Row rows[] = {
      {"the controller picks the second monitor", Choice::ByPeer},
      {"the host's user picks it during the session", Choice::ByHostUser},
      {"the host's user picked it before the session", Choice::BeforeTheSession},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    make(two_monitors());
    if (r.choice == Choice::BeforeTheSession) host->send(EngineCommand::SelectMonitor{"FAKE-2"});
    connected();
    ASSERT_TRUE(media_until([&] { return host->loop().host_pipeline_running(); }));
    if (r.choice == Choice::ByPeer) {
      ASSERT_TRUE(until([&] { return ctl->status().peer_monitors.size() == 2; }));
      ctl->send(EngineCommand::SelectMonitor{"FAKE-2"});
    } else if (r.choice == Choice::ByHostUser) {
      host->send(EngineCommand::SelectMonitor{"FAKE-2"});
    }
    ASSERT_TRUE(media_until([&] { return host->status().active_monitor == "FAKE-2"; }));
    if (r.choice != Choice::BeforeTheSession) {
      ASSERT_TRUE(media_until([&] { return host->status().counters.monitor_switches == 1; }));
    }
    ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{0, 0}}});
    ASSERT_TRUE(media_until([&] { return host->status().input.applied == 1; }));
    const auto sent = batches(*host);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().size(), 1u);
    const media::InputRecord& move = sent.back()[0];
    EXPECT_EQ(move.mouse_flags, media::kMouseMove);
    EXPECT_EQ(move.x, 64) << "the second monitor starts at desktop x 64";
    EXPECT_EQ(move.y, 0);
  }
}

// The pixel a move to the picture's far corner reaches on the host.
std::pair<std::int32_t, std::int32_t> far_corner(TwoEngines& t) {
  const std::uint64_t applied = t.host->status().input.applied;
  t.ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{65535, 65535}}});
  if (!t.media_until([&] { return t.host->status().input.applied > applied; })) return {-1, -1};
  const auto sent = batches(*t.host);
  if (sent.empty() || sent.back().size() != 1) return {-1, -1};
  return {sent.back()[0].x, sent.back()[0].y};
}

// Injected input lands on the monitor whose picture the controller sees, and the status of both sides
// names that monitor, whatever made it the one captured: the primary one of a screen split after
// sharing started (the injector was made for the whole screen), the monitor kept by a switch that
// could not be made, or the controller's pick. FAKE-1 spans desktop x 0..63, FAKE-2 x 64..127.
TEST_F(TwoEngines, InjectedInputAndTheStatusFollowTheMonitorCaptured) {
  enum class Case { SplitAfterSharing, FailedSwitch, Picked };
  struct Row {
    const char* name;
    Case what;
    const char* captured;
    std::pair<std::int32_t, std::int32_t> corner;
  };
  const Row rows[] = {
      {"the screen is split after sharing started", Case::SplitAfterSharing, "FAKE-1", {63, 47}},
      {"a switch the capture cannot make", Case::FailedSwitch, "FAKE-1", {63, 47}},
      {"the controller picks the second monitor", Case::Picked, "FAKE-2", {127, 47}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RigOptions options = two_monitors();
    if (r.what == Case::SplitAfterSharing) {
      options.prepare = [](FakeMedia& m) {
        m.monitors = {PlatformMonitor{"WHOLE", 0, 0, 128, 48, true}};
        m.input->desktop = media::VirtualDesktop{0, 0, 128, 48};
      };
    }
    if (r.what == Case::FailedSwitch) {
      options.prepare = [prepare = options.prepare](FakeMedia& m) {
        prepare(m);
        m.open_errors.emplace("FAKE-2", media::CaptureError::of(media::CaptureErrorKind::InvalidState, "gone"));
      };
    }
    make(options);
    online();
    if (r.what == Case::SplitAfterSharing) {
      std::lock_guard lock(host->media().mutex);
      host->media().monitors = {PlatformMonitor{"FAKE-1", 0, 0, 64, 48, true}, PlatformMonitor{"FAKE-2", 64, 0, 128, 48, false},
                                PlatformMonitor{"WHOLE", 0, 0, 128, 48, false}};
    }
    request();
    host->send(EngineCommand::ConsentAccept{});
    ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Controller, "Connected"); }));
    ASSERT_TRUE(media_until([&] { return host->loop().host_pipeline_running(); }));
    EXPECT_TRUE(media_until([&] { return host->status().active_monitor == "FAKE-1"; }));
    if (r.what != Case::SplitAfterSharing) {
      // Until the controller picks one, it is the host's primary monitor.
      ASSERT_TRUE(until([&] { return ctl->status().peer_monitors.size() == 2; }));
      EXPECT_EQ(ctl->status().active_monitor, "FAKE-1");
      ctl->send(EngineCommand::SelectMonitor{"FAKE-2"});
      ASSERT_TRUE(media_until([&] {
        std::lock_guard lock(host->media().mutex);
        return std::count(host->media().opened.begin(), host->media().opened.end(), "FAKE-2") == 1;
      }));
      EXPECT_EQ(ctl->status().active_monitor, "FAKE-2") << "the monitor it asked for";
    }
    EXPECT_TRUE(media_until([&] { return host->status().active_monitor == r.captured; }));
    EXPECT_EQ(far_corner(*this), r.corner);
  }
}

// The shared monitor moves on the desktop (the user rearranges the monitors: the two swap places):
// the capture reports the display change, and injected input lands where that monitor now is.
TEST_F(TwoEngines, InjectedInputFollowsTheSharedMonitorMovedOnTheDesktop) {
  make(two_monitors());
  connected();
  ASSERT_TRUE(media_until([&] { return host->loop().host_pipeline_running(); }));
  ASSERT_TRUE(until([&] { return ctl->status().peer_monitors.size() == 2; }));
  ctl->send(EngineCommand::SelectMonitor{"FAKE-2"});
  ASSERT_TRUE(media_until([&] { return host->status().active_monitor == "FAKE-2"; }));
  ASSERT_EQ(far_corner(*this), (std::pair<std::int32_t, std::int32_t>{127, 47}));
  {
    std::lock_guard lock(host->media().mutex);
    host->media().monitors = {PlatformMonitor{"FAKE-1", 64, 0, 128, 48, true}, PlatformMonitor{"FAKE-2", 0, 0, 64, 48, false}};
    host->media().frame_errors.push_back(media::CaptureError::of(media::CaptureErrorKind::DisplayChanged, "layout"));
  }
  ASSERT_TRUE(media_until([&] {
    std::lock_guard lock(host->media().mutex);
    return std::count(host->media().opened.begin(), host->media().opened.end(), "FAKE-2") == 2;
  }));
  turns(50);
  EXPECT_EQ(far_corner(*this), (std::pair<std::int32_t, std::int32_t>{63, 47})) << "FAKE-2 now spans desktop x 0..63";
}

// A link that fails with no goodbye ends the session; once the host is Disconnected nothing the
// controller held stays pressed on the host's desktop: the session's end releases the key and the
// button in one batch (no gap and no AllKeysUp from the controller could have released them).
TEST_F(TwoEngines, ALinkLostWithoutAGoodbyeLeavesNothingHeldOnTheHost) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return host->loop().host_pipeline_running(); }));
  ctl->send(EngineCommand::AgentInput{{AgentInputAction::Key{0x1D, false, ButtonState::Down},
                                       AgentInputAction::MouseButton{protocol::MouseButton::Left, ButtonState::Down}}});
  ASSERT_TRUE(until([&] { return host->status().input.held == 2; }));
  const std::size_t before = batches(*host).size();

  net->fail_links();
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Disconnected"); }));
  ASSERT_TRUE(until([&] { return host->status().input.held == 0; }));
  const InputStat input = host->status().input;
  EXPECT_EQ(input.all_keys_up, 1u);
  EXPECT_EQ(input.gaps, 0u);
  EXPECT_EQ(input.applied, 2u);
  const auto sent = batches(*host);
  ASSERT_EQ(sent.size(), before + 1);
  media::InputRecord button_up;
  button_up.mouse_flags = media::kMouseLeftUp;
  media::InputRecord key_up;
  key_up.type = media::InputRecordType::Keyboard;
  key_up.scan = 0x1D;
  key_up.key_flags = media::kKeyScanCode | media::kKeyUp;
  EXPECT_EQ(sent.back(), (std::vector<media::InputRecord>{button_up, key_up}));
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>().at(0).cause, "TransportError");
}

}  // namespace
}  // namespace engine::testing
