// The stdio service on real pipes: the two diagnostic lines, how input ending, a vanished reader and a
// stop request end it, long and odd lines, and answers strictly in request order.
#include "mcp/stdio_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    const app_core::McpStdio fds = open_pipes();
    service_ = std::jthread([&tools, fds] { serve_stdio(tools, fds); });
  }
  // Thread "mcp-bridge" over `app`, owned as the application owns it.
  explicit Served(const app_core::AppHandle& app) { bridge_ = start_mcp_bridge(app, open_pipes()); }
  ~Served() {
    close_input();
    if (service_.joinable()) service_.join();
    if (bridge_.thread.joinable()) bridge_.thread.join();
    if (from_service_ >= 0) ::close(from_service_);
  }

  // stop_bridge() asks the bridge to stop and is true when it ended and was joined within `limit`.
  bool stop_bridge(base::Duration limit) { return app_core::stop_owned_thread(bridge_, "mcp-bridge", limit); }
  // drain() reads what is left up to the end of output; false when that end does not come in 60 s.
  bool drain() {
    buffer_.clear();
    char chunk[4096];
    while (true) {
      pollfd p{from_service_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      if (::read(from_service_, chunk, sizeof chunk) <= 0) return true;
    }
  }
  // unread() is how many bytes of answers wait in the pipe.
  int unread() const {
    int n = 0;
    ::ioctl(from_service_, FIONREAD, &n);
    return n;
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
  app_core::McpStdio open_pipes() {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_service_ = in[1];
    from_service_ = out[0];
    return {in[0], out[1]};
  }

  int to_service_ = -1;
  int from_service_ = -1;
  std::string buffer_;
  std::jthread service_;
  app_core::OwnedThread bridge_;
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

// Thread "mcp-bridge" as the application owns it ends when asked while its client sends nothing: before
// set-up, after it, and while the client does not read a big answer (the write waits for room). The
// stop is the application ending, so nothing more is reported, and the service lets go of its output.
TEST(StdioService, TheBridgeStopsAndIsJoinedWhileItsClientIsSilent) {
  struct Row {
    const char* name;
    bool set_up;
    bool unread_answers;
    std::vector<std::string> diag;
  };
  const Row rows[] = {
      {"before set-up", false, false, {}},
      {"after set-up", true, false, {"[mcp] stdio server running"}},
      {"answers unread", true, true, {"[mcp] stdio server running"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::DiagCapture diag;
    const app_core::AppHandle app(app_core::AppOptions{});
    Served served(app);
    if (row.set_up) {
      served.send(kInitialize);
      served.answer();
      served.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    }
    std::jthread writer;
    if (row.unread_answers) {
      // Two answers of 60 000 bytes each overfill the 64 KiB pipe the client leaves unread.
      const std::string ping = R"({"jsonrpc":"2.0","id":")" + std::string(60000, 'p') + R"(","method":"ping"})" "\n";
      writer = std::jthread([&served, ping] { served.send(ping + ping); });
      for (int i = 0; i < 6000 && served.unread() < 65536 - 4096; ++i) {
        ::poll(nullptr, 0, 10);
      }
      ASSERT_GE(served.unread(), 65536 - 4096);
    }
    // The bound only keeps a hung service from hanging the test; it ends at once.
    EXPECT_TRUE(served.stop_bridge(std::chrono::seconds(30)));
    if (writer.joinable()) writer.join();
    if (row.unread_answers) {
      EXPECT_EQ(served.answer()["result"], json::object());  // the first answer went out whole
      EXPECT_TRUE(served.drain());                           // the second was cut off by the stop
    } else {
      EXPECT_EQ(served.line(), std::nullopt);
    }
    EXPECT_EQ(diag.lines(), row.diag);
  }
}

}  // namespace
}  // namespace mcp
