// What a client sees of the tools: the listing against the golden file, and the result texts.
#include "mcp/catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"
#include "mcp/bridge.hpp"
#include "test_app.hpp"

namespace mcp {
namespace {

using nlohmann::json;

// Compares the raw answer line, so the order of keys and tools counts as well as the content.
TEST(Catalogue, ListingMatchesTheGoldenFileByteForByte) {
  std::ifstream file(ORVELLO_MCP_GOLDEN "/tools_list.json");
  ASSERT_TRUE(file) << "golden file missing";
  std::stringstream golden;
  golden << file.rdbuf();

  shell::testing::TestApp app;
  McpBridge bridge(*app.app);
  McpSession session(bridge, {"orvello", "1"});
  // The session has to be opened first: any other request as the first message would end it.
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  // The golden text is parsed and written again in compact form, so the file itself may be
  // indented.
  const std::string expected = R"({"id":2,"jsonrpc":"2.0","result":)" + jsonio::compact_text((*jsonio::parse_value(golden.str()))) + "}";
  EXPECT_EQ(session.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"), expected);
  // The same list every time.
  EXPECT_EQ(session.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"), expected);
  // Listing the tools must not start an engine.
  EXPECT_EQ(app.engines_started(), 0u);
}

TEST(Catalogue, ResultTextsAreOneCompactJsonLine) {
  EXPECT_EQ(mcp_ok_result("disconnect sent"), R"({"detail":"disconnect sent","ok":true})");
  EXPECT_EQ(mcp_err_result("status", "a \"quoted\"\nline\\ é\x01"),
            "{\"error\":\"a \\\"quoted\\\"\\nline\\\\ é\\u0001\",\"kind\":\"status\",\"ok\":false}");
  const json back = (*jsonio::parse_value(mcp_err_result("k", "x\r\ty")));
  EXPECT_EQ(back["error"], "x\r\ty");
}

}  // namespace
}  // namespace mcp
