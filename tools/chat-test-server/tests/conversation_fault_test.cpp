/*
 * Runs conversation_fault over a table of request bodies and compares whether it reports a fault
 * with what the row expects. The message helpers supply the conversation and body_with wraps it in
 * the same base request, so most rows differ only in the part under test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat_test_server/chat_test_server.hpp"
#include "jsonio/value.hpp"

namespace chat_test {
namespace {

using nlohmann::json;

// Extra keys go in last: {"max_tokens", 100} replaces the default 4096, while {"stream", true}
// adds a key.
std::string body_with(json messages, json extra = json::object()) {
  json tools = json::array();
  for (int i = 0; i < 21; ++i) tools.push_back({{"type", "function"}});
  json body = {{"model", "m"}, {"max_tokens", 4096}, {"tools", tools}, {"messages", std::move(messages)}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return jsonio::compact_text(body);
}

json sys() { return {{"role", "system"}, {"content", "s"}}; }
json user() { return {{"role", "user"}, {"content", "u"}}; }
// One assistant message carries all the calls, so asks({"a", "b"}) leaves two ids for answer() to
// match.
json asks(std::initializer_list<const char*> ids) {
  json calls = json::array();
  for (const char* id : ids) calls.push_back({{"id", id}, {"type", "function"}});
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}
json answer(const char* id) { return {{"role", "tool"}, {"content", "r"}, {"tool_call_id", id}}; }

// The rows expect each asked id to be answered exactly once, in any order, before a user message
// follows.
TEST(ChatTestServer, RefusesWhatProvidersRefuse) {
  struct Case {
    std::string body;
    bool refused;
  } cases[] = {
      {body_with({sys(), user()}), false},
      {body_with({sys(), user(), asks({"a", "b"}), answer("b"), answer("a"), user()}), false},
      {body_with({sys(), user(), asks({"a", "b"}), answer("a")}), true},
      {body_with({sys(), user(), asks({"a"}), user(), answer("a")}), true},
      {body_with({sys(), user(), answer("a")}), true},
      {body_with({sys(), user(), asks({"a"}), answer("z")}), true},
      {body_with({sys(), user(), asks({"a"}), answer("a"), answer("a")}), true},
      {body_with({user()}), true},
      {body_with({sys(), user()}, {{"stream", true}}), true},
      {body_with({sys(), user()}, {{"max_tokens", 100}}), true},
      {jsonio::compact_text(json{{"model", "m"}, {"max_tokens", 4096}, {"tools", json::array()}, {"messages", {sys()}}}), true},
      {"{not json", true},
      {body_with({sys(), 5, json::array()}), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    // Only the presence of a fault is compared, so a body refused for another reason than the row
    // intends still passes.
    EXPECT_EQ(conversation_fault(cases[i].body).has_value(), cases[i].refused);
  }
}

}  // namespace
}  // namespace chat_test
