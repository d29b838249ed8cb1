// orvello-chat-test-server: a scripted chat-completions provider on 127.0.0.1, to try the assistant
// without a real provider.
//
//   orvello-chat-test-server [--port N] [--key KEY] [--script FILE]
//
// FILE holds a JSON array of replies, served in order; each is {"text": "..."} for a final answer,
// {"tool_call": {"id", "name", "arguments"}} for one tool call (arguments as JSON text), or
// {"status": N, "body": "..."}; any of them may add "delay_ms" and "drop": true. Afterwards every
// request gets a text answer "ok". The base URL to configure is printed on standard output; one line
// per request goes to standard error. Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "chat_test_server/chat_test_server.hpp"
#include "jsonio/value.hpp"

namespace {

using nlohmann::json;

bool load_script(const std::string& path, chat_test::ChatTestServer& server) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = jsonio::parse_value(text.str());
  if (!file || !parsed.ok() || !parsed->is_array()) {
    std::cerr << "chat-test-server: " << path << " does not hold a JSON array of replies\n";
    return false;
  }
  for (const json& entry : *parsed) {
    chat_test::ScriptedReply reply;
    if (entry.contains("text")) {
      reply = chat_test::ScriptedReply::text(entry.value("text", ""));
    } else if (entry.contains("tool_call")) {
      const json& call = entry["tool_call"];
      reply = chat_test::ScriptedReply::tool_call(call.value("id", "call_1"), call.value("name", ""),
                                                  call.value("arguments", "{}"));
    } else {
      reply.status = entry.value("status", 200);
      reply.body = entry.value("body", "");
    }
    reply.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
    reply.drop = entry.value("drop", false);
    server.push(std::move(reply));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  chat_test::ChatTestServer server;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--key" && i + 1 < argc) {
      server.expect_key(argv[++i]);
    } else if (arg == "--script" && i + 1 < argc) {
      if (!load_script(argv[++i], server)) return 2;
    } else {
      std::cerr << "usage: orvello-chat-test-server [--port N] [--key KEY] [--script FILE]\n";
      return 2;
    }
  }
  server.set_observer([](const chat_test::RecordedRequest& request, int status) {
    const auto body = jsonio::parse_value(request.body);
    const std::size_t messages = body.ok() && body->is_object() && body->contains("messages") ? (*body)["messages"].size() : 0;
    std::cerr << request.method << " " << request.target << ": " << request.body.size() << " bytes, " << messages
              << " messages -> " << status << "\n";
  });

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts, so it inherits the mask

  auto started = server.start(port);
  if (!started.ok()) {
    std::cerr << "chat-test-server: " << started.error().message << "\n";
    return 1;
  }
  std::cout << server.base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
