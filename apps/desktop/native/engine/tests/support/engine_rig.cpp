/*
 * Builds an engine loop over a fake platform and drives it on the test's thread. Commands go in
 * through the handle, each turn lets the loop work and then moves its events into a list, and the
 * queries filter that list. The free functions turn several rigs in step and advance the clock
 * they share after each round, so within a Fast round all rigs see the same time.
 */
#include "engine_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace engine::testing {

EngineRig::EngineRig(std::string device_id, node::testing::SignalingHub& hub, std::shared_ptr<MemoryNetwork> network,
                     ManualClock& clock, RigOptions options)
    : id_(device_id),
      platform_(std::make_shared<FakePlatform>(std::move(network))),
      parts_(make_engine_handle(device_id, options.quality, options.one_to_one)) {
  receiver_ = parts_.handle.take_events();
  // The script runs before the loop exists, so scripted failures are already in place for whatever
  // the engine opens first.
  if (options.prepare) options.prepare(platform_->media());
  EngineConfig config;
  config.device_id = device_id;
  config.viewer_title = "Test viewer";
  config.signaling = hub.client(device_id);
  config.media_enabled = options.media_enabled;
  config.inject_input = options.inject_input;
  config.auto_reregister = options.auto_reregister;
  config.one_to_one = options.one_to_one;
  config.blackhole_candidates = options.blackhole_candidates;
  config.quality = options.quality;
  config.mcp_mode = options.mcp_mode;
  config.pairing_proofs = options.pairing_proofs;
  config.status_file = options.status_file;
  config.metrics_dir = options.metrics_dir;
  config.platform = platform_;
  loop_ = std::make_unique<EngineLoop>(parts_.ends, std::move(config), clock.source());
}

EngineRig::~EngineRig() {
  // The loop goes first, while the command receiver and the event sender it was built on are still
  // open for its shutdown.
  loop_.reset();  // shuts down when the test did not
  parts_.ends.commands->close_receiver();
  parts_.ends.events->close_sender();
}

void EngineRig::send(EngineCommand command) {
  // The kind is read before the move, because the failure message needs it afterwards.
  const auto kind = command.kind();
  auto r = parts_.handle.send(std::move(command));
  ASSERT_TRUE(r.ok()) << to_string(kind) << ": " << r.error().message;
}

bool EngineRig::turn() {
  const bool running = loop_->turn();
  // Events are drained even when the turn reports a stop, so those of the last turn are kept.
  for (auto& e : receiver_->drain()) events_.push_back(std::move(e));
  return running;
}

std::vector<EngineEvent::Error> EngineRig::errors() const { return all<EngineEvent::Error>(); }

std::vector<std::string> EngineRig::infos() const {
  std::vector<std::string> out;
  for (const auto& i : all<EngineEvent::Info>()) out.push_back(i.message);
  return out;
}

std::vector<std::string> EngineRig::states(node::MachineRole machine) const {
  std::vector<std::string> out;
  for (const auto& s : all<EngineEvent::StateChanged>()) {
    if (s.machine == node::to_string(machine)) out.push_back(s.state);
  }
  return out;
}

bool run_until(std::vector<EngineRig*> rigs, ManualClock& clock, const std::function<bool()>& done, Pace pace,
               int max_rounds) {
  const auto real_start = base::monotonic_now();
  const auto real_deadline = real_start + std::chrono::seconds(20);
  // With the default 20000 rounds of 2 ms, a Fast run covers 40 s of the manual clock.
  for (int round = 0; pace == Pace::RealTime || round < max_rounds; ++round) {
    if (done()) return true;
    const auto before = base::monotonic_now();
    for (EngineRig* r : rigs) r->turn();
    if (pace == Pace::Fast) {
      clock.advance(std::chrono::milliseconds(2));
    } else {
      std::this_thread::yield();
      // The manual clock stands still during the turns and then catches up by the real time they
      // and the yield took.
      clock.advance(base::monotonic_now() - before);
    }
    // Rounds bound a fast run; the real clock bounds only a real-time one, which has no other end.
    if (pace == Pace::RealTime && base::monotonic_now() > real_deadline) break;
  }
  // The last round may have made the condition hold after it was last tested.
  return done();
}

void run_for(std::vector<EngineRig*> rigs, ManualClock& clock, std::chrono::milliseconds duration) {
  const auto end = clock.now() + duration;
  // The clock moves in 2 ms steps and may pass the end: a duration of 5 ms gives rounds at 0, 2
  // and 4 ms and leaves the clock at 6 ms.
  while (clock.now() < end) {
    for (EngineRig* r : rigs) r->turn();
    clock.advance(std::chrono::milliseconds(2));
  }
}

}  // namespace engine::testing
