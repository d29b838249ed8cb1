// The engine event forwarder: the body of the thread "engine-events", the only reader of the engine's
// event channel. Each event's side effect (automatic consent for a paired machine, offering, storing
// and confirming pairings, recording a chat line and handing a paired assistant's line to the
// assistant) runs first, then one `engine://` event reaches the page, in the engine's order. The
// payloads are JSON objects with their keys in ascending order.
#pragma once

#include "engine_handle/engine_event.hpp"
#include "engine_handle/engine_handle.hpp"

namespace app_core {
class AppHandle;
}

namespace shell {

// engine_events_loop() forwards every event until the engine has ended and its last event is out.
void engine_events_loop(const app_core::AppHandle& app, engine::EngineEvents events);

// forward_engine_event() performs one event's side effect and emit; it always asks to go on.
bool forward_engine_event(const app_core::AppHandle& app, const engine::EngineEvent& event);

}  // namespace shell
