// Request handling line by line: negotiation, the `_meta` checks, the method table, bad lines, and
// how a connection is set up and ends.
#include "mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "jsonio/value.hpp"

namespace mcp {
namespace {

using nlohmann::json;

// Tools that record their calls; "echo" answers with its arguments' text, "refuse" with a reader
// failure, "boom" with a plain JSON-RPC error.
class FakeTools final : public ToolHost {
 public:
  // The order is deliberately not alphabetical, and one name is a prefix of another, so that the
  // sorting done by the session shows.
  std::vector<ToolInfo> list_tools() override {
    return {{"zeta", "last", &schema_}, {"alpha", "first", &schema_}, {"alp", "prefix", &schema_}};
  }
  ToolCallOutcome call_tool(std::string_view name, const json* arguments) override {
    // Recorded before the name is looked at, so calls to unknown tools count too. A null pointer
    // is recorded as "none", which tells it apart from an empty object.
    calls.push_back(std::string(name) + " " + (arguments ? arguments->dump() : "none"));
    if (name == "echo") return text_result(arguments ? arguments->dump() : "none");
    // This has the same code as "tool not found" below but a different text. The session turns
    // this one into a tool result with isError set, and passes the other on as a JSON-RPC error.
    if (name == "refuse") return RpcError{kInvalidParams, "failed to deserialize parameters: missing field `x`"};
    if (name == "boom") return RpcError{-32603, "boom"};
    return RpcError{kInvalidParams, "tool not found"};
  }
  std::vector<std::string> calls;

 private:
  // The listed tools point at this member, so a listing is valid only as long as the fake that
  // made it.
  json schema_ = {{"type", "object"}, {"properties", json::object()}};
};

// The version is pasted in without escaping, so it must not contain quotes or backslashes.
std::string initialize_line(std::string_view version, int id = 1) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

// Each test gets a new fixture, and so a session that is still setting up. Tests that need a
// serving session call open() first.
class SessionTest : public ::testing::Test {
 protected:
  // ask() sends one line and returns the parsed answer (null when there is none).
  json ask(std::string_view line) {
    auto answer = session.handle_line(line);
    if (!answer) return nullptr;
    return (*jsonio::parse_value(*answer));
  }
  // Opens the session with initialize and the notification that follows it, under revision
  // 2025-06-18. A failed ASSERT leaves only this function, not the test that called it.
  void open() {
    ASSERT_FALSE(ask(initialize_line("2025-06-18")).is_null());
    ASSERT_EQ(session.phase(), McpSession::Phase::Serving);
    ASSERT_TRUE(ask(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").is_null());
  }
  // The params are pasted in as raw JSON text, so a test can also send a number or a string there.
  // The default id 7 is the one found in the expected answers.
  static std::string request(std::string_view method, std::string_view params = "{}", int id = 7) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
  }
  // The capabilities are raw JSON text as well, which lets a test pass a wrong type such as "[]".
  static std::string meta(std::string_view version, std::string_view caps = "{}") {
    return R"({"_meta":{"io.modelcontextprotocol/protocolVersion":")" + std::string(version) +
           R"(","io.modelcontextprotocol/clientCapabilities":)" + std::string(caps) + "}}";
  }

  // Declared before the session, which is built from it: members are initialised in the order of
  // their declaration.
  FakeTools tools;
  McpSession session{tools, {"orvello", "9.9"}};
};

