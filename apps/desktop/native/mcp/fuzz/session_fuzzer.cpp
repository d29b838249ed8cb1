// Feeds arbitrary bytes, line by line, to a protocol session serving the real catalogue: no input may
// crash or hang it, every answer is one JSON-RPC 2.0 object, and nothing is answered once it has ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "jsonio/value.hpp"
#include "mcp/protocol.hpp"

namespace {

// Runs one fresh session for each fuzz input and aborts when an answer breaks the rules, which
// libFuzzer reports as a crash. The input is cut at line feeds, every piece goes to handle_line,
// and check_answer parses whatever comes back. This host lists the real tool specs and schemas but
// answers calls with fixed outcomes, so success, unreadable arguments and an unknown tool can be
// reached without an engine.
class CatalogueOnly final : public mcp::ToolHost {
 public:
  std::vector<mcp::ToolInfo> list_tools() override {
    std::vector<mcp::ToolInfo> tools;
    for (const auto& spec : mcp::kToolSpecs) {
      tools.push_back({std::string(spec.name), std::string(spec.description), &mcp::input_schema(spec.params)});
    }
    return tools;
  }
  mcp::ToolCallOutcome call_tool(std::string_view name, const nlohmann::json* arguments) override {
    // Echoing the arguments puts fuzzed text inside the result, so the session's escaping is
    // tested too.
    if (name == "kestrum_status") return mcp::text_result(arguments ? jsonio::compact_text(*arguments) : "none");
    if (name == "kestrum_connect") return mcp::deserialize_failure(base::invalid_input("missing field `device_code`"));
    return mcp::RpcError{mcp::kInvalidParams, "tool not found"};
  }
};

void check_answer(const std::string& line) {
  const auto parsed = jsonio::parse_value(line);
  if (!parsed.ok()) std::abort();
  const nlohmann::json& answer = *parsed;
  // The object test comes first because value() throws on other types. The last comparison is true
  // when result and error are both present or both absent, so exactly one must be there.
  if (!answer.is_object() || answer.value("jsonrpc", "") != "2.0" || !answer.contains("id") ||
      (answer.contains("result") == answer.contains("error"))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CatalogueOnly tools;
  mcp::McpSession session(tools, {"orvello", "0"});
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The npos case is needed: npos + 1 wraps to 0, which would keep the same text and loop for
    // ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Read before the call, because a line that itself ends the session may still be answered.
    const bool ended = session.phase() == mcp::McpSession::Phase::Ended;
    if (auto answer = session.handle_line(line)) {
      if (ended) std::abort();
      check_answer(*answer);
    }
  }
  session.end_of_input();
  return 0;
}
