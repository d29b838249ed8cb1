// ensure_engine_started(): the one way to a running engine, for engine_start, start-up with --mcp,
// the MCP server and the assistant.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app_core/status_reply.hpp"
#include "base/result.hpp"

namespace engine {
class EngineHandle;
}

namespace app_core {

class AppHandle;

inline constexpr std::string_view kEngineNotStarted = "engine not started (set the signaling URL and go online first)";
inline constexpr std::string_view kNoSignalingServer =
    "No signaling server configured. Open Settings and set the service URL (the local development service, started "
    "with orvello-dev-server, is http://127.0.0.1:8787).";

// When an engine runs, its status; otherwise reads the settings, fails with kNoSignalingServer for a
// blank signaling URL (or with the plain-http text for http:// to another machine), starts the
// signaling client, the engine and the thread "engine-events" running AppServices::forward_events
// (kept in AppServices::engine_events), keeps the handle in "engine slot" and returns the first
// status. Starts are serialised: two callers get one engine. A forwarder that cannot be started
// fails with "event forwarder spawn: {error}" and the new engine is shut down. The caller must hold
// neither "store" nor "engine slot".
base::Result<EngineStatusReply> ensure_engine_started(const AppHandle& app);

// engine_restart_refusal(): why the running engine cannot be restarted now (a connection request,
// an attempt or a session is under way, and a restart would cut it), or nothing (also when no engine
// runs). Takes "engine slot" briefly.
std::optional<std::string> engine_restart_refusal(const AppHandle& app);

// restart_engine(): a running engine is shut down and a new one started from the settings as they are
// now (a blank signaling URL leaves it stopped), with the roles that were on turned on again; it is
// how a changed service address reaches the engine's signaling. Nothing happens when no engine runs.
// Answers whether an engine was running (and so was restarted, or stopped for a blank URL). Errors:
// those of the engine start, and the queueing texts. The caller must hold neither "store" nor
// "engine slot".
base::Result<bool> restart_engine(const AppHandle& app);

// with_started_engine() runs `step` once with the running engine while holding "engine slot". With an
// empty slot it releases the lock, calls ensure_engine_started (whose error it returns), takes the
// lock again and fails with "engine failed to start" when the slot is still empty. The caller must
// hold neither "store" nor "engine slot".
base::Status with_started_engine(const AppHandle& app, const std::function<void(engine::EngineHandle&)>& step);

}  // namespace app_core
