// EngineHandle: the only way into a running engine. It queues commands for the engine thread, reads
// status snapshots, waits for screenshots and shuts the engine down; the event receiver it carries is
// moved to whichever thread reads events.
//
// The handle and the engine share three things: the command channel (64 commands), the event channel
// (512 events) and the EngineRecords (shared state, counters, viewer state, input statistics and the
// screenshot slot). start_engine() puts thread "engine" behind them. make_engine_handle() gives the
// same handle with no thread, together with the engine's ends, so that a test can stand a fake engine
// behind it: the fake drains `commands`, sends on `events`, scripts `records` and, when it stops,
// calls commands->close_receiver() so that later sends fail with "engine stopped".
//
// Any thread may call send(), status() and wait_screenshot(); shutdown() and the destructor belong to
// the owner.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/bounded_channel.hpp"
#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "base/result.hpp"
#include "engine_handle/engine_command.hpp"
#include "engine_handle/engine_config.hpp"
#include "engine_handle/engine_event.hpp"
#include "engine_handle/engine_shared.hpp"
#include "engine_handle/engine_status.hpp"
#include "engine_handle/screenshot_slot.hpp"

namespace engine {

inline constexpr std::size_t kCommandCapacity = 64;
inline constexpr std::size_t kEventCapacity = 512;

using CommandChannel = base::BoundedChannel<EngineCommand>;
using EventChannel = base::BoundedChannel<EngineEvent>;

// The records the engine publishes and the handle reads, each behind its own named mutex.
struct EngineRecords {
  EngineRecords(std::string device_id, QualityPreset quality, bool one_to_one)
      : shared(std::move(device_id), quality, one_to_one) {}

  EngineShared shared;                                         // "engine shared"
  base::Guarded<EngineCounters> counters{"engine counters"};  // written every 200 ms
  base::Guarded<ViewerStatus> viewer{"engine viewer"};        // written every 200 ms
  base::Guarded<InputStat> input{"engine input"};             // written every 200 ms
  ScreenshotSlot screenshots;
};

// The engine's ends: what thread "engine" (or a test's fake engine) holds.
struct EngineEnds {
  std::shared_ptr<CommandChannel> commands;  // the engine receives; close_receiver() when it ends
  std::shared_ptr<EventChannel> events;      // the engine sends without waiting (try_send)
  std::shared_ptr<EngineRecords> records;
};

// The reading end of the event channel. Dropping it makes the engine's later events go nowhere.
class EngineEvents {
 public:
  explicit EngineEvents(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  EngineEvents(EngineEvents&&) noexcept = default;
  EngineEvents& operator=(EngineEvents&&) noexcept = default;
  ~EngineEvents();

  // try_next(): the oldest event without waiting.
  std::optional<EngineEvent> try_next() { return channel_->try_recv(); }
  // next_until(): the oldest event, waiting until `deadline` for one.
  std::optional<EngineEvent> next_until(base::Instant deadline) { return channel_->recv_until(deadline); }
  // drain(): every event queued now, oldest first.
  std::vector<EngineEvent> drain();
  // ended(): the engine has stopped and every event it sent has been read.
  bool ended();

 private:
  std::shared_ptr<EventChannel> channel_;
};

class EngineHandle;
struct EngineHandleParts;
EngineHandleParts make_engine_handle(std::string device_id, QualityPreset quality, bool one_to_one);
EngineHandle start_engine(EngineConfig config);

class EngineHandle {
 public:
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&&) noexcept = delete;
  ~EngineHandle();  // shutdown() unless it ran already

  // send() queues a command without waiting. Errors: "engine command queue full" (the command is
  // dropped), "engine stopped" (the engine thread has ended). HostStop, ControllerStop and Shutdown
  // are never dropped for a full queue: they wait for room while the engine runs.
  base::Status send(EngineCommand command);

  // status() copies the counters, the viewer state and the input statistics (one lock at a time, in
  // that order) and builds the snapshot under "engine shared". Never fails.
  EngineStatus status() const;

  // session_peer() is the device id of the running session's peer, if the engine knows one.
  std::optional<std::string> session_peer() const;

  // wait_screenshot(): see ScreenshotSlot::wait (the MCP tool waits 5 s, the console program 8 s).
  std::optional<Screenshot> wait_screenshot(base::Duration timeout);
  ScreenshotSlot& screenshots() { return records_->screenshots; }

  // take_events() hands over the event receiver; nothing on later calls.
  std::optional<EngineEvents> take_events();

  // shutdown() queues Shutdown (waiting for room) and waits for thread "engine" to end, however it
  // ended. Later calls do nothing; send() then fails with "engine stopped".
  void shutdown();

 private:
  friend EngineHandleParts make_engine_handle(std::string device_id, QualityPreset quality, bool one_to_one);
  friend EngineHandle start_engine(EngineConfig config);
  EngineHandle(std::shared_ptr<CommandChannel> commands, std::shared_ptr<EventChannel> events,
               std::shared_ptr<EngineRecords> records);

  std::shared_ptr<CommandChannel> commands_;
  std::shared_ptr<EngineRecords> records_;
  std::optional<EngineEvents> events_;
  std::jthread engine_thread_;  // none behind a handle from make_engine_handle()
  bool shut_down_ = false;
};

struct EngineHandleParts {
  EngineHandle handle;
  EngineEnds ends;
};

// make_engine_handle() creates the channels and records (machines "Idle", the quality's name, scale
// "one_to_one" or "fit", nothing else set, counters zero, an empty screenshot slot) and returns the
// handle with the engine's ends, without starting any thread.
EngineHandleParts make_engine_handle(std::string device_id, QualityPreset quality, bool one_to_one);

// start_engine() is make_engine_handle() for the configuration plus thread "engine" running the engine
// loop with the engine's ends and the configuration. A thread that cannot be started is a broken
// invariant ("spawn engine thread").
EngineHandle start_engine(EngineConfig config);

}  // namespace engine
