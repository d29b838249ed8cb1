// The five events the assistant sends to the page, each a compact JSON object whose "kind" names the
// variant (keys in ascending byte order):
//   "assistant://message" {"content","kind":"message","role"}   role "user", "peer-agent" or "assistant"
//   "assistant://tool"    {"kind":"tool_call","name","ok","summary"}   ok false: the call failed
//   "assistant://busy"    {"kind":"busy","on"}
//   "assistant://done"    {"kind":"done","ok"}
//   "assistant://error"   {"kind":"error","message"}
// A failure to deliver an event is ignored. Any thread.
#pragma once

#include <string_view>

namespace app_core {
class AppHandle;
}

namespace agent {

void emit_message(const app_core::AppHandle& app, std::string_view role, std::string_view content);
void emit_tool_call(const app_core::AppHandle& app, std::string_view name, std::string_view summary, bool ok);
void emit_busy(const app_core::AppHandle& app, bool on);
void emit_done(const app_core::AppHandle& app, bool ok);
void emit_error(const app_core::AppHandle& app, std::string_view message);

}  // namespace agent
