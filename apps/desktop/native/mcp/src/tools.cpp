/*
 * Builds the list of MCP tools and runs each one against the engine. call_tool() finds an entry by
 * its name; the entry's handler reads the JSON arguments into a typed record, or refuses the call,
 * and passes the values to the tool's method. Those methods reach the engine through
 * with_engine(), mouse, key and text input by way of send_input(), and turn failures into an error
 * result that names the tool. The state they share is last_shot_: screenshot() writes it and
 * click() reads it, so a click needs an earlier screenshot.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_core/app_services.hpp"
#include "app_core/engine_start.hpp"
#include "app_core/saved_machines.hpp"
#include "app_core/session_gate.hpp"
#include "app_core/status_reply.hpp"
#include "base/base64.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/wheel_clicks.hpp"
#include "jsonio/utf8.hpp"
#include "mcp/bridge.hpp"
#include "protocol/key_names.hpp"
#include "store/connection_code.hpp"
#include "tool_params.hpp"

namespace mcp {
namespace {

using nlohmann::json;
using engine::AgentInputAction;
using protocol::ButtonState;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultWaitMs = 30000;
// A longer request is cut to this without an error: asking for 500000 ms waits 120000 ms.
constexpr std::uint64_t kMaxWaitMs = 120000;
constexpr base::Duration kPollInterval = 200ms;
// The time between moving the pointer and pressing the button in click().
constexpr base::Duration kClickPause = 80ms;

ToolResult ok_result(std::string_view detail) { return text_result(mcp_ok_result(detail)); }
ToolResult err_result(std::string_view kind, std::string_view error) { return text_result(mcp_err_result(kind, error)); }

// normalised() maps a pixel of an image `extent` pixels long onto 0..65535, halves away from zero; a
// value that is not a number is 0.
std::uint16_t normalised(double pixel, std::uint32_t extent) {
  // An extent of 0 counts as 1, which keeps the division defined. Pixel 640 of 1280 gives 32767.5
  // and so 32768; pixel 180 of 720 gives 16383.75 and so 16384.
  const double scaled = std::round(pixel / static_cast<double>(std::max<std::uint32_t>(extent, 1)) * 65535.0);
  // This must come before the clamp: NaN passes through std::clamp unchanged, and converting it to
  // an integer is undefined. Infinities need no such test, as the clamp brings them to 0 or 65535.
  if (std::isnan(scaled)) return 0;
  return static_cast<std::uint16_t>(std::clamp(scaled, 0.0, 65535.0));
}

// A missing or unknown name gives the left button and not an error. Case and outer blanks do not
// matter: " Right " is the right button.
protocol::MouseButton button_named(const std::optional<std::string>& name) {
  if (!name) return protocol::MouseButton::Left;
  const std::string wanted = utf8::to_ascii_lower(utf8::trim(*name));
  if (wanted == "right") return protocol::MouseButton::Right;
  if (wanted == "middle") return protocol::MouseButton::Middle;
  return protocol::MouseButton::Left;
}

// The key tool's other names for the keys of protocol::key_named(). "windows" names the super (logo)
// key: MCP clients send it as a key name, so it stays.
constexpr protocol::KeyAlias kKeyAliases[] = {
    {"esc", "escape"},         {"return", "enter"},     {"del", "delete"},      {"page_up", "pageup"},
    {"page_down", "pagedown"}, {"arrow_up", "up"},      {"arrow_down", "down"}, {"arrow_left", "left"},
    {"arrow_right", "right"},  {"left_alt", "alt"},     {"control", "ctrl"},    {"left_ctrl", "ctrl"},
    {"left_shift", "shift"},   {"windows", "win"},
};
// Insert, a key that only this tool presses (set-1 code 0x52 with the E0 prefix).
constexpr protocol::KeyCode kInsert{0x52, true};

// Case and outer blanks are dropped first, so the aliases have to be written in lower case: " ESC
// " becomes "esc", which the alias table turns into "escape". An unknown name gives nullopt, which
// key() reports.
std::optional<protocol::KeyCode> key_named(std::string_view given) {
  const std::string wanted = utf8::to_ascii_lower(utf8::trim(given));
  if (wanted == "insert" || wanted == "ins") return kInsert;
  return protocol::key_named(wanted, kKeyAliases);
}

// The arguments a tool reads: none counts as an empty object.
const json& arguments_or_empty(const json* arguments) {
  // Static, because the function returns a reference that has to stay valid after it returns.
  static const json empty = json::object();
  return arguments ? *arguments : empty;
}

template <class Params>
using Reader = base::Result<Params> (*)(const json&);

// with_params() reads the tool's record and runs the tool, or refuses the call.
template <class Params, class Tool>
McpBridge::Handler with_params(Reader<Params> read, Tool tool) {
  // The reader and the tool are captured by value, so the handler can be stored and called after
  // with_params() has returned.
  return [read, tool](const json* arguments) -> ToolCallOutcome {
    auto params = read(arguments_or_empty(arguments));
    // When the arguments do not fit the record, the tool is not run at all and the engine is not
    // touched.
    if (!params.ok()) return deserialize_failure(params.error());
    return tool(std::move(*params));
  };
}

}  // namespace

// The clock is monotonic, so a change of the system's wall time cannot stretch or shorten a wait.
ToolTime ToolTime::real() {
  return {base::monotonic_now, [](base::Duration d) { std::this_thread::sleep_for(d); }};
}

McpBridge::McpBridge(app_core::AppHandle app, BridgeOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

// Pairs every entry of kToolSpecs with a handler and keeps the order of that table. The list is
// built anew on each call, and its handlers capture this, so they must not outlive the bridge.
std::vector<McpBridge::ToolEntry> McpBridge::tool_router() {
  std::vector<ToolEntry> entries;
  for (const ToolSpec& spec : kToolSpecs) {
    Handler handler;
    switch (spec.params) {
      case ParamRecord::None:
        // Several tools take no parameters, so the record kind alone cannot choose the method and
        // the name decides. A new tool of this kind needs its own line here, or its handler stays
        // empty.
        if (spec.name == "kestrum_status") handler = [this](const json*) -> ToolCallOutcome { return status(); };
        if (spec.name == "kestrum_disconnect") handler = [this](const json*) -> ToolCallOutcome { return disconnect(); };
        if (spec.name == "kestrum_screenshot") handler = [this](const json*) -> ToolCallOutcome { return screenshot(); };
        break;
      case ParamRecord::Connect:
        handler = with_params<ConnectParams>(read_connect_params, [this](ConnectParams p) {
          return connect(std::move(p.device_code));
        });
        break;
      case ParamRecord::Click:
        handler = with_params<ClickParams>(read_click_params,
                                                  [this](ClickParams p) { return click(p.x, p.y, p.button); });
        break;
      case ParamRecord::TypeText:
        handler = with_params<TypeTextParams>(read_type_text_params, [this](TypeTextParams p) {
          return type_text(std::move(p.text));
        });
        break;
      case ParamRecord::Key:
        handler = with_params<KeyParams>(read_key_params, [this](KeyParams p) { return key(p.name); });
        break;
      case ParamRecord::Scroll:
        handler = with_params<ScrollParams>(read_scroll_params,
                                                   [this](ScrollParams p) { return scroll(p.delta_v); });
        break;
      case ParamRecord::Wait:
        handler = with_params<WaitParams>(read_wait_params,
                                                 [this](WaitParams p) { return wait_connected(p.timeout_ms); });
        break;
    }
    entries.push_back({spec, std::move(handler)});
  }
  return entries;
}

std::vector<ToolInfo> McpBridge::list_tools() {
  std::vector<ToolInfo> tools;
  for (const auto& entry : tool_router()) {
    // The name and description are copied, but the schema is passed as a pointer to what
    // input_schema() returns.
    tools.push_back({std::string(entry.spec.name), std::string(entry.spec.description), &input_schema(entry.spec.params)});
  }
  return tools;
}

ToolCallOutcome McpBridge::call_tool(std::string_view name, const json* arguments) {
  for (auto& entry : tool_router()) {
    // The match is exact, including case. A null arguments pointer is passed on; handlers made by
    // with_params() read it as an empty object.
    if (entry.spec.name == name) return entry.handler(arguments);
  }
  return RpcError{kInvalidParams, "tool not found"};
}

// Runs one step on the started engine and brings its result out through a local optional. An
// engine that cannot be started and a step that fails both end up as the returned error.
template <class T>
base::Result<T> McpBridge::with_engine(const std::function<base::Result<T>(engine::EngineHandle&)>& step) {
  std::optional<base::Result<T>> out;
  ORV_TRY(app_core::with_started_engine(app_, [&](engine::EngineHandle& h) { out.emplace(step(h)); }));
  // Reached only when with_started_engine() reported success; the dereference relies on the step
  // having been run by then.
  return std::move(*out);
}

// Sends all the actions as one engine command, after checking that the engine's status allows
// input.
base::Status McpBridge::send_input(std::vector<AgentInputAction> actions) {
  auto sent = with_engine<bool>([&](engine::EngineHandle& h) -> base::Result<bool> {
    // The engine drops input that has no session to go to: say so instead of "sent".
    if (auto refused = app_core::input_refusal(h.status())) return base::state_error(*refused);
    // The actions are moved out of the captured vector, so this step can be run only once per
    // call.
    if (auto s = h.send(engine::EngineCommand::AgentInput{std::move(actions)}); !s.ok()) {
      return base::state_error("agent input rejected: " + s.error().message);
    }
    // The value carries nothing; it only gives with_engine() a type to return, and the caller
    // looks at ok() alone.
    return true;
  });
  if (!sent.ok()) return sent.error();
  return {};
}

ToolResult McpBridge::status() {
  auto text = with_engine<std::string>([](engine::EngineHandle& h) -> base::Result<std::string> {
    return app_core::status_reply_text(app_core::status_reply(h.status()));
  });
  if (!text.ok()) return err_result("status", text.error().message);
  // The status text goes out as it is, without the wrapping that ok_result() adds.
  return text_result(std::move(*text));
}

ToolResult McpBridge::connect(std::string device_code) {
  // The code is checked before the engine is involved, so a malformed one is refused without
  // starting it.
  auto code = store::read_connection_code(device_code);
  if (!code.ok()) return err_result("connect", code.error().message);
  const std::string name = app_core::saved_machine_name(app_, *code);
  // The engine refuses a connect it cannot start only later, as an event: check its state first.
  auto queued = with_engine<bool>([&](engine::EngineHandle& h) -> base::Result<bool> {
    if (auto refused = app_core::connect_refusal(h.status())) return base::state_error(*refused);
    ORV_TRY(h.send(engine::EngineCommand::Connect{*code, name}));
    return true;
  });
  if (!queued.ok()) return err_result("connect", queued.error().message);
  // Success means that the command was queued, not that a session exists; wait_connected() or
  // repeated status calls show the outcome.
  return ok_result("connect requested \u2014 wait for host consent, then poll kestrum_status");
}

ToolResult McpBridge::disconnect() {
  auto queued = with_engine<bool>([](engine::EngineHandle& h) -> base::Result<bool> {
    if (auto refused = app_core::disconnect_refusal(h.status())) return base::state_error(*refused);
    ORV_TRY(h.send(engine::EngineCommand::Disconnect{}));
    return true;
  });
  if (!queued.ok()) return err_result("disconnect", queued.error().message);
  return ok_result("disconnect sent");
}

// Polls the controller's state until it is "Connected" or the time is up. An engine error ends the
// wait at once.
ToolResult McpBridge::wait_connected(std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t limit_ms = std::min(timeout_ms.value_or(kDefaultWaitMs), kMaxWaitMs);
  const base::Instant deadline = options_.time.now() + std::chrono::milliseconds(limit_ms);
  while (true) {
    auto state = with_engine<std::string>(
        [](engine::EngineHandle& h) -> base::Result<std::string> { return h.status().controller_state; });
    if (!state.ok()) return err_result("wait_connected", state.error().message);
    // Connected wins even when the poll that saw it ended past the deadline.
    if (*state == "Connected") return ok_result("session connected");
    // The check follows the poll, so a timeout of 0 still reads the state once. The last sleep is
    // not shortened, so a wait can run past its limit by about one poll interval.
    if (options_.time.now() >= deadline) return err_result("wait_connected", "timed out in state " + *state);
    options_.time.sleep(kPollInterval);
  }
}

ToolResult McpBridge::screenshot() {
  const base::Duration timeout = options_.screenshot_timeout;
  auto shot = with_engine<engine::Screenshot>([timeout](engine::EngineHandle& h) -> base::Result<engine::Screenshot> {
    // Checked before waiting, so that a caller without a session gets the specific refusal instead
    // of the general timeout text.
    if (auto refused = app_core::input_refusal(h.status())) return base::state_error(*refused);
    auto got = h.wait_screenshot(timeout);
    if (!got) return base::timeout_error("no screenshot: no live session, decode stalled, or timeout");
    return std::move(*got);
  });
  if (!shot.ok()) return err_result("screenshot", shot.error().message);
  // The image data and the text are made before the screenshot is moved into last_shot_ below;
  // afterwards its fields can no longer be relied on.
  std::string data = base::to_base64(shot->jpeg);
  std::string text = "screenshot " + std::to_string(shot->width_px) + "x" + std::to_string(shot->height_px) +
                     " px (frame " + std::to_string(shot->frame_width_px) + "x" + std::to_string(shot->frame_height_px) +
                     "). kestrum_click x,y use these pixel coordinates.";
  {
    // Only a successful screenshot gets here, so a failed one leaves the earlier sizes in force
    // for click().
    auto last = last_shot_.lock();
    *last = std::move(*shot);
  }
  ToolResult result;
  result.content.push_back({ContentItem::Kind::Image, std::move(data), "image/jpeg"});
  result.content.push_back({ContentItem::Kind::Text, std::move(text), {}});
  return result;
}

// x and y are pixels of the last screenshot's image, not of the remote frame, whose size may
// differ.
ToolResult McpBridge::click(double x, double y, const std::optional<std::string>& button) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    // The lock is held just long enough to copy the two sizes, not during the pause or the engine
    // calls.
    auto last = last_shot_.lock();
    if (!*last) return err_result("click", "no screenshot yet \u2014 call kestrum_screenshot first");
    width = (*last)->width_px;
    height = (*last)->height_px;
  }
  const AgentInputAction::MouseMove move{normalised(x, width), normalised(y, height)};
  // The move is a command of its own so that the pause can follow it. If the press is then
  // refused, the pointer has already moved.
  if (auto s = send_input({move}); !s.ok()) return err_result("click", s.error().message);
  options_.time.sleep(kClickPause);
  const protocol::MouseButton which = button_named(button);
  // Press and release travel in one command, so a rejected send drops both and does not leave the
  // button held down.
  if (auto s = send_input({AgentInputAction::MouseButton{which, ButtonState::Down},
                           AgentInputAction::MouseButton{which, ButtonState::Up}});
      !s.ok()) {
    return err_result("click", s.error().message);
  }
  return ok_result("click sent");
}

// Presses and releases a single key. Each call is complete in itself, so a modifier cannot be held
// for a later call.
ToolResult McpBridge::key(const std::string& name) {
  const std::optional<protocol::KeyCode> k = key_named(name);
  if (!k) return err_result("key", "unknown key name: " + name);
  if (auto s = send_input({AgentInputAction::Key{k->scan_code, k->extended, ButtonState::Down},
                           AgentInputAction::Key{k->scan_code, k->extended, ButtonState::Up}});
      !s.ok()) {
    return err_result("key", s.error().message);
  }
  return ok_result("key sent");
}

ToolResult McpBridge::type_text(std::string text) {
  if (text.empty()) return err_result("type_text", "empty text");
  if (auto s = send_input({AgentInputAction::Text{std::move(text)}}); !s.ok()) {
    return err_result("type_text", s.error().message);
  }
  return ok_result("text sent");
}

ToolResult McpBridge::scroll(std::int32_t delta_v) {
  // The argument counts wheel clicks, which wheel_delta_of_clicks() converts to the engine's unit.
  // The horizontal part is always 0.
  if (auto s = send_input({AgentInputAction::Wheel{engine::wheel_delta_of_clicks(delta_v), 0}}); !s.ok()) {
    return err_result("scroll", s.error().message);
  }
  return ok_result("scroll sent");
}

}  // namespace mcp
