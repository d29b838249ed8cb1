// McpBridge: the MCP server's handler. It serves the nine tools over the application's one engine,
// reached through the "engine slot" of AppServices, and keeps the last screenshot it returned so that
// a click can be placed in that screenshot's pixels.
//
// The tools work on the controller side only: none enables or stops a role or answers a consent
// prompt. Every tool that needs the engine starts it when none runs (ensure_engine_started), and none
// ever stops it. A tool's own failure is the text {"error":...,"kind":...,"ok":false} in a normal
// result; only arguments that do not fit the tool's parameters fail the call.
//
// Lock rules: "engine slot" is held for one step (a status snapshot, one queued command, or the
// screenshot wait of up to 5 s) and released before ensure_engine_started; "last shot" is held only to
// copy or replace its value, never with "engine slot".
//
// One thread: the one that runs the MCP service ("mcp-bridge"). The tools block it while they wait.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app_core/app_handle.hpp"
#include "base/clock.hpp"
#include "base/named_mutex.hpp"
#include "base/result.hpp"
#include "engine_handle/engine_command.hpp"
#include "engine_handle/screenshot_slot.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/protocol.hpp"

namespace engine {
class EngineHandle;
}

namespace mcp {

// Time as the tools see it: the monotonic clock their waits are measured on, and the pause that
// blocks the thread between polls and between a click's move and its press.
struct ToolTime {
  std::function<base::Instant()> now;
  std::function<void(base::Duration)> sleep;
  static ToolTime real();
};

struct BridgeOptions {
  ToolTime time = ToolTime::real();
  base::Duration screenshot_timeout = std::chrono::seconds(5);
};

class McpBridge final : public ToolHost {
 public:
  explicit McpBridge(app_core::AppHandle app, BridgeOptions options = {});

  using Handler = std::function<ToolCallOutcome(const nlohmann::json* arguments)>;
  struct ToolEntry {
    ToolSpec spec;
    Handler handler;
  };
  // tool_router() is the catalogue in registration order, each entry bound to its tool. Built afresh
  // for every listing and call.
  std::vector<ToolEntry> tool_router();

  std::vector<ToolInfo> list_tools() override;
  ToolCallOutcome call_tool(std::string_view name, const nlohmann::json* arguments) override;

 private:
  // with_engine() runs one step with the running engine under "engine slot", starting the engine first
  // when none runs. Errors: ensure_engine_started's text, "engine failed to start".
  template <class T>
  base::Result<T> with_engine(const std::function<base::Result<T>(engine::EngineHandle&)>& step);
  // send_input() queues one AgentInput list ("agent input rejected: {send error}").
  base::Status send_input(std::vector<engine::AgentInputAction> actions);

  ToolResult status();
  ToolResult connect(std::string device_code);
  ToolResult disconnect();
  ToolResult wait_connected(std::optional<std::uint64_t> timeout_ms);
  ToolResult screenshot();
  ToolResult click(double x, double y, const std::optional<std::string>& button);
  ToolResult key(const std::string& name);
  ToolResult type_text(std::string text);
  ToolResult scroll(std::int32_t delta_v);

  app_core::AppHandle app_;
  BridgeOptions options_;
  base::Guarded<std::optional<engine::Screenshot>> last_shot_{"last shot"};
};

}  // namespace mcp
