/*
 * Checks the step from stored messages to provider request and back: building the JSON body,
 * reading the reply, reading one tool call out of it, and working out the chat address. The two
 * trimming functions edit a message vector in place, and the tests compare what is left through
 * shape(), which turns each message into a short string. Most tests are tables of input and
 * expected result, so a new rule usually means a new row. No network is used; replies are literal
 * strings.
 */
#include <gtest/gtest.h>

#include "conversation.hpp"
#include "run_loop.hpp"
#include "jsonio/value.hpp"

namespace agent {
namespace {

using nlohmann::json;

// Braced pairs whose first element is a string become a JSON object in nlohmann::json, so this
// builds one tool call entry. The arguments are the text "{}" and not an object, because the chat
// format carries arguments as JSON inside a string.
json call(const char* id, const char* name = "status") {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
}

// Reduces each message to its role plus what the trimming rules depend on: a count of requested
// calls, the id a tool message answers, and the user's text. An assistant message asking for a and
// b gives "assistant[2]", its first answer "tool:a", and user_message("1") gives "user=1".
std::vector<std::string> shape(const std::vector<ConversationMessage>& conversation) {
  std::vector<std::string> out;
  for (const auto& m : conversation) {
    std::string s = m.role;
    if (m.tool_calls) s += "[" + std::to_string(m.tool_calls->size()) + "]";
    if (m.tool_call_id) s += ":" + *m.tool_call_id;
    // Content is read for user messages alone, since a tool result with a picture is sent as an
    // array of parts and get<std::string>() throws on anything but a string.
    if (m.role == "user") s += "=" + m.content.get<std::string>();
    out.push_back(s);
  }
  return out;
}

// Compares the whole body byte for byte, so a change in key order, spacing or token limit fails
// here. The call is written with type before id and must come out sorted as function, id, type. A
// tool result with an image becomes an array of a text part and a data URL part, while one without
// stays a plain string. The system prompt goes in as the first message and isn't part of the
// conversation vector.
TEST(Conversation, RequestBodyHasSortedKeysAndTheMessageForms) {
  std::vector<ConversationMessage> conversation = {
      user_message("hi"),
      assistant_tool_request("", json::array({{{"type", "function"}, {"id", "c1"},
                                               {"function", {{"name", "screenshot"}, {"arguments", "{}"}}}}})),
      tool_result("c1", "screenshot", "screenshot 2x1 px", std::optional<std::string>("QUJD")),
      tool_result("c2", "status", "{\"a\":1}", std::nullopt),
      assistant_text("done"),
  };
  const json tools = json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
  EXPECT_EQ(request_body("m-1", "be nice", conversation, tools),
            R"({"max_tokens":4096,"messages":[{"content":"be nice","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"screenshot"},)"
            R"("id":"c1","type":"function"}]},{"content":[{"text":"screenshot 2x1 px","type":"text"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"}],"name":"screenshot",)"
            R"("role":"tool","tool_call_id":"c1"},{"content":"{\"a\":1}","name":"status","role":"tool",)"
            R"("tool_call_id":"c2"},{"content":"done","role":"assistant"}],"model":"m-1",)"
            R"("tools":[{"function":{"name":"t"},"type":"function"}]})");
}

