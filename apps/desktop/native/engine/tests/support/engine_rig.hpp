// EngineRig: one engine driven turn by turn by the test, on a clock the test moves, over the fake
// platform, the in-process signaling hub and a memory network shared with other rigs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_loop.hpp"
#include "fake_platform.hpp"
#include "memory_transport.hpp"
#include "session_fakes.hpp"

namespace engine::testing {

// ManualClock: a clock that moves only when told to; readable from any thread.
class ManualClock {
 public:
  base::Instant now() const { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }
  LoopClock source() {
    return [this] { return now(); };
  }

 private:
  base::Instant base_ = base::monotonic_now();
  std::atomic<std::int64_t> offset_ns_{0};
};

struct RigOptions {
  bool inject_input = true;
  bool auto_reregister = true;
  bool one_to_one = false;
  bool blackhole_candidates = false;
  bool media_enabled = true;
  bool mcp_mode = false;
  bool pairing_proofs = false;
  QualityPreset quality = QualityPreset::Balanced;
  std::optional<std::filesystem::path> status_file;
  std::optional<std::filesystem::path> metrics_dir;
  // Scripts the platform before the engine starts (device failures and the like).
  std::function<void(FakeMedia&)> prepare;
};

class EngineRig {
 public:
  EngineRig(std::string device_id, node::testing::SignalingHub& hub, std::shared_ptr<MemoryNetwork> network,
            ManualClock& clock, RigOptions options = {});
  ~EngineRig();

  EngineHandle& handle() { return parts_.handle; }
  EngineLoop& loop() { return *loop_; }
  FakeMedia& media() { return platform_->media(); }
  const std::string& id() const { return id_; }
  EngineStatus status() { return parts_.handle.status(); }

  // send() queues a command and fails the test when it is refused.
  void send(EngineCommand command);
  // turn() runs one engine turn and collects its events; false once the engine has stopped.
  bool turn();

  // The events seen so far, oldest first.
  const std::vector<EngineEvent>& events() const { return events_; }
  std::vector<EngineEvent::Error> errors() const;
  std::vector<std::string> infos() const;
  std::vector<std::string> states(node::MachineRole machine) const;
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const auto* x = e.get_if<T>()) out.push_back(*x);
    }
    return out;
  }
  void clear_events() { events_.clear(); }

 private:
  std::string id_;
  std::shared_ptr<FakePlatform> platform_;
  EngineHandleParts parts_;
  std::optional<EngineEvents> receiver_;
  std::unique_ptr<EngineLoop> loop_;
  std::vector<EngineEvent> events_;
};

// How the manual clock moves while rigs turn: Fast adds 2 ms per round (timers and timeouts without
// waiting); RealTime follows the real clock, for work done by pipeline threads.
enum class Pace { Fast, RealTime };

// run_until(): turns every rig until `done` holds; false when it has not after `max_rounds` rounds
// (Fast) or 20 s of real time (RealTime). A fast run is not cut short by the real clock: on a loaded
// machine its rounds took longer than 20 s while the manual clock had not yet reached the event.
bool run_until(std::vector<EngineRig*> rigs, ManualClock& clock, const std::function<bool()>& done,
               Pace pace = Pace::Fast, int max_rounds = 20000);
// run_for(): turns every rig for `duration` of the manual clock.
void run_for(std::vector<EngineRig*> rigs, ManualClock& clock, std::chrono::milliseconds duration);

}  // namespace engine::testing
