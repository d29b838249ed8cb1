// Start-up and shutdown that need no window: the --mcp scan, keeping standard output for the MCP
// protocol, set-up of the shared services, and stopping the engine when the window goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app_core/app_handle.hpp"
#include "app_core/engine_slot.hpp"
#include "app_core/mcp_stdio.hpp"
#include "app_core/owned_thread.hpp"
#include "app_core/services.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "store/credential_store.hpp"

namespace app_core {
class EngineLauncher;
}

namespace shell {

// has_mcp_flag() is true when an argument (the program path included) is exactly "--mcp".
bool has_mcp_flag(int argc, const char* const* argv);

// keep_stdout_for_protocol() moves the process's standard output to a new descriptor reserved for the
// MCP protocol and points descriptor 1 at standard error, so that every other write to "stdout" (the
// toolkit's, a library's, a stray printf) lands on stderr. Call it before any thread or library
// starts writing.
base::Result<app_core::McpStdio> keep_stdout_for_protocol();

// What set-up builds the services from. The application passes the real ones; tests pass fakes.
struct SetupParts {
  SetupParts();
  ~SetupParts();  // out of line: EngineLauncher is only declared here
  SetupParts(SetupParts&&) noexcept;
  SetupParts& operator=(SetupParts&&) noexcept;

  std::shared_ptr<store::CredentialProvider> credentials;
  std::function<std::unique_ptr<app_core::AccountService>(std::string base_url,
                                                          std::shared_ptr<store::CredentialProvider>)>
      make_account;
  // The chat service sends its commands to the engine through the slot it is given.
  std::function<std::unique_ptr<app_core::ChatService>(std::shared_ptr<store::CredentialProvider>,
                                                       std::shared_ptr<app_core::EngineSlot>)>
      make_chat;
  // The assistant is built after the chat service and is given it: its chat tools use it.
  std::function<std::unique_ptr<app_core::AssistantService>(std::shared_ptr<store::CredentialProvider>,
                                                            app_core::ChatService& chat)>
      make_assistant;
  std::unique_ptr<app_core::EngineLauncher> launcher;
  // Starts thread "mcp-bridge" (only with --mcp); RunningServices owns it and stops it first.
  std::function<app_core::OwnedThread(const app_core::AppHandle&, app_core::McpStdio)> start_mcp_bridge;
  app_core::McpStdio mcp_stdio;
};

// The services set-up registered and the MCP bridge, owned here and nowhere else (the application's
// threads hold only an AppHandle, which does not keep them). stop() ends those threads: the bridge
// first, which serves its client from the services, then the services' own (stop_threads()); it
// withdraws the services from the handle. Destroying it stops them when stop() was not called, and
// frees the services. The owner's thread only.
class RunningServices {
 public:
  RunningServices(app_core::AppHandle app, std::unique_ptr<app_core::AppServices> services);
  ~RunningServices();
  RunningServices(const RunningServices&) = delete;
  RunningServices& operator=(const RunningServices&) = delete;

  app_core::AppServices& services() const { return *services_; }
  // keep_mcp_bridge() takes the running bridge into this owner.
  void keep_mcp_bridge(app_core::OwnedThread bridge) { mcp_bridge_ = std::move(bridge); }
  // stop() is true when every thread ended within kThreadStopLimit of being asked. False: one is
  // still running (reported on stderr) and may still use the services, so the owner must end the
  // process without freeing them. Called again, it answers the first call's result.
  [[nodiscard]] bool stop();

 private:
  app_core::AppHandle app_;
  std::unique_ptr<app_core::AppServices> services_;
  app_core::OwnedThread mcp_bridge_;
  std::optional<bool> stopped_;  // stop()'s answer once it ran
};

// setup_app() resolves the data folder, opens the Store, builds the account service with the
// settings' signaling URL, registers AppServices, starts the assistant worker and the chat poller,
// and with --mcp starts the engine ("[mcp] engine auto-start failed: {error}" on stderr when it cannot,
// which does not stop set-up) and the MCP bridge. Answers the services for the caller to keep; fails
// with the folder's or the store's error text.
base::Result<std::unique_ptr<RunningServices>> setup_app(const app_core::AppHandle& app, SetupParts parts);

// on_window_destroyed() takes the engine out of "engine slot" and shuts it down while holding the
// lock, waiting at most `limit` for it to end (after that the process ending stops it). Nothing when
// set-up never registered the services or no engine ran.
void on_window_destroyed(const app_core::AppHandle& app, base::Duration limit);

}  // namespace shell