TEST_F(SessionTest, InitializeAnswersTheNegotiatedVersionWithToolsOnly) {
  // The whole line is compared here, which also fixes the alphabetical order of the keys.
  const std::string exact = *session.handle_line(initialize_line("2025-06-18"));
  EXPECT_EQ(exact,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
            R"("serverInfo":{"name":"orvello","version":"9.9"}}})");
  // A version that initialize can negotiate comes back unchanged; others get 2025-11-25. That
  // includes 2026-07-28, which the server supports but does not open through initialize, and
  // "2025-06-18 ", whose trailing blank makes it unknown.
  struct Case {
    std::string asked;
    std::string answered;
  } cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
      {"2025-06-18 ", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // Every case needs its own session, because initialize is what opens one.
    FakeTools t;
    McpSession s(t, {"orvello", "9.9"});
    const json answer = (*jsonio::parse_value(*s.handle_line(initialize_line(c.asked))));
    EXPECT_EQ(answer["result"]["protocolVersion"], c.answered);
    EXPECT_FALSE(answer["result"].contains("instructions"));
    EXPECT_EQ(s.phase(), McpSession::Phase::Serving);
  }
  // No version at all is negotiated the same way as an unknown one.
  FakeTools t;
  McpSession s(t, {"orvello", "9.9"});
  // The id is a string here and has to come back as a string.
  const json answer = (*jsonio::parse_value(*s.handle_line(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})")));
  EXPECT_EQ(answer["id"], "a");
  EXPECT_EQ(answer["result"]["protocolVersion"], "2025-11-25");
}

TEST_F(SessionTest, UnsupportedMetaVersionIsRefusedWithTheSupportedList) {
  open();
  // The error data repeats the version asked for and lists every supported one, so that a client
  // can choose another.
  EXPECT_EQ(*session.handle_line(request("tools/list", meta("2030-01-01"))),
            R"({"error":{"code":-32022,"data":{"requested":"2030-01-01","supported":["2024-11-05","2025-03-26",)"
            R"("2025-06-18","2025-11-25","2026-07-28"]},"message":"Unsupported protocol version"},"id":7,"jsonrpc":"2.0"})");
  // Checked before the missing capabilities, and whatever the value is.
  const json odd = ask(request("ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":5}})"));
  // The request has no client capabilities either, which alone would give -32602; the version
  // error wins. The requested value comes back as the number 5, not as text.
  EXPECT_EQ(odd["error"]["code"], -32022);
  EXPECT_EQ(odd["error"]["data"]["requested"], 5);
}

TEST_F(SessionTest, MetaChecksNameTheFailingKeys) {
  open();
  // When both keys fail they are named in this order, separated by a comma and a blank.
  const std::string both = "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities";
  struct Case {
    std::string method;
    std::string params;
    std::string error;  // empty: served
  } cases[] = {
      {"server/discover", "{}", both},
      {"server/discover", R"({"_meta":5})", both},
      {"server/discover", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}})",
       "io.modelcontextprotocol/clientCapabilities"},
      {"server/discover", R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}})",
       "io.modelcontextprotocol/protocolVersion"},
      {"server/discover", meta("2026-07-28", "[]"), "io.modelcontextprotocol/clientCapabilities"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
       "io.modelcontextprotocol/clientCapabilities"},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}})", ""},
      {"tools/list", meta("2026-07-28"), ""},
      {"server/discover", meta("2025-03-26"), ""},
  };
  // server/discover needs both keys whatever version it names, and a _meta that is not an object
  // counts as lacking both. tools/list needs the capabilities only under 2026-07-28: with
  // 2025-06-18 it is served without them. Capabilities given as an array count as malformed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const json answer = ask(request(c.method, c.params));
    if (c.error.empty()) {
      EXPECT_TRUE(answer.contains("result")) << jsonio::compact_text(answer);
      continue;
    }
    EXPECT_EQ(answer["error"]["code"], -32602);
    EXPECT_EQ(answer["error"]["message"], "request _meta is missing or has malformed required fields: " + c.error);
    // Unlike the version error, this one carries no data member.
    EXPECT_FALSE(answer["error"].contains("data"));
  }
}

