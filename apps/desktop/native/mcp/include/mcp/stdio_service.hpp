// The MCP service on the process's standard input and output: JSON-RPC messages one per line, read
// and answered in order on one thread. A tool that blocks holds every later request until it returns.
//
// Diagnostic lines on standard error: "[mcp] stdio server running" once the connection is set up;
// "[mcp] server error: {description}" when it cannot be ("connection closed: initialize request" when
// input ends first, "expect initialized request, but received: ..." for a first message that can
// begin no connection, "Send message error {error}, when {what}" when an answer cannot be written).
// The end of input after set-up ends the service without a word, and so does a stop request (the
// application ending). Typed text and tool arguments are never written to any diagnostic line.
#pragma once

#include <cstddef>
#include <stop_token>

#include "app_core/app_handle.hpp"
#include "app_core/owned_thread.hpp"
#include "app_core/mcp_stdio.hpp"
#include "mcp/protocol.hpp"

namespace mcp {

// The longest line taken; a longer one is answered with a parse error and skipped to its end.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// orvello_identity() is serverInfo: {"name":"orvello","version":<the project's version>}.
ServerIdentity orvello_identity();

// serve_stdio() runs the service with `tools` on the two descriptors until input ends, set-up fails, an
// answer cannot be written or `stop` is requested, on the calling thread (SIGPIPE is blocked on it, so
// a reader that went away is a write error, not the end of the process). It waits for the client only
// in poll(), beside the stop request, so a stop ends it at once unless a tool call is under way, which
// it lets finish. It owns the descriptors and releases them before it returns: closed, or pointed at
// /dev/null when they are 0, 1 or 2.
void serve_stdio(ToolHost& tools, app_core::McpStdio stdio, std::stop_token stop = {});

// mcp_bridge_main() is the body of thread "mcp-bridge": an McpBridge over `app` with an empty last
// shot, served by serve_stdio() until input ends or `stop` is requested.
void mcp_bridge_main(app_core::AppHandle app, app_core::McpStdio stdio, std::stop_token stop = {});

// start_mcp_bridge() starts thread "mcp-bridge" running mcp_bridge_main() and returns it to the caller,
// who owns it: request_stop() on the thread ends the service, `ended` becomes ready when it has, and
// then the thread can be joined. A thread that cannot be created is a broken invariant ("spawn mcp
// bridge").
app_core::OwnedThread start_mcp_bridge(const app_core::AppHandle& app, app_core::McpStdio stdio);

}  // namespace mcp
