/*
 * Wraps each assistant event in a JSON object with a fixed "kind" and hands it to the application
 * handle as compact text, through one local helper and with no state kept between calls.
 */
#include "assistant_events.hpp"

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "jsonio/value.hpp"

namespace agent {
namespace {

void emit(const app_core::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  app.emit(name, jsonio::compact_text(payload));  // the page may be gone; nothing to do about it here
}

}  // namespace

// Role and content are copied into the JSON value, so the caller's views need to last only for
// this call.
void emit_message(const app_core::AppHandle& app, std::string_view role, std::string_view content) {
  emit(app, "assistant://message", {{"kind", "message"}, {"role", std::string(role)}, {"content", std::string(content)}});
}

void emit_tool_call(const app_core::AppHandle& app, std::string_view name, std::string_view summary, bool ok) {
  emit(app, "assistant://tool",
       {{"kind", "tool_call"}, {"name", std::string(name)}, {"ok", ok}, {"summary", std::string(summary)}});
}

void emit_busy(const app_core::AppHandle& app, bool on) {
  emit(app, "assistant://busy", {{"kind", "busy"}, {"on", on}});
}

void emit_done(const app_core::AppHandle& app, bool ok) {
  emit(app, "assistant://done", {{"kind", "done"}, {"ok", ok}});
}

void emit_error(const app_core::AppHandle& app, std::string_view message) {
  emit(app, "assistant://error", {{"kind", "error"}, {"message", std::string(message)}});
}

}  // namespace agent