// The revision is chosen per request: the same session, opened under 2025-06-18, answers by the
// newest revision as soon as a request's _meta names it.
TEST_F(SessionTest, MethodTableUnderBothRevisions) {
  open();
  struct Case {
    std::string method;
    std::string old_answer;     // result or error message under an initialized revision
    std::string newest_answer;  // under 2026-07-28
  } cases[] = {
      {"ping", R"({"result":{}})", R"({"error":{"code":-32601,"message":"ping"}})"},
      {"prompts/list", R"({"result":{"prompts":[]}})", R"({"result":{"prompts":[]}})"},
      {"resources/list", R"({"result":{"resources":[]}})", R"({"result":{"resources":[]}})"},
      {"resources/templates/list", R"({"result":{"resourceTemplates":[]}})", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"result":{"completion":{"values":[]}}})", R"({"result":{"completion":{"values":[]}}})"},
      // Nothing here can be subscribed to: the newest revision's listen is acknowledged and nothing follows.
      {"subscriptions/listen", R"({"error":{"code":-32601,"message":"subscriptions/listen"}})", R"({"result":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    json old_answer = ask(request(c.method));
    // The table holds only the result or the error, so the members common to all answers are taken
    // out before comparing.
    old_answer.erase("id");
    old_answer.erase("jsonrpc");
    EXPECT_EQ(old_answer, (*jsonio::parse_value(c.old_answer)));
    json newest_answer = ask(request(c.method, meta("2026-07-28")));
    newest_answer.erase("id");
    newest_answer.erase("jsonrpc");
    EXPECT_EQ(newest_answer, (*jsonio::parse_value(c.newest_answer)));
  }
  // An unknown method is answered with its own name as the message. Names are case-sensitive, so
  // "Ping" is not "ping", and the empty name is treated like any other.
  for (const char* method : {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe",
                             "logging/setLevel", "tasks/get", "tasks/update", "tasks/cancel", "foo/bar", "Ping", ""}) {
    SCOPED_TRACE(method);
    const json answer = ask(request(method));
    EXPECT_EQ(answer["error"], json({{"code", -32601}, {"message", method}}));
  }
  // The supported versions include 2026-07-28, although initialize does not answer with it.
  const json discover = ask(request("server/discover", meta("2026-07-28")));
  EXPECT_EQ(discover["result"],
            (*jsonio::parse_value(R"({"capabilities":{"tools":{}},"serverInfo":{"name":"orvello","version":"9.9"},)"
                        R"("supportedVersions":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]})")));
}

TEST_F(SessionTest, BadLinesAreAnsweredAndTheConnectionGoesOn) {
  open();
  // Text that cannot be parsed gives -32700 and a null id, even where an id could be seen in the
  // broken text. JSON that is not a valid message gives -32600, with the id repeated if it is a
  // string or a number and null otherwise. The 200 nested brackets are well-formed JSON, yet are
  // refused as a parse error because of their depth.
  struct Case {
    std::string line;
    int code;
    json id;
  } cases[] = {
      {"not json", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", -32700, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xffng\"}", -32700, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", -32700, nullptr},
      {std::string(200, '[') + std::string(200, ']'), -32700, nullptr},
      {"[]", -32600, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {"5", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", -32600, 3},
      {R"({"id":4,"method":"ping"})", -32600, 4},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":"k","method":5})", -32600, "k"},
      {R"({"jsonrpc":"2.0","id":6})", -32600, 6},
      {R"({"jsonrpc":"2.0","id":6,"result":{},"error":{}})", -32600, 6},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})", -32602, 8},
  };
  for (const auto& c : cases) {
    // The trace is cut to 60 characters because the bracket case is 400 characters long.
    SCOPED_TRACE(c.line.substr(0, 60));
    const json answer = ask(c.line);
    EXPECT_EQ(answer["error"]["code"], c.code) << jsonio::compact_text(answer);
    EXPECT_EQ(answer["id"], c.id);
    // Checked after every line: a bad one must not end or reset a session that is serving.
    EXPECT_EQ(session.phase(), McpSession::Phase::Serving);
  }
  // A good request after all the bad ones is still served normally.
  EXPECT_EQ(ask(request("ping"))["result"], json::object());
}

