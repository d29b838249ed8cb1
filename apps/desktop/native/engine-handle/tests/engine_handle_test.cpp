// The handle over a fake engine: the test holds the engine's ends and plays the engine thread.
#include "engine_handle/engine_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace engine {
namespace {

using namespace std::chrono_literals;

Screenshot shot(std::uint32_t w) { return Screenshot{{0xFF, 0xD8}, w, w / 2, w * 2, w}; }

TEST(EngineHandle, FullQueueRefusesAndAStoppedEngineSaysSo) {
  auto [handle, ends] = make_engine_handle("d", QualityPreset::Balanced, false);
  for (std::size_t i = 0; i < kCommandCapacity; ++i) {
    ASSERT_TRUE(handle.send(EngineCommand::Connect{"h" + std::to_string(i)}).ok()) << i;
  }
  auto refused = handle.send(EngineCommand::CancelConnect{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "engine command queue full");

  EXPECT_EQ(ends.commands->try_recv()->get_if<EngineCommand::Connect>()->code, "h0");
  ends.commands->close_receiver();  // the engine ends
  auto stopped = handle.send(EngineCommand::HostStart{});
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "engine stopped");
  EXPECT_EQ(handle.send(EngineCommand::HostStop{}).error().message, "engine stopped");
}

TEST(EngineHandle, StopsAndShutdownWaitForRoomInsteadOfBeingDropped) {
  auto [handle, ends] = make_engine_handle("d", QualityPreset::Balanced, false);
  for (std::size_t i = 0; i < kCommandCapacity; ++i) ASSERT_TRUE(handle.send(EngineCommand::ConsentReject{}).ok());

  std::thread owner([&h = handle] {
    EXPECT_TRUE(h.send(EngineCommand::HostStop{}).ok());
    h.shutdown();
  });
  // The fake engine drains at its own pace; both commands still arrive, in order, after the others.
  std::vector<EngineCommandKind> seen;
  while (seen.empty() || seen.back() != EngineCommandKind::Shutdown) {
    auto c = ends.commands->recv_until(base::monotonic_now() + 10s);
    ASSERT_TRUE(c.has_value());
    seen.push_back(c->kind());
  }
  owner.join();
  ends.commands->close_receiver();  // the fake engine ends
  ASSERT_EQ(seen.size(), kCommandCapacity + 2);
  EXPECT_EQ(seen[kCommandCapacity], EngineCommandKind::HostStop);
  EXPECT_EQ(handle.send(EngineCommand::HostStart{}).error().message, "engine stopped");
}

TEST(EngineHandle, StatusCombinesTheRecordsTheEnginePublishes) {
  auto [handle, ends] = make_engine_handle("dev", QualityPreset::Low, true);
  EngineStatus fresh = handle.status();
  EXPECT_EQ(fresh.quality, "low");
  EXPECT_EQ(fresh.viewer_scale, "one_to_one");
  EXPECT_EQ(fresh.host_state, "Idle");
  EXPECT_FALSE(fresh.session_id);

  ends.records->shared.set_machine_state(MachineRole::Controller, "Connected");
  ends.records->counters.lock()->frames_presented = 42;
  ends.records->viewer.lock()->created = true;
  ends.records->input.lock()->gaps = 3;
  const EngineStatus s = handle.status();
  EXPECT_EQ(s.controller_state, "Connected");
  EXPECT_EQ(s.counters.frames_presented, 42u);
  EXPECT_TRUE(s.viewer_created);
  EXPECT_EQ(s.input.gaps, 3u);
}

TEST(EngineHandle, EventsOutliveTheEngineUntilRead) {
  auto [handle, ends] = make_engine_handle("dev", QualityPreset::Low, true);
  auto events = handle.take_events();
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(handle.take_events().has_value());
  ends.events->try_send(EngineEvent::Info{"engine stopped"});
  ends.events->close_sender();
  EXPECT_FALSE(events->ended());
  auto e = events->try_next();
  ASSERT_TRUE(e && e->get_if<EngineEvent::Info>());
  EXPECT_EQ(e->get_if<EngineEvent::Info>()->message, "engine stopped");
  EXPECT_TRUE(events->ended());
}

TEST(ScreenshotSlot, TimeoutGivesWhatTheSlotHolds) {
  ScreenshotSlot slot;
  EXPECT_FALSE(slot.wait(1ms).has_value());
  EXPECT_TRUE(slot.requested());
  slot.deliver(shot(100));
  auto earlier = slot.wait(1ms);  // no new delivery: the earlier one after the time-out
  ASSERT_TRUE(earlier);
  EXPECT_EQ(earlier->width_px, 100u);
}

TEST(ScreenshotSlot, ADeliveryRightAfterTheRequestIsNeverMissed) {
  // The waiter would sit out its whole minute if it missed the delivery that follows its request.
  for (int round = 0; round < 50; ++round) {
    ScreenshotSlot slot;
    slot.deliver(shot(50));
    std::optional<Screenshot> got;
    std::thread waiter([&] { got = slot.wait(60s); });
    while (!slot.take_request()) std::this_thread::yield();
    slot.deliver(round % 2 ? std::optional<Screenshot>(shot(200)) : std::nullopt);
    waiter.join();
    ASSERT_TRUE(got);
    // A failed screenshot wakes the waiter too, who then finds the earlier one.
    EXPECT_EQ(got->width_px, round % 2 ? 200u : 50u);
  }
}

}  // namespace
}  // namespace engine
