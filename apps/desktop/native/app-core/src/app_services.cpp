/*
 * Builds the set of services and ends their threads in an order that leaves no engine behind. The
 * engine handle and the forwarder threads are moved out under their locks and stopped after the
 * locks are released, so a thread that needs one of them can still finish.
 */
#include "app_core/app_services.hpp"

#include "app_core/engine_launcher.hpp"
#include "base/log.hpp"
#include "engine_handle/engine_handle.hpp"

namespace app_core {

AppServices::AppServices(store::Store store_, std::shared_ptr<EngineSlot> engine_slot_,
                         std::unique_ptr<AccountService> account_, std::unique_ptr<ChatService> chat_,
                         std::unique_ptr<AssistantService> assistant_,
                         std::shared_ptr<store::CredentialProvider> credentials_,
                         std::unique_ptr<EngineLauncher> launcher_, EngineEventsReader forward_events_)
    : store("store", std::move(store_)),
      engine_slot(std::move(engine_slot_)),
      account("account", std::move(account_)),
      chat(std::move(chat_)),
      assistant(std::move(assistant_)),
      credentials(std::move(credentials_)),
      launcher(std::move(launcher_)),
      forward_events(std::move(forward_events_)) {}

AppServices::~AppServices() = default;

std::shared_ptr<EngineSlot> make_engine_slot() { return std::make_shared<EngineSlot>("engine slot"); }

namespace {

// stop_engine() shuts the engine down and ends its event forwarders; false when one did not end in time.
bool stop_engine(AppServices& services) {
  std::unique_ptr<engine::EngineHandle> handle;
  {
    auto slot = services.engine_slot->lock_unless_poisoned();
    if (slot) handle = std::move(**slot);
  }
  if (handle) handle->shutdown();
  std::vector<OwnedThread> forwarders;
  {
    auto threads = services.engine_events.lock_unless_poisoned();
    if (threads) forwarders = std::move(**threads);
  }
  bool all_ended = true;
  // The stop call stands left of && so that the remaining threads are stopped even after one has
  // failed.
  for (OwnedThread& t : forwarders) all_ended = stop_owned_thread(t, "engine-events") && all_ended;
  return all_ended;
}

}  // namespace

bool AppServices::stop_threads() {
  if (chat) chat->stop_poller();
  bool all_ended = stop_engine(*this);
  if (assistant) assistant->shutdown();
  // The assistant may have started another engine before its shutdown ended, so the slot is
  // emptied a second time. With nothing new this pass finds null and an empty list and gives true.
  return stop_engine(*this) && all_ended;
}

}  // namespace app_core
