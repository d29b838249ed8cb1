// orvello_app_automation: the application window for tests. It honours --automation (so that
// WebKitWebDriver can drive the window), keeps secrets in memory instead of the keyring, and adds one
// command, test_emit {name, payload}, which emits an event to the page as the back end would. With
// --mcp it serves the MCP client as orvello_app does. Its sessions stay on this machine: the engine's
// transport binds 127.0.0.1 and offers loopback candidates only, with no STUN server.
#include <nlohmann/json.hpp>

#include "account/account_service.hpp"
#include "agent/assistant_worker.hpp"
#include "app_core/app_handle.hpp"
#include "app_core/engine_launcher.hpp"
#include "chat/chat_service.hpp"
#include "engine/engine_platform.hpp"
#include "jsonio/value.hpp"
#include "mcp/stdio_service.hpp"
#include "shell/real_engine_launcher.hpp"
#include "shell/window_app.hpp"

namespace {

class LoopbackEngineLauncher final : public app_core::EngineLauncher {
 public:
  std::unique_ptr<node::SignalingClient> signaling(std::string base_url, std::string device_id,
                                                   std::string device_token) override {
    return real_->signaling(std::move(base_url), std::move(device_id), std::move(device_token));
  }
  engine::EngineHandle start(engine::EngineConfig config) override {
    engine::LinuxPlatformOptions options;
    options.transport_config = transport::TransportConfig::loopback();
    config.platform = engine::make_linux_platform(std::move(options));
    return real_->start(std::move(config));
  }

 private:
  std::unique_ptr<app_core::EngineLauncher> real_ = shell::real_engine_launcher();
};

}  // namespace

int main(int argc, char** argv) {
  shell::AppComposition composition;
  composition.allow_automation = true;
  composition.parts = [] {
    shell::SetupParts parts;
    parts.credentials = std::make_shared<store::MemoryCredentials>();
    parts.make_account = [](std::string base_url, std::shared_ptr<store::CredentialProvider> credentials) {
      return account::make_account_service(std::move(base_url), std::move(credentials));
    };
    parts.make_chat = [](std::shared_ptr<store::CredentialProvider> credentials,
                         std::shared_ptr<app_core::EngineSlot> engine) {
      return chat::make_chat_service(std::move(credentials), std::move(engine));
    };
    parts.make_assistant = [](std::shared_ptr<store::CredentialProvider> c, app_core::ChatService& chat) {
      return agent::make_assistant_worker(std::move(c), chat);
    };
    parts.launcher = std::make_unique<LoopbackEngineLauncher>();
    parts.start_mcp_bridge = mcp::start_mcp_bridge;
    return parts;
  };
  composition.extra_commands = [](const app_core::AppHandle& app, std::string_view name,
                                  const nlohmann::json& args) -> std::optional<base::Result<std::string>> {
    if (name != "test_emit") return std::nullopt;
    if (!args.is_object() || !args.contains("name") || !args["name"].is_string() || !args.contains("payload")) {
      return base::Result<std::string>(base::invalid_input("test_emit needs name and payload"));
    }
    if (!app.emit(args["name"].get<std::string>(), jsonio::compact_text(args["payload"]))) {
      return base::Result<std::string>(base::invalid_input("event name refused"));
    }
    return base::Result<std::string>(std::string("null"));
  };
  return shell::run(argc, argv, std::move(composition));
}
