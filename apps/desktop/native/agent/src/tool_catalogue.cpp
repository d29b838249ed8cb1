/*
 * Turns a fixed table of tool descriptions into the JSON list that is sent to the model, and
 * resolves the key names the model may send back. specs() holds the table as plain views;
 * build_definitions() walks it once, parameters_of() builds each tool's argument schema and
 * tool_definition() wraps it in the function envelope. tool_definitions() keeps the result for the
 * rest of the program, so later calls only return a reference. key_scan_code() stands apart from
 * that path: it cleans a name and looks it up together with the local aliases.
 */
#include "tool_catalogue.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonio/utf8.hpp"

namespace agent {
namespace {

using nlohmann::json;

// One argument of a tool. The views own no text, so they must point at storage that lives as long
// as the table, as the string literals in specs() do.
struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;  // empty: the property carries none
  std::vector<std::string_view> choices;  // empty: no "enum"
};

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::vector<Property> properties;
  // Spelled exactly as in `properties`, since nothing here compares the two lists. An argument
  // left out, such as click's "button", is optional for the model.
  std::vector<std::string_view> required;
};

// The descriptions carry the protocol of use to the model (screenshot before click, wait_connected
// after connect, to_agent for the other machine's assistant), so their words are fixed.
const std::vector<ToolSpec>& specs() {
  // Built on the first call; the language makes other threads wait until it is complete. Rows
  // follow ToolSpec's field order, so a trailing "{}, {}" means no properties and nothing
  // required.
  static const std::vector<ToolSpec> kSpecs = {
      {"status", "App + session status: host/controller states, session id, viewer, counters (JSON text).", {}, {}},
      {"machines_list", "Saved remote machines (name + connection code + presence when signed in).", {}, {}},
      {"machine_add",
       "Save a remote machine for one-click access later.",
       {{"name", "string", "Display name, e.g. \"Mom's PC\"", {}},
        {"code", "string", "The machine's connection code (16 hex chars)", {}}},
       {"name", "code"}},
      {"machine_remove", "Remove a saved machine by its code.", {{"code", "string", "", {}}}, {"code"}},
      {"machine_rename",
       "Rename a saved machine.",
       {{"code", "string", "", {}}, {"name", "string", "", {}}},
       {"code", "name"}},
      {"settings_get", "Current app settings (device name, signaling URL, quality, scale, provider).", {}, {}},
      {"settings_set",
       "Change an app setting. Only the listed fields exist.",
       {{"device_name", "string", "", {}},
        {"signaling_base_url", "string", "", {}},
        {"default_quality", "string", "", {"auto", "low", "balanced", "high"}},
        {"default_viewer_scale", "string", "", {"fit", "one_to_one"}},
        {"agent_model", "string", "", {}}},
       {}},
      {"this_machine_code", "This machine's own connection code (what the other side types to reach us).", {}, {}},
      {"host_start", "Start sharing this machine (host role): others may connect with our consent.", {}, {}},
      {"host_stop", "Stop sharing this machine.", {}, {}},
      {"connect",
       "Connect to a remote machine by its connection code. The host human still accepts a consent prompt unless "
       "paired.",
       {{"code", "string", "", {}}},
       {"code"}},
      {"disconnect", "Disconnect the current session.", {}, {}},
      {"wait_connected",
       "Wait up to timeout_ms (default 30000) for the session to become Connected (host accepted).",
       {{"timeout_ms", "integer", "", {}}},
       {}},
      {"screenshot",
       "See the remote machine's screen (JPEG image + dimensions). Coordinates for click() are THIS image's pixels. "
       "Requires a connected session.",
       {},
       {}},
      {"click",
       "Click on the remote screen at the last screenshot's pixel coordinates.",
       {{"x", "number", "", {}}, {"y", "number", "", {}}, {"button", "string", "", {"left", "right", "middle"}}},
       {"x", "y"}},
      {"type_text",
       "Type text on the remote machine (Unicode; use for anything printable).",
       {{"text", "string", "", {}}},
       {"text"}},
      {"press_key",
       "Press a named key once on the remote machine: escape, enter, tab, backspace, delete, home, end, pageup, "
       "pagedown, up, down, left, right, space, alt, ctrl, shift, win, f1..f12.",
       {{"name", "string", "", {}}},
       {"name"}},
      {"scroll",
       "Scroll the remote wheel: positive = up, negative = down.",
       {{"delta_v", "integer", "", {}}},
       {"delta_v"}},
      {"chat_send",
       "Send a chat message to a machine (works with or without a session; paired machines only outside sessions). "
       "Use to_agent=true to address the other machine's assistant with an instruction (it will execute and reply).",
       {{"code", "string", "The machine's connection code", {}},
        {"text", "string", "", {}},
        {"to_agent", "boolean", "Address the peer's assistant (agent-to-agent instructions)", {}}},
       {"code", "text"}},
      {"chat_read", "Read chat history with a machine (newest last).", {{"code", "string", "", {}}}, {"code"}},
      {"local_task",
       "Run a named maintenance recipe ON THIS MACHINE (the local user's own request, or an instruction from a paired "
       "machine's assistant). Recipes: temp_clean (delete temp files older than 24h + empty the trash), "
       "set_display_language (the user's locale, needs tag like pt-PT), system_info (disk space, memory, "
       "Linux version). Journaled; nothing else is executable.",
       {{"recipe", "string", "", {"temp_clean", "set_display_language", "system_info"}},
        {"tag", "string", "BCP-47 language tag for set_display_language, e.g. pt-PT or en-US", {}}},
       {"recipe"}},
  };
  return kSpecs;
}

