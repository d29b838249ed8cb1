// AppServices: the application's shared services, registered once at set-up and alive until the
// process ends. Each member sits behind its own named mutex, and the name is what a poisoned lock
// reports.
//
// Lock order: "engine start" before "store"; "store" before "account"; "store" before "engine slot"
// (chat_send only). "engine slot" is held only to queue one command, take one status snapshot, or
// shut the engine down when the window goes; nothing else is locked while it is held.
#pragma once

#include <memory>

#include "base/named_mutex.hpp"
#include "shell/services.hpp"
#include "store/credential_store.hpp"
#include "store/store.hpp"

namespace engine {
class EngineHandle;
}

namespace shell {

class EngineLauncher;

struct AppServices {
  AppServices(store::Store store, std::unique_ptr<AccountService> account, std::unique_ptr<ChatService> chat,
              std::unique_ptr<AssistantService> assistant, std::shared_ptr<store::CredentialProvider> credentials,
              std::unique_ptr<EngineLauncher> launcher);
  ~AppServices();
  AppServices(const AppServices&) = delete;
  AppServices& operator=(const AppServices&) = delete;

  base::Guarded<store::Store> store;                                 // "store"
  base::Guarded<std::unique_ptr<engine::EngineHandle>> engine_slot;  // "engine slot": empty or the running engine
  base::Guarded<std::unique_ptr<AccountService>> account;            // "account"
  const std::unique_ptr<ChatService> chat;
  const std::unique_ptr<AssistantService> assistant;
  const std::shared_ptr<store::CredentialProvider> credentials;
  // How an engine is built and started (the real engine in the application, a fake in tests).
  const std::unique_ptr<EngineLauncher> launcher;
  // Held for a whole engine start so that two callers never start two engines.
  base::NamedMutex engine_start{"engine start"};
};

}  // namespace shell
