// Thread "engine": start-up, the turn, command handling and shutdown.
#include "engine/engine_handle.hpp"

#include <chrono>
#include <thread>

#include "base/thread.hpp"

namespace engine {

namespace {

// Closes the engine's ends however the loop ends, so that the handle's sends fail with "engine
// stopped" and the event reader sees the end.
struct EndsCloser {
  EngineEnds& ends;
  ~EndsCloser() {
    ends.commands->close_receiver();
    ends.events->close_sender();
  }
};

void run_engine(EngineEnds ends, EngineConfig config) {
  EndsCloser closer{ends};
  (void)config;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      auto command = ends.commands->try_recv();
      if (!command) break;
      if (command->kind() == EngineCommandKind::Shutdown) {
        ends.events->try_send(EngineEvent::Info{"engine stopped"});
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

EngineHandle start_engine(EngineConfig config) {
  auto parts = make_engine_handle(config.device_id, config.quality, config.one_to_one);
  parts.handle.engine_thread_ =
      base::spawn_named("engine", [ends = std::move(parts.ends), config = std::move(config)]() mutable {
        run_engine(std::move(ends), std::move(config));
      });
  return std::move(parts.handle);
}

}  // namespace engine
