// The run frame's real parts: the engine behind an EngineHandle and the steady clock.
#pragma once

#include <thread>

#include "engine_handle/engine_handle.hpp"
#include "run_frame.hpp"

namespace drovik {

// HandleEngine drives a started engine. It owns the event receiver for the run.
class HandleEngine final : public ScriptEngine {
 public:
  HandleEngine(engine::EngineHandle& handle, engine::EngineEvents events)
      : handle_(handle), events_(std::move(events)) {}
  base::Status send(engine::EngineCommand command) override { return handle_.send(std::move(command)); }
  engine::EngineStatus status() override { return handle_.status(); }
  std::optional<engine::Screenshot> wait_screenshot(base::Duration timeout) override {
    return handle_.wait_screenshot(timeout);
  }
  std::optional<engine::EngineEvent> next_event() override { return events_.try_next(); }

 private:
  engine::EngineHandle& handle_;
  engine::EngineEvents events_;
};

class SteadyRunClock final : public RunClock {
 public:
  base::Instant now() override { return base::monotonic_now(); }
  void sleep(base::Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace drovik
