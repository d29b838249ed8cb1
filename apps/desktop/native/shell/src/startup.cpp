/*
 * Builds the app's services at startup and takes them down at the end. setup_app opens the store,
 * makes the services around it and gives them to a RunningServices, which registers them with the
 * app handle and later stops their threads. In MCP mode keep_stdout_for_protocol sets the real
 * stdout aside for the protocol, and setup also starts the engine and the bridge. When the window
 * goes, the engine is shut down within a time limit.
 */
#include "shell/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "app_core/app_services.hpp"
#include "app_core/engine_launcher.hpp"
#include "app_core/engine_start.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "engine_handle/engine_handle.hpp"
#include "shell/event_forwarder.hpp"

using app_core::AccountService;
using app_core::AppHandle;
using app_core::AppServices;
using app_core::AssistantService;
using app_core::ChatService;
using app_core::EngineSlot;
using app_core::ensure_engine_started;
using app_core::make_engine_slot;
using app_core::McpStdio;
using app_core::stop_owned_thread;

namespace shell {

SetupParts::SetupParts() = default;
SetupParts::~SetupParts() = default;
SetupParts::SetupParts(SetupParts&&) noexcept = default;
SetupParts& SetupParts::operator=(SetupParts&&) noexcept = default;

// The argument must match whole, so "--mcp=1" does not count. Null entries are skipped because
// strcmp may not be given one.
bool has_mcp_flag(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--mcp") == 0) return true;
  }
  return false;
}

base::Result<McpStdio> keep_stdout_for_protocol() {
  // Asks for a descriptor of at least 3, clear of the three standard ones, and closes it on exec
  // so that child programs do not inherit the protocol stream.
  const int protocol_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0) return base::io_error(std::string("keep stdout for the protocol: ") + std::strerror(errno));
  // From here on whatever prints to stdout lands on stderr and cannot mix with protocol messages;
  // the duplicate is what still leads to the original stdout.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // Saved at once, since close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(protocol_fd);
    return base::io_error(std::string("point stdout at stderr: ") + std::strerror(err));
  }
  return McpStdio{STDIN_FILENO, protocol_fd};
}

RunningServices::RunningServices(AppHandle app, std::unique_ptr<AppServices> services)
    : app_(std::move(app)), services_(std::move(services)) {
  app_.register_services(*services_);
}

RunningServices::~RunningServices() {
  if (stop()) return;
  // A thread that did not end still reaches the services: leave them to the process's end.
  (void)services_.release();
}

// The first call does the work and remembers its result; later ones, such as the destructor's,
// return the same answer without stopping anything twice.
bool RunningServices::stop() {
  if (stopped_) return *stopped_;
  // Both results are stored before they are combined, so a bridge that does not end cannot keep
  // the services' threads from being stopped.
  const bool bridge_ended = stop_owned_thread(mcp_bridge_, "mcp-bridge");
  const bool services_ended = services_->stop_threads();
  // Comes last, so the threads being stopped can still find the services through the handle.
  app_.withdraw_services();
  stopped_ = bridge_ended && services_ended;
  return *stopped_;
}

// A missing data folder or a store that cannot be opened returns an error before any service is
// made. The store comes first because the account service needs the address saved in it.
base::Result<std::unique_ptr<RunningServices>> setup_app(const AppHandle& app, SetupParts parts) {
  ORV_ASSIGN_OR_RETURN(const std::filesystem::path folder, app.data_folder());
  ORV_ASSIGN_OR_RETURN(store::Store store, store::Store::open(folder));
  std::unique_ptr<AccountService> account = parts.make_account(store.settings().signaling_base_url, parts.credentials);
  std::shared_ptr<EngineSlot> engine_slot = make_engine_slot();
  std::unique_ptr<ChatService> chat = parts.make_chat(parts.credentials, engine_slot);
  // The assistant holds on to the chat object itself; moving the unique_ptr into AppServices
  // afterwards does not move that object.
  std::unique_ptr<AssistantService> assistant = parts.make_assistant(parts.credentials, *chat);
  // AppServices frees the assistant before the chat service it was given.
  auto services = std::make_unique<AppServices>(std::move(store), std::move(engine_slot), std::move(account),
                                                std::move(chat), std::move(assistant), parts.credentials,
                                                std::move(parts.launcher), engine_events_loop);
  // The constructor registers the services, so this must come before the two calls below, which
  // are given only the app handle.
  auto running = std::make_unique<RunningServices>(app, std::move(services));
  running->services().assistant->respawn(app);
  running->services().chat->start_poller(app);
  if (app.mcp_mode()) {
    // A failed engine start is logged and setup goes on, so the bridge is still started.
    if (auto started = ensure_engine_started(app); !started.ok()) {
      base::diag("[mcp] ", "engine auto-start failed: " + started.error().message);
    }
    if (parts.start_mcp_bridge) running->keep_mcp_bridge(parts.start_mcp_bridge(app, parts.mcp_stdio));
  }
  return running;
}

// Does nothing when the services are gone or no engine is in the slot, which makes a second call
// harmless.
void on_window_destroyed(const AppHandle& app, base::Duration limit) {
  AppServices* services = app.find_services();
  if (!services) return;
  auto slot = services->engine_slot->lock();
  // Moving the handle out leaves the slot null, so later commands are told the engine is not
  // started.
  std::unique_ptr<engine::EngineHandle> handle = std::move(*slot);
  if (!handle) return;
  // The engine normally ends at once; a wedged one must not keep the window's thread forever.
  std::packaged_task<void()> stop([h = std::move(handle)]() mutable { h->shutdown(); });
  // A future from a packaged_task does not block in its destructor, unlike one from std::async, so
  // returning after the timeout really returns.
  auto done = stop.get_future();
  std::jthread stopper = base::spawn_named("engine-stop", std::move(stop));
  if (done.wait_for(limit) == std::future_status::ready) {
    stopper.join();
    return;
  }
  base::diag("[shell] ", "engine did not stop in time; the process ends without it");
  // Without this the jthread's destructor would join and wait for the wedged engine after all.
  stopper.detach();  // the process is ending; the wedged engine and its stopper go with it
}

}  // namespace shell
