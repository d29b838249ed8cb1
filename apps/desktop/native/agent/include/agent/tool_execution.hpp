// execute_tool(): carries out one tool call of the model on this machine (engine, saved machines,
// settings, chat, local tasks) and answers with a short text for the model, plus the JPEG for a
// successful screenshot.
//
// Nothing fails as a call: an unknown tool, a missing or mistyped argument, an engine that cannot be
// started and a store error all become the result text. Arguments are typed strictly: texts only as
// JSON strings, x and y any number, delta_v an integer within 64 bits, timeout_ms a non-negative
// integer, to_agent only JSON true; a value that is not an object has no arguments at all.
//
// Locks: store tools hold "store" for their store step, engine tools hold "engine slot" for their engine
// step (the whole screenshot wait and click included) and release it before ensure_engine_started;
// the two are never held together. Runs on the thread "assistant", one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/local_tasks.hpp"
#include "base/clock.hpp"

namespace app_core {
class AppHandle;
class ChatService;
}  // namespace app_core

namespace agent {

// The size of the last screenshot the model was shown: what click coordinates refer to.
struct LastShot {
  bool present = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ToolOutcome {
  std::string text;
  std::optional<std::string> image;  // the screenshot's JPEG as Base64 (standard alphabet, padded)
  bool failed = false;               // the call did not do its work: `text` says why
};

// answer_reports_failure(): whether a tool's answer says that the call did not do its work: "<what>
// failed: …", "<tool> requires …", "<what> was not run: …", "unknown tool: …", "unknown key name: …",
// "unknown recipe: …", "no screenshot yet …", "timed out in state …", or a local task's own failures
// (local_task_failed()).
bool answer_reports_failure(std::string_view text);

// Who asked for the turn. An instruction from a paired machine's assistant may read and answer that
// machine, nothing more: a tool that would share this screen, connect, send input, end a session,
// change settings or saved machines, run a local task or write to another machine is not run, and
// its text tells the model to ask the user at this machine, whose own request then runs it.
enum class TurnOrigin { LocalUser, PairedMachine };

struct ToolTiming {
  std::function<base::Instant()> now;            // empty: the monotonic clock
  std::function<void(base::Duration)> sleep;     // empty: this thread sleeps
  base::Duration screenshot_wait = std::chrono::seconds(5);
  base::Duration click_pause = std::chrono::milliseconds(80);
  base::Duration poll_interval = std::chrono::milliseconds(200);
};

struct ToolEnvironment {
  const app_core::AppHandle* app = nullptr;
  app_core::ChatService* chat = nullptr;  // what chat_send and chat_read go through
  LocalTaskBackend* tasks = nullptr;
  LocalTaskOptions task_options;
  ToolTiming timing;
  TurnOrigin origin = TurnOrigin::LocalUser;
  std::string peer;  // PairedMachine: the connection code of the machine whose assistant asked
};

ToolOutcome execute_tool(const ToolEnvironment& env, std::string_view name, const nlohmann::json& arguments,
                         LastShot& last_shot);

}  // namespace agent
