/*
 * Takes ownership of the ready-made services by move and names the locks around the store, the
 * engine slot and the account.
 */
#include "shell/app_services.hpp"

#include "engine/engine_handle.hpp"
#include "shell/engine_launcher.hpp"

namespace shell {

AppServices::AppServices(store::Store store_, std::unique_ptr<AccountService> account_,
                         std::unique_ptr<ChatService> chat_, std::unique_ptr<AssistantService> assistant_,
                         std::shared_ptr<store::CredentialProvider> credentials_,
                         std::unique_ptr<EngineLauncher> launcher_)
    : store("store", std::move(store_)),
      engine_slot("engine slot"),
      account("account", std::move(account_)),
      chat(std::move(chat_)),
      assistant(std::move(assistant_)),
      credentials(std::move(credentials_)),
      launcher(std::move(launcher_)) {}

// Defined here, where the launcher's full type is included, because unique_ptr can only delete a
// complete type.
AppServices::~AppServices() = default;

}  // namespace shell
