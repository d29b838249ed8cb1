// The Model Context Protocol as this application serves it: JSON-RPC 2.0 messages, one per line, and
// what the server answers to each. McpSession is the sans-IO core: the stdio service hands it every
// line that arrives on standard input and writes the answer it returns; it never reads, writes, waits
// or starts a thread itself. What the application adds (its tools) comes through ToolHost.
//
// A connection begins with the initialize handshake (revisions up to 2025-11-25), or, under the newest
// revision, with a request that carries its protocol version and the client's capabilities in its
// `_meta`. Until one of those arrives the session is setting up; a first message that can begin no
// connection ends it for good. Once serving, no bad line or failed request ends it: only the end of
// input does (or the driver's failure to write).
//
// One thread at a time; the stdio service calls it from thread "mcp-bridge" only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace mcp {

// The protocol revisions this server speaks, oldest first.
inline constexpr std::array<std::string_view, 5> kSupportedVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25", "2026-07-28"};
// The newest revision (requests carry their version in `_meta`) and the newest one with initialize.
inline constexpr std::string_view kNewestVersion = "2026-07-28";
inline constexpr std::string_view kNewestInitializeVersion = "2025-11-25";

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// JSON-RPC error codes used here.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kUnsupportedProtocolVersion = -32022;

// negotiate_version() is the version an initialize answer carries for the one the client asked for:
// the same for the four revisions with initialize, kNewestInitializeVersion for anything else.
std::string_view negotiate_version(std::string_view requested);

// One item of a tool result's content.
struct ContentItem {
  enum class Kind { Text, Image };
  Kind kind = Kind::Text;
  std::string text;       // Text: the text; Image: the Base64 data
  std::string mime_type;  // Image only
};

struct ToolResult {
  std::vector<ContentItem> content;
  bool is_error = false;
};

// ToolResult with one text item (isError false).
ToolResult text_result(std::string text);

// A JSON-RPC error answer a handler gives instead of a result.
struct RpcError {
  std::int32_t code = 0;
  std::string message;
};

using ToolCallOutcome = base::Result<ToolResult, RpcError>;

// One published tool.
struct ToolInfo {
  std::string name;
  std::string description;
  const nlohmann::json* input_schema = nullptr;  // points at a schema that outlives the listing
};

// What the application serves: its tools. Called on the session's thread.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // list_tools() gives every tool, in any order (the session sorts them by name).
  virtual std::vector<ToolInfo> list_tools() = 0;
  // call_tool() runs the tool with that exact name; `arguments` is null when the request had none. An
  // unknown name is RpcError -32602 "tool not found", checked before the arguments are looked at.
  virtual ToolCallOutcome call_tool(std::string_view name, const nlohmann::json* arguments) = 0;
};

// The server's name and version in serverInfo.
struct ServerIdentity {
  std::string name;
  std::string version;
};

class McpSession {
 public:
  enum class Phase { SettingUp, Serving, Ended };

  McpSession(ToolHost& tools, ServerIdentity identity);

  // handle_line() takes one line without its line end and returns the answer line to write (compact
  // JSON without a line end), or nothing (notifications, client responses, blank lines, and every
  // line once the session has ended).
  std::optional<std::string> handle_line(std::string_view line);

  // refuse_line() answers a line the driver could not take whole (too long): a parse error with id
  // null, or nothing once ended.
  std::optional<std::string> refuse_line(std::string_view reason);

  // end_of_input() ends the session because standard input ended; while setting up it returns the
  // failure description ("connection closed: initialize request"), once serving nothing.
  std::optional<std::string> end_of_input();

  Phase phase() const { return phase_; }
  // setup_failure() is why set-up failed, once it has ("expect initialized request, but received:
  // ..."); the driver reports it.
  const std::optional<std::string>& setup_failure() const { return setup_failure_; }

 private:
  std::optional<std::string> handle_setup_request(const nlohmann::json& id, const std::string& method,
                                                  const nlohmann::json& params);
  std::string handle_request(const nlohmann::json& id, const std::string& method, const nlohmann::json& params);
  // check_meta() is the refusal of a request whose `_meta` fails the checks, or nothing; `newest` tells
  // whether the request runs under the newest revision.
  std::optional<std::string> check_meta(const nlohmann::json& id, const std::string& method,
                                        const nlohmann::json& params, bool& newest) const;
  std::string dispatch(const nlohmann::json& id, const std::string& method, const nlohmann::json& params,
                       bool newest);
  std::string call_tool(const nlohmann::json& id, const nlohmann::json& params);
  std::string list_tools(const nlohmann::json& id);
  std::string initialize_answer(const nlohmann::json& id, const nlohmann::json& params) const;
  void fail_setup(std::string description);

  ToolHost& tools_;
  ServerIdentity identity_;
  Phase phase_ = Phase::SettingUp;
  // The connection was opened by a request carrying its version in `_meta` rather than by initialize:
  // every request on it must then carry both `_meta` members.
  bool opened_without_initialize_ = false;
  std::optional<std::string> setup_failure_;
};

}  // namespace mcp