// A missing or null content reads as empty text, and tool_calls that aren't an array count as no
// calls. An error object ends the read only when it has a message: {"code":5} is passed over and
// the choice beside it is used. Valid JSON of the wrong shape gives "provider returned no
// message", while text that doesn't parse, including trailing words after a good object, gives
// "provider response unreadable".
TEST(Conversation, ReadingTheProviderReply) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
    std::string text;
    std::size_t calls;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"hello"}}]})", "", "hello", 0},
      {R"({"choices":[{"message":{"content":null}}]})", "", "", 0},
      {R"({"choices":[{"message":{}}]})", "", "", 0},
      {R"({"choices":[{"message":{"content":"x","tool_calls":[]}}]})", "", "x", 0},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"a"},{"id":"b"}]}}]})", "", "", 2},
      {R"({"choices":[{"message":{"content":"x","tool_calls":{"id":"a"}}}]})", "", "x", 0},
      {R"({"error":{"code":5},"choices":[{"message":{"content":"still read"}}]})", "", "still read", 0},
      {R"({"error":{"message":"quota exceeded"},"choices":[{"message":{"content":"x"}}]})",
       "provider error: quota exceeded", "", 0},
      {R"({"choices":[]})", "provider returned no message", "", 0},
      {R"({"choices":{}})", "provider returned no message", "", 0},
      {R"({"choices":[{"index":0}]})", "provider returned no message", "", 0},
      {R"({"choices":[{"message":null}]})", "provider returned no message", "", 0},
      {R"({"choices":[7]})", "provider returned no message", "", 0},
      {R"({})", "provider returned no message", "", 0},
      {R"([1,2])", "provider returned no message", "", 0},
      {"<html>busy</html>", "provider response unreadable: ", "", 0},
      {"", "provider response unreadable: ", "", 0},
      {R"({"choices":[{"message":{"content":"a"}}]} trailing)", "provider response unreadable: ", "", 0},
      // Nesting past the bound stops the reader before it recurses further.
      {R"({"choices":[{"message":{"content":"a"}}],"x":)" + std::string(300'000, '[') + std::string(300'000, ']') + "}",
       "provider response unreadable: recursion limit exceeded at line 1 column 173", "", 0},
  };
  for (const auto& c : cases) {
    // Cuts the label to 80 bytes, because the nested row is over 600,000 bytes long and would
    // flood the output of a failed check.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto reply = read_provider_reply(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error().message.starts_with(c.error)) << reply.error().message;
      // An expected error ending in ": " is just the prefix, so the parser's own detail must
      // follow it. The nesting row spells its detail out: 45 characters come before the brackets,
      // so column 173 is bracket number 128, which lies inside the outer object and opens level
      // 129.
      if (c.error.ends_with(": ")) {
        EXPECT_GT(reply.error().message.size(), c.error.size());
      }
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->text, c.text);
    // A null tool_calls and an empty array both count as 0, so the table doesn't say which of the
    // two the reader returns.
    EXPECT_EQ(reply->tool_calls ? reply->tool_calls->size() : 0u, c.calls);
  }
}

