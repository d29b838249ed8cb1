/*
 * Speaks the server's side of one MCP connection, one line of text at a time. handle_line() parses
 * a line, classify() sorts it into request, notification, response or invalid, and phase_ decides
 * what may follow: set-up first, then serving, then ended. Requests pass check_meta(), apart from
 * initialize, and reach dispatch(), which asks the ToolHost for anything about tools. Answers are
 * returned as text for the caller to write, and nullopt means there is nothing to send.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "jsonio/text_reader.hpp"
#include "jsonio/value.hpp"
#include "mcp/protocol.hpp"

namespace mcp {
namespace {

using nlohmann::json;

// Must stay the beginning of the message that deserialize_failure() in catalogue.cpp builds,
// because call_tool() compares against it.
constexpr std::string_view kDeserializeFailure = "failed to deserialize parameters:";
// How much of a method name a diagnostic line quotes.
constexpr std::size_t kQuotedMethodBytes = 64;

bool is_supported(std::string_view version) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) != kSupportedVersions.end();
}

json supported_versions() {
  json list = json::array();
  for (const auto v : kSupportedVersions) list.push_back(std::string(v));
  return list;
}

json capabilities() { return json{{"tools", json::object()}}; }

std::string envelope(const json& id, std::string_view member, json body) {
  json message = json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message[std::string(member)] = std::move(body);
  return jsonio::compact_text(message);
}

std::string result_line(const json& id, json result) { return envelope(id, "result", std::move(result)); }

std::string error_line(const json& id, std::int32_t code, std::string message, const json* data = nullptr) {
  json error = {{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = *data;
  return envelope(id, "error", std::move(error));
}

// Returns nullptr both for a missing key and for a value that is not an object, so lookups can be
// chained without a type check. A key that holds null still gives a pointer. The pointer leads
// into the object and lasts only as long as that does.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// One line read as a JSON-RPC message.
struct Message {
  enum class Kind { Request, Notification, Response, Invalid };
  Kind kind = Kind::Invalid;
  json id;  // null unless a valid id was given
  std::string method;
  // Starts as an empty object, so a request without params passes the later checks that params is
  // a map.
  json params = json::object();
  std::string invalid_reason;
};

bool valid_id(const json& id) { return id.is_string() || id.is_number(); }

// Sorts a parsed value by its members. A method makes it a request or a notification, whatever
// else it holds; only without one is it tested as a response. In every invalid case invalid_reason
// is set and kind keeps its initial Invalid.
Message classify(const json& value) {
  Message m;
  if (!value.is_object()) {
    m.invalid_reason = "a message is a JSON object, not a " + std::string(value.is_array() ? "sequence" : "value");
    return m;
  }
  const json* id = member(value, "id");
  // Taken before the other checks, so that the error for an otherwise invalid message can still
  // carry the client's id.
  if (id && valid_id(*id)) m.id = *id;
  const json* version = member(value, "jsonrpc");
  if (!version || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    m.invalid_reason = "jsonrpc must be \"2.0\"";
    return m;
  }
  if (const json* method = member(value, "method")) {
    if (!method->is_string()) {
      m.invalid_reason = "method must be a string";
      return m;
    }
    // An id that is present but unusable, null included, makes the message invalid. It must not
    // pass as a notification, since the client would then wait for an answer in vain.
    if (id && !valid_id(*id)) {
      m.invalid_reason = "id must be a string or a number";
      return m;
    }
    m.method = method->get<std::string>();
    // Any type is let through here, even an explicit null, which replaces the empty object.
    // check_meta() and handle_request() refuse what is not a map.
    if (const json* params = member(value, "params")) m.params = *params;
    m.kind = id ? Message::Kind::Request : Message::Kind::Notification;
    return m;
  }
  const bool has_result = member(value, "result") != nullptr;
  const bool has_error = member(value, "error") != nullptr;
  // Exactly one of result and error must be present: both together, or neither, is no response.
  if (id && valid_id(*id) && has_result != has_error) {
    m.kind = Message::Kind::Response;
    return m;
  }
  m.invalid_reason = "neither a request, a notification nor a response";
  return m;
}

// quote_method() is a method name fit for a diagnostic line: quoted and escaped, cut short.
std::string quote_method(std::string_view method) {
  if (method.size() <= kQuotedMethodBytes) return jsonio::debug_quoted(method);
  // The byte at the cut is the first one dropped. If it continues a UTF-8 character, the cut moves
  // back to where that character starts: with a two-byte character at offsets 63 and 64, the cut
  // goes from 64 to 63 and the whole character is left out.
  std::size_t cut = kQuotedMethodBytes;
  while (cut > 0 && (static_cast<unsigned char>(method[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
  return jsonio::debug_quoted(method.substr(0, cut)) + "...";
}

json content_value(const ContentItem& item) {
  switch (item.kind) {
    case ContentItem::Kind::Text: return json{{"type", "text"}, {"text", item.text}};
    // An image item keeps its data in the same text field that a text item uses for its words.
    case ContentItem::Kind::Image: return json{{"type", "image"}, {"data", item.text}, {"mimeType", item.mime_type}};
  }
  return json::object();
}

json tool_result_value(const ToolResult& result) {
  json content = json::array();
  for (const auto& item : result.content) content.push_back(content_value(item));
  return json{{"content", std::move(content)}, {"isError", result.is_error}};
}

}  // namespace

// Picks the version for an initialize answer. A supported version is echoed, except
// kNewestVersion: asking for that one, or for one not in the list, gives kNewestInitializeVersion.
// The views returned point at constants, not at the argument.
std::string_view negotiate_version(std::string_view requested) {
  for (const auto v : kSupportedVersions) {
    if (v == requested && v != kNewestVersion) return v;
  }
  return kNewestInitializeVersion;
}

ToolResult text_result(std::string text) {
  ToolResult r;
  r.content.push_back({ContentItem::Kind::Text, std::move(text), {}});
  return r;
}

McpSession::McpSession(ToolHost& tools, ServerIdentity identity) : tools_(tools), identity_(std::move(identity)) {}

// Blank lines are skipped without an answer. Text that does not parse, or is no valid message, is
// answered with an error but leaves the phase alone, so a client may still try again during
// set-up.
std::optional<std::string> McpSession::handle_line(std::string_view line) {
  if (phase_ == Phase::Ended) return std::nullopt;
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
  auto parsed = jsonio::parse_value(line);
  if (!parsed.ok()) return error_line(nullptr, kParseError, "Parse error: " + parsed.error().message);
  const Message m = classify(*parsed);
  if (m.kind == Message::Kind::Invalid) return error_line(m.id, kInvalidRequest, "Invalid Request: " + m.invalid_reason);
  if (phase_ == Phase::SettingUp) {
    switch (m.kind) {
      case Message::Kind::Request: return handle_setup_request(m.id, m.method, m.params);
      // A well-formed message that is no request ends the session during set-up. There is no id to
      // answer, so the reason is left in setup_failure_ for the caller to report.
      case Message::Kind::Notification:
        fail_setup("expect initialized request, but received: notification " + quote_method(m.method));
        return std::nullopt;
      case Message::Kind::Response:
        fail_setup("expect initialized request, but received: a response");
        return std::nullopt;
      case Message::Kind::Invalid: break;
    }
    return std::nullopt;
  }
  // Notifications (initialized, cancelled, progress, ...) need no answer, and this server sends no
  // request of its own, so a client's response has nothing to match.
  if (m.kind != Message::Kind::Request) return std::nullopt;
  return handle_request(m.id, m.method, m.params);
}

// Answers a line the caller never passed on, such as one that was too long, as a parse error with
// a null id. The phase stays as it was.
std::optional<std::string> McpSession::refuse_line(std::string_view reason) {
  if (phase_ == Phase::Ended) return std::nullopt;
  return error_line(nullptr, kParseError, "Parse error: " + std::string(reason));
}

// The old phase must be read before it is overwritten: input that ends during set-up is a failure
// and is returned as text, while an end after set-up is the normal close and returns nothing.
std::optional<std::string> McpSession::end_of_input() {
  const bool setting_up = phase_ == Phase::SettingUp;
  phase_ = Phase::Ended;
  if (!setting_up) return std::nullopt;
  setup_failure_ = "connection closed: initialize request";
  return setup_failure_;
}

void McpSession::fail_setup(std::string description) {
  phase_ = Phase::Ended;
  setup_failure_ = std::move(description);
}

// Handles requests until the connection is open. Either initialize or a request that names its
// version in _meta opens it; any other request ends the session.
std::optional<std::string> McpSession::handle_setup_request(const json& id, const std::string& method,
                                                            const json& params) {
  if (method == "initialize") {
    std::string answer = handle_request(id, method, params);
    phase_ = Phase::Serving;
    return answer;
  }
  // Under the newest revision a request that names its version in `_meta` opens the connection by
  // itself. One that names a version this server does not speak, or lacks the client's capabilities,
  // is answered with its error and the client may try again.
  const json* meta = member(params, "_meta");
  if (meta && member(*meta, kMetaProtocolVersion)) {
    // Set before the check because check_meta() reads it: with the flag on, client capabilities
    // are demanded even if the request names an older supported version. A refusal takes the flag
    // back, so that a later initialize is not followed by that stricter rule.
    opened_without_initialize_ = true;
    bool newest = false;
    if (auto refused = check_meta(id, method, params, newest)) {
      opened_without_initialize_ = false;
      return refused;
    }
    phase_ = Phase::Serving;
    return dispatch(id, method, params, newest);
  }
  std::string description = "expect initialized request, but received: request " + quote_method(method);
  // The phase is Ended from here on, yet the answer below still goes out, because serve_stdio()
  // writes it before it looks at the phase again.
  fail_setup(description);
  // The client waits for an answer to its request: tell it why none will come.
  return error_line(id, kInvalidRequest, std::move(description));
}

// Returns the error to send, or nullopt if the request may go on. In the second case newest tells
// dispatch() whether the rules of the newest revision apply.
std::optional<std::string> McpSession::check_meta(const json& id, const std::string& method, const json& params,
                                                  bool& newest) const {
  newest = false;
  if (!params.is_object()) {
    return error_line(id, kInvalidParams, "invalid params: " + jsonio::describe_value(params) + ", expected a map");
  }
  const json* meta = member(params, "_meta");
  const json* version = meta ? member(*meta, kMetaProtocolVersion) : nullptr;
  if (version && !(version->is_string() && is_supported(version->get_ref<const std::string&>()))) {
    const json data = {{"requested", *version}, {"supported", supported_versions()}};
    return error_line(id, kUnsupportedProtocolVersion, "Unsupported protocol version", &data);
  }
  // The check above has already refused a version that is not a string, so get_ref() cannot throw
  // here. The versions are compared as text.
  const bool names_newest = version && version->get_ref<const std::string&>() >= kNewestVersion;
  // After an initialize, requests that name no version or an older one need nothing more in _meta
  // and leave here with newest false. The others must carry both the version and the capabilities.
  if (method != "server/discover" && !names_newest && !opened_without_initialize_) return std::nullopt;
  // Gathers the names of all failing fields, so that a client lacking both learns it from one
  // error, with the names separated by a comma.
  std::string failing;
  if (!version) failing = std::string(kMetaProtocolVersion);
  const json* caps = meta ? member(*meta, kMetaClientCapabilities) : nullptr;
  if (!caps || !caps->is_object()) {
    if (!failing.empty()) failing += ", ";
    failing += kMetaClientCapabilities;
  }
  if (!failing.empty()) {
    return error_line(id, kInvalidParams, "request _meta is missing or has malformed required fields: " + failing);
  }
  newest = true;
  return std::nullopt;
}

// initialize skips check_meta(), as its version stands in params and not in _meta. It is answered
// the same way when it comes again while serving.
std::string McpSession::handle_request(const json& id, const std::string& method, const json& params) {
  if (method == "initialize") {
    if (!params.is_object()) {
      return error_line(id, kInvalidParams, "invalid params: " + jsonio::describe_value(params) + ", expected a map");
    }
    return initialize_answer(id, params);
  }
  bool newest = false;
  if (auto refused = check_meta(id, method, params, newest)) return *refused;
  return dispatch(id, method, params, newest);
}

// Runs a request that has passed check_meta(), so params is an object by now. Methods are matched
// by exact name.
std::string McpSession::dispatch(const json& id, const std::string& method, const json& params, bool newest) {
  if (method == "tools/call") return call_tool(id, params);
  if (method == "tools/list") return list_tools(id);
  if (method == "ping" && !newest) return result_line(id, json::object());
  if (method == "server/discover") {
    return result_line(id, json{{"supportedVersions", supported_versions()},
                                {"capabilities", capabilities()},
                                {"serverInfo", {{"name", identity_.name}, {"version", identity_.version}}}});
  }
  // The list methods for things this server does not offer get empty lists rather than an error.
  if (method == "prompts/list") return result_line(id, json{{"prompts", json::array()}});
  if (method == "resources/list") return result_line(id, json{{"resources", json::array()}});
  if (method == "resources/templates/list") return result_line(id, json{{"resourceTemplates", json::array()}});
  if (method == "completion/complete") return result_line(id, json{{"completion", {{"values", json::array()}}}});
  // Under the newest revision a client opens its notification stream with subscriptions/listen. This
  // server has nothing a client can subscribe to (no list changes, no resources, no logging), so the
  // acknowledgement is an empty result and nothing follows it; the client needs no open request for that.
  if (method == "subscriptions/listen" && newest) return result_line(id, json::object());
  // Everything else, ping under the newest revision and subscriptions/listen under older ones included.
  return error_line(id, kMethodNotFound, method);
}

// A missing protocolVersion, or one that is not a string, is no error: negotiate_version() gets
// empty text and chooses. The view points into params, which outlives the call.
std::string McpSession::initialize_answer(const json& id, const json& params) const {
  const json* requested = member(params, "protocolVersion");
  const std::string_view asked =
      requested && requested->is_string() ? std::string_view(requested->get_ref<const std::string&>()) : "";
  return result_line(id, json{{"protocolVersion", std::string(negotiate_version(asked))},
                              {"capabilities", capabilities()},
                              {"serverInfo", {{"name", identity_.name}, {"version", identity_.version}}}});
}

std::string McpSession::list_tools(const json& id) {
  std::vector<ToolInfo> tools = tools_.list_tools();
  // Sorted by name, so the order a client sees does not depend on how the host collects its tools.
  // The vector is this method's own.
  std::sort(tools.begin(), tools.end(), [](const ToolInfo& a, const ToolInfo& b) { return a.name < b.name; });
  json list = json::array();
  for (const auto& t : tools) {
    // The schema is dereferenced and copied into the answer, so a host must set input_schema for
    // each tool it lists.
    list.push_back(json{{"name", t.name}, {"description", t.description}, {"inputSchema", *t.input_schema}});
  }
  return result_line(id, json{{"tools", std::move(list)}});
}

std::string McpSession::call_tool(const json& id, const json& params) {
  const json* name = member(params, "name");
  if (!name) return error_line(id, kInvalidParams, "invalid params: " + jsonio::missing_field("name").message);
  if (!name->is_string()) {
    return error_line(id, kInvalidParams, "invalid params: " + jsonio::describe_value(*name) + ", expected a string");
  }
  const json* arguments = member(params, "arguments");
  // A null arguments member counts as none given, so the host sees nullptr in both cases.
  // Otherwise the pointer leads into params and is good only during the call.
  if (arguments && arguments->is_null()) arguments = nullptr;
  ToolCallOutcome outcome = tools_.call_tool(name->get_ref<const std::string&>(), arguments);
  if (outcome.ok()) return result_line(id, tool_result_value(*outcome));
  RpcError error = std::move(outcome).error();
  // Both the code and the prefix must match. Other errors, including invalid parameters with a
  // different text, go back as JSON-RPC errors with the host's own code.
  if (error.code == kInvalidParams && error.message.starts_with(kDeserializeFailure)) {
    // Arguments that do not fit the tool's parameters come back as a result the model can read.
    ToolResult refused = text_result(std::move(error.message));
    refused.is_error = true;
    return result_line(id, tool_result_value(refused));
  }
  return error_line(id, error.code, std::move(error.message));
}

}  // namespace mcp