// The client reads these words: the params that do not fit, as the found value and what was expected.
TEST_F(SessionTest, ParamsThatDoNotFitAreNamedInTheError) {
  open();
  struct Case {
    std::string method;
    std::string params;
    const char* message;
  } cases[] = {
      {"tools/call", "{}", "invalid params: missing field `name`"},
      {"tools/call", R"({"name":5})", "invalid params: integer `5`, expected a string"},
      {"tools/list", R"("x\u001b")", "invalid params: string \"x\\u{1b}\", expected a map"},
      {"tools/list", "2.5e30", "invalid params: floating point `2500000000000000000000000000000.0`, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json answer = ask(request(c.method, c.params));
    EXPECT_EQ(answer["error"]["code"], kInvalidParams);
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
}

TEST_F(SessionTest, NotificationsAndClientResponsesGetNoAnswer) {
  open();
  // Blank lines, including one with only blanks and a carriage return, are skipped and not
  // reported as parse errors. Responses are dropped whether they carry a result or an error.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","method":"notifications/whatever"})",
                           R"({"jsonrpc":"2.0","id":9,"result":{}})",
                           R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})", "", "   \r"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(ask(line).is_null());
  }
  // The id differs from the default 7, so the answer can only belong to this request.
  EXPECT_EQ(ask(request("ping", "{}", 10))["id"], 10);
}

TEST_F(SessionTest, FirstMessageThatCannotOpenAConnectionEndsTheService) {
  struct Case {
    std::string line;
    bool answered;
    std::string failure;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "expect initialized request, but received: request \"ping\""},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kestrum_type_text","arguments":{"text":"secret"}}})",
       true, "expect initialized request, but received: request \"tools/call\""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false,
       "expect initialized request, but received: notification \"notifications/initialized\""},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", false, "expect initialized request, but received: a response"},
  };
  // A request is answered with the failure text, while a notification or a response ends the
  // session without an answer. The text names the method but not its arguments, so the typed text
  // in the second case does not appear in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeTools t;
    McpSession s(t, {"orvello", "9.9"});
    const auto answer = s.handle_line(c.line);
    EXPECT_EQ(answer.has_value(), c.answered);
    if (answer) {
      EXPECT_EQ((*jsonio::parse_value(*answer))["error"]["message"], c.failure);
    }
    EXPECT_EQ(s.phase(), McpSession::Phase::Ended);
    // The reason is kept in the session too, so it can be read even where no answer was sent.
    EXPECT_EQ(s.setup_failure(), c.failure);
    // The early tools/call must not reach the host.
    EXPECT_TRUE(t.calls.empty());
    // For good: not even initialize is served now.
    EXPECT_FALSE(s.handle_line(initialize_line("2025-06-18")).has_value());
  }
}

TEST_F(SessionTest, SetUpWaitsThroughBadLinesAndEndsSilentlyOnceServing) {
  EXPECT_EQ(ask("garbage")["error"]["code"], -32700);
  EXPECT_EQ(ask("[]")["error"]["code"], -32600);
  // refuse_line() answers for a line that the session never parsed, so the id is null. The reason
  // is passed in by the caller and placed after "Parse error: ".
  EXPECT_EQ(*session.refuse_line("message longer than 16 bytes"),
            R"({"error":{"code":-32700,"message":"Parse error: message longer than 16 bytes"},"id":null,"jsonrpc":"2.0"})");
  // None of the three bad lines counts as a first message, so initialize can still open the
  // session below.
  EXPECT_EQ(session.phase(), McpSession::Phase::SettingUp);
  open();
  // Once the session is serving, the end of input is a normal end and gives no failure text.
  EXPECT_FALSE(session.end_of_input().has_value());
  EXPECT_EQ(session.phase(), McpSession::Phase::Ended);
  EXPECT_FALSE(session.handle_line(request("ping")).has_value());

  FakeTools t;
  McpSession unopened(t, {"orvello", "9.9"});
  // Input that ends before any initialize is a failed set-up, and the text says what was being
  // waited for.
  EXPECT_EQ(unopened.end_of_input(), "connection closed: initialize request");
}

