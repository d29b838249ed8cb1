// A stand-in for an OpenAI-compatible chat-completions provider on a loopback address, for tests and
// for trying the assistant by hand.
//
// It answers POST {base}/chat/completions (base is "http://127.0.0.1:<port>/v1") with replies that the
// caller scripts, in order, and records every request as it arrived: the raw bytes, the header lines
// and the body. Like real providers it refuses, with 400 and an "error" body, a request whose body is
// not JSON, that asks for streaming, whose max_tokens is not 4096, that does not carry 21 tools, or
// whose messages break the tool-call rules: every assistant message with tool calls must be followed
// at once by one tool message per call (matched by tool_call_id), and no tool message may stand
// anywhere else. With an expected key, any other Authorization gets 401.
//
// Fault modes per reply: any status and body, a delay before answering, a hold until release(), and a
// connection closed without an answer. One connection at a time, on the thread "chat-test-server";
// every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace chat_test {

struct RecordedRequest {
  std::string raw;     // the request line, the headers and the body exactly as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;

  // header() is the first value of a header, its name compared without case; "" when absent.
  std::string header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  base::Duration delay{};  // wait this long before answering (the client may have given up by then)
  bool hold = false;       // answer only after release()
  bool drop = false;       // close the connection without answering

  // text() is a final answer {"choices":[{"message":{"role":"assistant","content":...}}]}.
  static ScriptedReply text(std::string_view content);
  // tool_call() asks for one call; `arguments` is the arguments' JSON text as the model writes it.
  static ScriptedReply tool_call(std::string_view id, std::string_view name, std::string_view arguments = "{}");
  // raw_choice() is {"choices":[{"index":0,"message":<message_json>,"finish_reason":...}]}.
  static ScriptedReply raw_choice(std::string_view message_json);
};

// conversation_fault() says what a provider would refuse in a request body, or nothing.
std::optional<std::string> conversation_fault(std::string_view body);

class ChatTestServer {
 public:
  ChatTestServer();
  ~ChatTestServer();  // stop()
  ChatTestServer(const ChatTestServer&) = delete;
  ChatTestServer& operator=(const ChatTestServer&) = delete;

  // start() listens on 127.0.0.1 (`port` 0: any free port) and returns the port.
  base::Result<std::uint16_t> start(std::uint16_t port = 0);
  // stop() closes the listener, lets every held or delayed reply go unanswered and joins the thread.
  void stop();

  std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

  void push(ScriptedReply reply);
  // set_fallback() is what requests get once the script is used up (a text answer "ok" until set).
  void set_fallback(ScriptedReply reply);
  void expect_key(std::string key);
  // set_observer() is told of each request and the status it gets, on the server's thread (before
  // any hold or delay). Set it before start().
  void set_observer(std::function<void(const RecordedRequest&, int status)> observer);

  std::vector<RecordedRequest> requests() const;
  // wait_for_requests() waits up to `limit` until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, base::Duration limit = std::chrono::seconds(10)) const;
  // holding() is how many requests wait for release() now; wait_holding() waits for `count` of them.
  std::size_t holding() const;
  bool wait_holding(std::size_t count, base::Duration limit = std::chrono::seconds(10)) const;
  // release() lets every held reply, and every later one, be answered.
  void release();

 private:
  void serve();
  void handle(int fd);
  ScriptedReply next_reply(const RecordedRequest& request);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // a pipe that wakes the accept loop for stop()
  std::uint16_t port_ = 0;
  std::function<void(const RecordedRequest&, int status)> observer_;
  std::jthread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<ScriptedReply> script_;            // guarded by mutex_
  ScriptedReply fallback_;                      // guarded by mutex_
  std::optional<std::string> expected_key_;     // guarded by mutex_
  std::vector<RecordedRequest> requests_;       // guarded by mutex_
  std::size_t holding_ = 0;                     // guarded by mutex_
  bool released_ = false;                       // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
};

}  // namespace chat_test
