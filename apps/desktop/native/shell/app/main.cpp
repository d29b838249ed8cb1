// orvello_app: the desktop application.
#include "account/account_service.hpp"
#include "agent/assistant_worker.hpp"
#include "chat/chat_service.hpp"
#include "mcp/stdio_service.hpp"
#include "shell/real_engine_launcher.hpp"
#include "shell/window_app.hpp"
#include "store/credential_store.hpp"

// Chooses the real credential store, services and engine launcher for the desktop application and
// hands them to the shell as one factory. Nothing is built here: shell::run receives the
// composition by move, and its return value becomes the process's exit status.
int main(int argc, char** argv) {
  shell::AppComposition composition;
  // The lambda captures nothing, so it depends on no local of main, and each call creates a new
  // credential store and launcher.
  composition.parts = [] {
    shell::SetupParts parts;
    parts.credentials = std::make_shared<store::SecretServiceCredentials>();
    parts.make_account = [](std::string base_url, std::shared_ptr<store::CredentialProvider> credentials) {
      return account::make_account_service(std::move(base_url), std::move(credentials));
    };
    parts.make_chat = [](std::shared_ptr<store::CredentialProvider> credentials,
                         std::shared_ptr<app_core::EngineSlot> engine) {
      return chat::make_chat_service(std::move(credentials), std::move(engine));
    };
    // The chat service arrives by reference, without ownership, so it must outlive any use the
    // assistant makes of it.
    parts.make_assistant = [](std::shared_ptr<store::CredentialProvider> credentials, app_core::ChatService& chat) {
      return agent::make_assistant_worker(std::move(credentials), chat);
    };
    parts.launcher = shell::real_engine_launcher();
    // With --mcp only: thread "mcp-bridge" serves the MCP client on the kept stdout.
    parts.start_mcp_bridge = mcp::start_mcp_bridge;
    return parts;
  };
  return shell::run(argc, argv, std::move(composition));
}