TEST_F(SessionTest, NewestRevisionOpensWithoutInitializeAndChecksEveryRequest) {
  // A version this server does not speak, or missing capabilities, leaves set-up open for a retry.
  EXPECT_EQ(ask(request("server/discover", meta("2030-01-01")))["error"]["code"], -32022);
  // The version is supported here but the capabilities are missing, so the error is the _meta one
  // and not the version one.
  EXPECT_EQ(ask(request("server/discover", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})"))
                ["error"]["code"],
            -32602);
  ASSERT_EQ(session.phase(), McpSession::Phase::SettingUp);

  // With both members valid, server/discover itself opens the session, and no initialize is sent.
  const json discover = ask(request("server/discover", meta("2026-07-28")));
  EXPECT_EQ(discover["result"]["supportedVersions"].size(), 5u);
  ASSERT_EQ(session.phase(), McpSession::Phase::Serving);
  // Every later request must carry both members, and runs under the newest revision.
  const json bare = ask(request("tools/list"));
  EXPECT_EQ(bare["error"]["message"],
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
  // The _meta names 2025-06-18, under which ping exists, but a session opened this way stays on
  // the newest revision, which has no ping.
  EXPECT_EQ(ask(request("ping", meta("2025-06-18")))["error"], json({{"code", -32601}, {"message", "ping"}}));
  EXPECT_EQ(ask(request("tools/list", meta("2026-07-28")))["result"]["tools"].size(), 3u);
}

TEST_F(SessionTest, ToolListIsSortedByNameAndCallsGoToTheHost) {
  open();
  // The cursor is accepted and ignored: the whole list comes in one page, so there is no
  // nextCursor.
  const json first = ask(request("tools/list", R"({"cursor":"abc"})"));
  ASSERT_EQ(first["result"]["tools"].size(), 3u);
  // A name that is a prefix of another comes first.
  EXPECT_EQ(first["result"]["tools"][0]["name"], "alp");
  EXPECT_EQ(first["result"]["tools"][1]["name"], "alpha");
  EXPECT_EQ(first["result"]["tools"][2]["name"], "zeta");
  EXPECT_EQ(first["result"]["tools"][0]["inputSchema"], (*jsonio::parse_value(R"({"properties":{},"type":"object"})")));
  EXPECT_FALSE(first["result"].contains("nextCursor"));
  EXPECT_EQ(ask(request("tools/list", "{}", 8))["result"], first["result"]);

  // The echoed arguments are JSON text inside a JSON string, so they are escaped twice: the
  // newline is \n in the arguments and \\n in the answer line.
  EXPECT_EQ(*session.handle_line(request("tools/call", R"({"name":"echo","arguments":{"a":"é\n"}})")),
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":\"é\\n\"}","type":"text"}],"isError":false}})");
  EXPECT_EQ(ask(request("tools/call", R"({"name":"echo"})"))["result"]["content"][0]["text"], "none");
  // An explicit null reaches the host just like missing arguments, as a null pointer.
  EXPECT_EQ(ask(request("tools/call", R"({"name":"echo","arguments":null})"))["result"]["content"][0]["text"], "none");
  // Arguments that the tool's reader refuses come back as a tool result with isError set, not as a
  // JSON-RPC error.
  EXPECT_EQ(ask(request("tools/call", R"({"name":"refuse","arguments":{}})"))["result"],
            (*jsonio::parse_value(R"({"content":[{"text":"failed to deserialize parameters: missing field `x`","type":"text"}],)"
                        R"("isError":true})")));
  EXPECT_EQ(ask(request("tools/call", R"({"name":"boom"})"))["error"], json({{"code", -32603}, {"message", "boom"}}));
  // The arguments are not an object, yet the host is still asked, and its answer about the unknown
  // name is the one returned.
  EXPECT_EQ(ask(request("tools/call", R"({"name":"nope","arguments":5})"))["error"],
            json({{"code", -32602}, {"message", "tool not found"}}));
  EXPECT_EQ(ask(request("tools/call", R"({"arguments":{}})"))["error"]["code"], -32602);
  EXPECT_EQ(ask(request("tools/call", R"({"name":3})"))["error"]["code"], -32602);
  // Three echo calls and one each of refuse, boom and nope. The last two requests, without a name
  // or with a number as the name, are refused before the host is called.
  EXPECT_EQ(tools.calls.size(), 6u);
}

}  // namespace
}  // namespace mcp
