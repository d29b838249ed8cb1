/*
 * Checks the tool list that is sent to the provider and the mapping from key names to scan codes.
 * The list is compared by position with a golden file of one compact JSON definition per line, so
 * the order of tools, key order and spacing all count. A small schema tests the builder of a
 * single definition, and a table feeds accepted and refused names to key_scan_code(). The tests
 * share no state, and only the golden one reads a file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"
#include "tool_catalogue.hpp"

namespace agent {
namespace {

// A file that cannot be opened gives an empty list, which the size check in the test reports.
std::vector<std::string> golden_lines() {
  std::ifstream file(std::string(ORVELLO_AGENT_GOLDEN) + "/tool_definitions.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST(ToolCatalogue, EveryDefinitionIsTheGoldenTextByteForByte) {
  const std::vector<std::string> golden = golden_lines();
  // Both sizes are asserted before the loop, which indexes both lists up to kToolCount.
  ASSERT_EQ(golden.size(), kToolCount);
  const nlohmann::json& definitions = tool_definitions();
  ASSERT_TRUE(definitions.is_array());
  ASSERT_EQ(definitions.size(), kToolCount);
  for (std::size_t i = 0; i < kToolCount; ++i) {
    SCOPED_TRACE(golden[i].substr(0, 120));
    EXPECT_EQ(jsonio::compact_text(definitions[i]), golden[i]);
  }
  // The same list is handed out for every request.
  EXPECT_EQ(&tool_definitions(), &definitions);
}

TEST(ToolCatalogue, DefinitionTakesTheSchemaOverUnchanged) {
  // In these nested braces a pair that starts with a string becomes an object member, while {"q"}
  // alone becomes an array.
  const nlohmann::json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}};
  EXPECT_EQ(jsonio::compact_text(tool_definition("find", "Find it.", schema)),
            R"({"function":{"description":"Find it.","name":"find","parameters":{"properties":{"q":{"type":"string"}},)"
            R"("required":["q"],"type":"object"}},"type":"function"})");
}

TEST(KeyScanCode, NamesAliasesAndFunctionKeys) {
  // An empty optional means the name is refused. F1 to F10 run on without a gap, so F5 is 0x3B + 4
  // = 0x3F, but F11 and F12 jump to 0x57 and 0x58.
  struct Case {
    const char* name;
    std::optional<ScanKey> key;
  } cases[] = {
      {" Enter ", ScanKey{0x1C, false}}, {"return", ScanKey{0x1C, false}}, {"ESC", ScanKey{0x01, false}},
      {"escape", ScanKey{0x01, false}},  {"tab", ScanKey{0x0F, false}},    {"backspace", ScanKey{0x0E, false}},
      {"Del", ScanKey{0x53, true}},      {"delete", ScanKey{0x53, true}},  {"home", ScanKey{0x47, true}},
      {"end", ScanKey{0x4F, true}},      {"pageup", ScanKey{0x49, true}},  {"PageDown", ScanKey{0x51, true}},
      {"up", ScanKey{0x48, true}},       {"down", ScanKey{0x50, true}},    {"left", ScanKey{0x4B, true}},
      {"right", ScanKey{0x4D, true}},    {"space", ScanKey{0x39, false}},  {"alt", ScanKey{0x38, false}},
      {"ctrl", ScanKey{0x1D, false}},    {"Control", ScanKey{0x1D, false}}, {"shift", ScanKey{0x2A, false}},
      // "windows" is a key name models send for the super key: it stays accepted.
      {"win", ScanKey{0x5B, true}},      {"Windows", ScanKey{0x5B, true}}, {"f1", ScanKey{0x3B, false}},
      {"f5", ScanKey{0x3F, false}},      {"F9", ScanKey{0x43, false}},     {"F10", ScanKey{0x44, false}},
      {"f11", ScanKey{0x57, false}},     {"f12", ScanKey{0x58, false}},    {"\u3000tab\u00a0", ScanKey{0x0F, false}},
      // Nothing else: no further aliases, no other function keys, no inner spaces.
      {"f0", std::nullopt},      {"f13", std::nullopt},    {"f01", std::nullopt},      {"f+1", std::nullopt},
      {"pgup", std::nullopt},    {"page_up", std::nullopt}, {"insert", std::nullopt},   {"", std::nullopt},
      {"   ", std::nullopt},     {"page up", std::nullopt}, {"\xc3\x89SC", std::nullopt}, {"f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_scan_code(c.name), c.key);
  }
}

}  // namespace
}  // namespace agent
