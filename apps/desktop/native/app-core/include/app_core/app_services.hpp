// AppServices: the application's shared services, registered once at set-up and owned by main (or a
// test) alone. Each member sits behind its own named mutex, and the name is what a poisoned lock
// reports.
//
// Lock order: "engine start" before "store"; "store" before "account"; "store" before "engine slot"
// (chat_send only). "engine slot" is held only to queue one command, take one status snapshot, or
// shut the engine down when the window goes; nothing else is locked while it is held.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app_core/engine_slot.hpp"
#include "app_core/owned_thread.hpp"
#include "app_core/services.hpp"
#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "store/credential_store.hpp"
#include "store/store.hpp"

namespace engine {
class EngineEvents;
class EngineHandle;
}

namespace app_core {

class AppHandle;
class EngineLauncher;

// The body of the thread "engine-events" that each engine start runs: it reads the engine's events
// until the last one is out. The shell's event forwarder in the application; the services built here
// never read the events themselves.
using EngineEventsReader = std::function<void(const AppHandle&, engine::EngineEvents)>;

struct AppServices {
  AppServices(store::Store store, std::shared_ptr<EngineSlot> engine_slot, std::unique_ptr<AccountService> account,
              std::unique_ptr<ChatService> chat, std::unique_ptr<AssistantService> assistant,
              std::shared_ptr<store::CredentialProvider> credentials, std::unique_ptr<EngineLauncher> launcher,
              EngineEventsReader forward_events);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  base::Guarded<store::Store> store;                                 // "store"
  const std::shared_ptr<EngineSlot> engine_slot;          // "engine slot", shared with the chat service
  base::Guarded<std::unique_ptr<AccountService>> account;  // "account"
  const std::unique_ptr<ChatService> chat;
  const std::unique_ptr<AssistantService> assistant;
  const std::shared_ptr<store::CredentialProvider> credentials;
  // How an engine is built and started (the real engine in the application, a fake in tests).
  const std::unique_ptr<EngineLauncher> launcher;
  // What reads each started engine's events (ensure_engine_started runs it on "engine-events").
  const EngineEventsReader forward_events;
  // Held for a whole engine start so that two callers never start two engines.
  base::NamedMutex engine_start{"engine start"};
  // The threads "engine-events", one per engine started; each ends after its engine's last event.
  base::Guarded<std::vector<OwnedThread>> engine_events{"engine events"};

  // stop_threads() ends the threads that use the services, each after the work in its hands: the
  // chat poller, the engine and its event forwarder, the assistant worker, then an engine that the
  // worker's last turn started. A thread that has not ended within kThreadStopLimit of being asked
  // is reported on stderr and left to the process's end, and the answer is false: the owner must then
  // not free the services under it. The owner calls it before the services go.
  [[nodiscard]] bool stop_threads();
};

}  // namespace app_core