// Reading a call has no failure result; whatever can't be used falls back to a default. An id or
// name that is missing or not a string becomes "", and arguments that are missing, not a string,
// broken or nested too deep become {}. Arguments that parse are kept whatever their type, so "7"
// arrives as the number 7 and the user of the request must still check for an object.
TEST(Conversation, ReadingOneToolCall) {
  struct Case {
    json call;
    std::string id;
    std::string name;
    json arguments;
  } cases[] = {
      {{{"id", "c1"}, {"function", {{"name", "click"}, {"arguments", R"({"x":1.5,"y":2})"}}}}, "c1", "click",
       {{"x", 1.5}, {"y", 2}}},
      {{{"id", "c2"}, {"function", {{"name", "click"}, {"arguments", "{"}}}}, "c2", "click", json::object()},
      {{{"id", "c3"}, {"function", {{"name", "click"}, {"arguments", json{{"x", 1}}}}}}, "c3", "click", json::object()},
      {{{"id", "c4"}, {"function", {{"name", "s"}, {"arguments", "7"}}}}, "c4", "s", 7},
      {{{"function", {{"name", "status"}}}}, "", "status", json::object()},
      {{{"id", 9}, {"function", {{"name", 3}}}}, "", "", json::object()},
      {{{"id", "c5"}}, "c5", "", json::object()},
      {"not an object", "", "", json::object()},
      {{{"id", "c6"}, {"function", {{"name", "click"}, {"arguments", std::string(300'000, '[') + std::string(300'000, ']')}}}},
       "c6", "click", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(jsonio::compact_text(c.call).substr(0, 80));
    const ToolCallRequest r = read_tool_call(c.call);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.arguments, c.arguments);
  }
}

// A group is an assistant message with calls plus the tool messages right after it, and it stays
// only if each call is answered exactly once, in either order. With calls a and b, the answers
// "a", "a c" and "a b b" each drop the whole group, request included. Tool messages with no
// request before them go too. The last row reuses the ids a and b, showing that answers count for
// their own group and not for an earlier one.
TEST(Conversation, OnlyWholeToolGroupsAreKept) {
  const auto a2 = [] { return assistant_tool_request("", json::array({call("a"), call("b")})); };
  const auto t = [](const char* id) { return tool_result(id, "status", "r", std::nullopt); };
  struct Case {
    std::vector<ConversationMessage> before;
    std::vector<std::string> after;
  } cases[] = {
      {{user_message("1"), a2(), t("a"), t("b"), assistant_text("ok")},
       {"user=1", "assistant[2]", "tool:a", "tool:b", "assistant"}},
      {{user_message("1"), a2(), t("b"), t("a")}, {"user=1", "assistant[2]", "tool:b", "tool:a"}},
      {{user_message("1"), a2(), t("a")}, {"user=1"}},
      {{user_message("1"), a2(), t("a"), user_message("2")}, {"user=1", "user=2"}},
      {{user_message("1"), a2(), t("a"), t("c")}, {"user=1"}},
      {{user_message("1"), a2(), t("a"), t("b"), t("b")}, {"user=1"}},
      {{t("a"), user_message("1")}, {"user=1"}},
      {{user_message("1"), t("x"), assistant_text("y")}, {"user=1", "assistant"}},
      {{a2(), t("a"), t("b"), a2(), t("a")}, {"assistant[2]", "tool:a", "tool:b"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Edits the row itself, which is why the table and this loop aren't const.
    keep_whole_tool_groups(cases[i].before);
    EXPECT_EQ(shape(cases[i].before), cases[i].after);
  }
}

// The limit is 40 messages, taken from the end: of 43, numbers 0 to 2 go and "user=3" comes first.
// A conversation below the limit is left as it is.
TEST(Conversation, CutKeepsTheNewestAndNeverStartsWithAToolMessage) {
  std::vector<ConversationMessage> plain;
  for (int i = 0; i < 43; ++i) plain.push_back(user_message(std::to_string(i)));
  cut_conversation(plain);
  ASSERT_EQ(plain.size(), 40u);
  EXPECT_EQ(shape(plain).front(), "user=3");
  EXPECT_EQ(shape(plain).back(), "user=42");

  // The cut falls between an assistant message and its answers: the orphaned answers go too.
  std::vector<ConversationMessage> grouped = {user_message("0"), user_message("1"),
                                              assistant_tool_request("", json::array({call("a"), call("b"), call("c")})),
                                              tool_result("a", "s", "", std::nullopt), tool_result("b", "s", "", std::nullopt),
                                              tool_result("c", "s", "", std::nullopt)};
  // Makes 2 + 1 + 3 + 37 = 43 messages. Dropping the oldest three removes both user messages and
  // the assistant request, which leaves three tool answers in front; they go as well, so 37 remain
  // and not 40.
  for (int i = 0; i < 37; ++i) grouped.push_back(user_message("u" + std::to_string(i)));
  cut_conversation(grouped);
  EXPECT_EQ(grouped.size(), 37u);
  EXPECT_EQ(shape(grouped).front(), "user=u0");

  std::vector<ConversationMessage> short_one = {user_message("a")};
  cut_conversation(short_one);
  EXPECT_EQ(short_one.size(), 1u);
}

// A blank address, spaces and tabs included, selects the default endpoint. Otherwise outer
// whitespace and all trailing slashes are removed before /chat/completions is added, so "/v1///"
// doesn't produce empty path segments.
TEST(ProviderAddress, EndpointAndWhereTheKeyMayGo) {
  EXPECT_EQ(provider_endpoint(""), "https://api.deepseek.com/v1/chat/completions");
  EXPECT_EQ(provider_endpoint(" \t "), "https://api.deepseek.com/v1/chat/completions");
  EXPECT_EQ(provider_endpoint(" https://p.example/v1/// "), "https://p.example/v1/chat/completions");
  EXPECT_EQ(provider_endpoint("http://127.0.0.1:8/v1"), "http://127.0.0.1:8/v1/chat/completions");
  for (const char* ok : {"", "https://p.example/v1", "HTTPS://P.example", "http://127.0.0.1:9/v1", "http://localhost/x",
                         "http://[::1]:8/v1"}) {
    EXPECT_TRUE(check_provider_url(ok).ok()) << ok;
  }
  for (const char* refused : {"http://p.example/v1", "http://10.0.0.1/v1", "p.example/v1", "ftp://p.example",
                              "file:///etc/passwd", "http://127.0.0.1.evil.example/v1"}) {
    EXPECT_FALSE(check_provider_url(refused).ok()) << refused;
  }
}

}  // namespace
}  // namespace agent
