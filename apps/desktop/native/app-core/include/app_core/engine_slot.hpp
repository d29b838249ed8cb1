// EngineSlot: empty, or the running engine. Start-up builds one and hands it to AppServices and to each
// service that sends the engine commands (the chat service), so that every such use shows in the
// constructor that takes the slot.
//
// The slot's lock is "engine slot": held only to queue one command, take one status snapshot, or take
// the engine out to shut it down; nothing else is locked while it is held.
#pragma once

#include <memory>

#include "base/named_mutex.hpp"

namespace engine {
class EngineHandle;
}

namespace app_core {

using EngineSlot = base::Guarded<std::unique_ptr<engine::EngineHandle>>;

// make_engine_slot(): an empty slot whose lock is named "engine slot".
std::shared_ptr<EngineSlot> make_engine_slot();

}  // namespace app_core
