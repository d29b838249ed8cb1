// The stdio service on real pipes: the two diagnostic lines, how input ending and a vanished reader
// end it, long and odd lines, and answers strictly in request order.
#include "mcp/stdio_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "jsonio/value.hpp"

namespace mcp {
namespace {

using nlohmann::json;

class LatchTools final : public ToolHost {
 public:
  std::vector<ToolInfo> list_tools() override { return {}; }
  ToolCallOutcome call_tool(std::string_view name, const json*) override {
    if (name == "block") {
      entered.count_down();
      release.wait();
    }
    return text_result(std::string(name));
  }
  std::latch entered{1};
  std::latch release{1};
};

// The client's ends of the two pipes, with the service running on its own thread.
class Served {
 public:
  explicit Served(ToolHost& tools) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_service_ = in[1];
    from_service_ = out[0];
    service_ = std::jthread([&tools, fds = shell::McpStdio{in[0], out[1]}] { serve_stdio(tools, fds); });
  }
  ~Served() {
    close_input();
    if (service_.joinable()) service_.join();
    if (from_service_ >= 0) ::close(from_service_);
  }

  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(to_service_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (to_service_ >= 0) ::close(to_service_);
    to_service_ = -1;
  }
  void close_output() {
    ::close(from_service_);
    from_service_ = -1;
  }
  // line() is the next line the service wrote, or nothing at its end of output. The 60 s only bound a
  // service that never answers: the over-long lines take seconds to pass through a loaded machine.
  std::optional<std::string> line() {
    while (true) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      pollfd p{from_service_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) {
        ADD_FAILURE() << "no line from the service in 60 s";
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(from_service_, chunk, sizeof chunk);
      if (n <= 0) {
        EXPECT_TRUE(buffer_.empty()) << "a partial line: " << buffer_;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json answer() {
    auto l = line();
    if (!l) return nullptr;
    return (*jsonio::parse_value(*l));
  }
  void wait_ended() { service_.join(); }

 private:
  int to_service_ = -1;
  int from_service_ = -1;
  std::string buffer_;
  std::jthread service_;
};

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
    "\n";

TEST(StdioService, InputEndingBeforeAnyMessageIsReported) {
  base::DiagCapture diag;
  LatchTools tools;
  Served served(tools);
  served.close_input();
  served.wait_ended();
  EXPECT_EQ(served.line(), std::nullopt);  // the service let go of its output
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[mcp] server error: connection closed: initialize request"});
}

TEST(StdioService, ServesUntilInputEndsAndThenEndsSilently) {
  base::DiagCapture diag;
  LatchTools tools;
  Served served(tools);
  served.send("\n");
  served.send(kInitialize);
  const json init = served.answer();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "orvello");
  EXPECT_EQ(init["result"]["serverInfo"]["version"], orvello_identity().version);
  EXPECT_FALSE(orvello_identity().version.empty());
  served.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\r\n");
  served.send("not json\n");
  EXPECT_EQ(served.answer()["error"]["code"], -32700);
  // Several messages in one write, and one split over two writes.
  served.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n" R"({"jsonrpc":"2.0","id":3,"me)");
  served.send(R"(thod":"ping"})" "\n");
  EXPECT_EQ(served.answer()["id"], 2);
  EXPECT_EQ(served.answer()["id"], 3);
  // A last message without its line end still counts.
  served.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  served.close_input();
  EXPECT_EQ(served.answer()["id"], 4);
  EXPECT_EQ(served.line(), std::nullopt);
  served.wait_ended();
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[mcp] stdio server running"});
}

TEST(StdioService, AFirstMessageThatOpensNothingEndsTheServiceForGood) {
  base::DiagCapture diag;
  LatchTools tools;
  Served served(tools);
  served.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
  EXPECT_EQ(served.answer()["error"]["message"], "expect initialized request, but received: request \"tools/list\"");
  EXPECT_EQ(served.line(), std::nullopt);  // ended although input is still open
  served.wait_ended();
  EXPECT_EQ(diag.lines(), std::vector<std::string>{
                              "[mcp] server error: expect initialized request, but received: request \"tools/list\""});
}

TEST(StdioService, AnOverLongLineIsRefusedAndSkipped) {
  base::DiagCapture diag;
  LatchTools tools;
  Served served(tools);
  std::jthread writer([&] {
    served.send(std::string(kMaxLineBytes + 10, 'x') + "\n");
    served.send(kInitialize);
    served.send(std::string(kMaxLineBytes * 2, ' '));  // and one cut off by the end of input
    served.close_input();
  });
  const json refused = served.answer();
  EXPECT_EQ(refused["error"]["code"], -32700);
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_EQ(served.answer()["id"], 1);
  EXPECT_EQ(served.answer()["error"]["code"], -32700);
  EXPECT_EQ(served.line(), std::nullopt);
}

TEST(StdioService, AReaderThatWentAwayEndsTheServiceNotTheProcess) {
  base::DiagCapture diag;
  LatchTools tools;
  Served served(tools);
  served.close_output();
  served.send(kInitialize);
  served.wait_ended();
  EXPECT_EQ(diag.lines(), std::vector<std::string>{
                              "[mcp] server error: Send message error Broken pipe, when sending an answer"});
}

TEST(StdioService, ABlockingToolHoldsLaterRequestsAndAnswersKeepTheirOrder) {
  base::DiagCapture diag;
  LatchTools tools;
  Served served(tools);
  served.send(kInitialize);
  served.answer();
  served.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"block"}})" "\n");
  tools.entered.wait();
  served.send(R"({"jsonrpc":"2.0","id":"quick","method":"ping"})" "\n");
  tools.release.count_down();
  EXPECT_EQ(served.answer()["id"], "slow");
  EXPECT_EQ(served.answer()["id"], "quick");
}

}  // namespace
}  // namespace mcp
