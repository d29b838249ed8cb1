// The system message that opens every request of the assistant: who the model is, its rules, and
// where this machine stands (its code and name, the engine's session state, the saved machines).
//
// system_prompt() reads everything afresh, so a change made by a tool shows in the next request of the
// same turn. Building it also starts the engine when it is not running.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {
struct EngineStatus;
}
namespace app_core {
class AppHandle;
}
namespace store {
struct Favorite;
}

namespace agent {

inline constexpr std::string_view kEngineNotRunning = "engine not running";

struct PromptContext {
  std::string device_id;
  std::string device_name;  // as stored; empty shows as "(unnamed)"
  std::string session;      // engine_status_line() or kEngineNotRunning
  std::vector<store::Favorite> machines;
};

// format_system_prompt() fills the fixed template with the four values; the text ends with the last
// saved-machines line (or "  (none saved yet)"), with no line feed after it.
std::string format_system_prompt(const PromptContext& context);

// engine_status_line() is "host={}, controller={}, session=None" or `session=Some("id")`.
std::string engine_status_line(const engine::EngineStatus& status);

// system_prompt() copies the settings and favorites under "store", releases it, calls
// ensure_engine_started (its error only means "engine not running"), then takes a fresh status under
// "engine slot" alone. Runs on the thread "assistant"; never fails.
std::string system_prompt(const app_core::AppHandle& app);

}  // namespace agent