// Starts from json::array() because a default json value is null: a tool with no required
// arguments must get "required": [], not null.
json strings(const std::vector<std::string_view>& items) {
  json out = json::array();
  for (const auto item : items) out.push_back(std::string(item));
  return out;
}

// Builds the JSON schema of one tool's arguments. Starting from json::object() gives a tool
// without arguments "properties": {} instead of null.
json parameters_of(const ToolSpec& spec) {
  json properties = json::object();
  for (const Property& p : spec.properties) {
    // The inner braces form a key and value pair, which nlohmann reads as an object. The optional
    // keys are added only when filled, so click's "button" becomes {"enum": ["left", "right",
    // "middle"], "type": "string"} with no description.
    json property = {{"type", std::string(p.type)}};
    if (!p.description.empty()) property["description"] = std::string(p.description);
    if (!p.choices.empty()) property["enum"] = strings(p.choices);
    properties[std::string(p.name)] = std::move(property);
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", strings(spec.required)}};
}

// Keeps the table's order, which is the order in which the model sees the tools.
json build_definitions() {
  json list = json::array();
  for (const ToolSpec& spec : specs()) list.push_back(tool_definition(spec.name, spec.description, parameters_of(spec)));
  return list;
}

// press_key's other names for the keys of protocol::key_named(). "windows" names the super (logo) key:
// it is a value of press_key's "key" parameter that models send, so it stays.
constexpr protocol::KeyAlias kKeyAliases[] = {
    {"esc", "escape"}, {"return", "enter"}, {"del", "delete"}, {"control", "ctrl"}, {"windows", "win"},
};

}  // namespace

json tool_definition(std::string_view name, std::string_view description, json parameters) {
  // Each inner list is a string followed by one value, so nlohmann builds objects here and not
  // arrays. The views are copied into strings that the JSON owns, so the caller's text need not
  // outlive the call.
  return {{"type", "function"},
          {"function",
           {{"name", std::string(name)}, {"description", std::string(description)}, {"parameters", std::move(parameters)}}}};
}

const json& tool_definitions() {
  // Callers share this one object by reference; it is const, so reading it from several threads
  // needs no lock.
  static const json kDefinitions = build_definitions();
  return kDefinitions;
}

// Cleaning comes before the lookup, so " Return " becomes "return", which the alias table maps to
// "enter".
std::optional<ScanKey> key_scan_code(std::string_view name) {
  return protocol::key_named(utf8::to_ascii_lower(utf8::trim(name)), kKeyAliases);
}

}  // namespace agent
