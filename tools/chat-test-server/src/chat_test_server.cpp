/*
 * Serves scripted chat replies over plain sockets from one thread. serve() accepts a connection
 * and handle() reads one request, lets next_reply() choose the answer, records the request, waits
 * out any hold or delay, writes the answer and leaves the closing to serve(). Test threads share
 * the script, the records and the flags with it under mutex_, and changed_ signals new requests,
 * holds, release and stop. A byte in the wake pipe ends the polls on sockets, while stopping_ ends
 * the waits on changed_, so stop() needs both.
 */
#include "chat_test_server/chat_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "base/thread.hpp"
#include "jsonio/value.hpp"

namespace chat_test {
namespace {

using nlohmann::json;

// Checked only while the blank line that ends the headers has not been found.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
constexpr std::size_t kExpectedTools = 21;
constexpr int kExpectedMaxTokens = 4096;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string error_body(std::string_view message) {
  return jsonio::compact_text(json{{"error", {{"message", std::string(message)}}}});
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send() may take only part of the data, so the rest is sent again until none is left.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the process.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the client has gone; nothing to answer
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// text_member() is a string member of an object, or "" for anything else.
std::string text_member(const json& value, const char* key) {
  if (!value.is_object()) return "";
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// Setting the descriptor to -1 makes a second call harmless and keeps a reused number from being
// closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == wanted) return v;
  }
  return "";
}

// message_json is pasted in without being parsed, so a caller can also script a broken message.
// finish_reason is "stop" for tool calls too.
ScriptedReply ScriptedReply::raw_choice(std::string_view message_json) {
  ScriptedReply r;
  r.body = R"({"id":"chatcmpl-test","object":"chat.completion","choices":[{"index":0,"message":)" +
           std::string(message_json) + R"(,"finish_reason":"stop"}]})";
  return r;
}

ScriptedReply ScriptedReply::text(std::string_view content) {
  return raw_choice(jsonio::compact_text(json{{"role", "assistant"}, {"content", std::string(content)}}));
}

ScriptedReply ScriptedReply::tool_call(std::string_view id, std::string_view name, std::string_view arguments) {
  // The arguments go in as a JSON string, not as an object: the default arrives as
  // "arguments":"{}".
  const json call = {{"id", std::string(id)},
                     {"type", "function"},
                     {"function", {{"name", std::string(name)}, {"arguments", std::string(arguments)}}}};
  return raw_choice(
      jsonio::compact_text(json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}}));
}

// Checks run in order and the first failure is the one reported. The walk over messages starts at
// 1, after the system message, and i is the index named in the error texts.
std::optional<std::string> conversation_fault(std::string_view body) {
  auto parsed = jsonio::parse_value(body);
  if (!parsed.ok() || !parsed->is_object()) return "the request body is not a JSON object";
  const json request = std::move(parsed).value();
  if (request.contains("stream")) return "streaming was asked for";
  if (!request.contains("model") || !request["model"].is_string()) return "model is missing";
  // A missing max_tokens becomes null here, which differs from 4096 and is refused as well.
  if (request.value("max_tokens", json()) != json(kExpectedMaxTokens)) return "max_tokens is not 4096";
  if (!request.contains("tools") || !request["tools"].is_array() || request["tools"].size() != kExpectedTools) {
    return "the request does not carry the 21 tools";
  }
  if (!request.contains("messages") || !request["messages"].is_array() || request["messages"].empty()) {
    return "messages is missing";
  }
  const json& messages = request["messages"];
  if (text_member(messages[0], "role") != "system") return "the first message is not the system message";
  std::size_t i = 1;
  while (i < messages.size()) {
    const json& m = messages[i];
    const std::string role = text_member(m, "role");
    if (role == "tool") {
      return "messages with role 'tool' must be a response to a preceding message with 'tool_calls' (message " +
             std::to_string(i) + ")";
    }
    if (role != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) {
      ++i;
      continue;
    }
    // A multiset, so that two calls with the same id need two tool messages. With calls a and b in
    // message 2, messages 3 and 4 must be tool messages for a and b in either order; a second a in
    // message 4 is refused, because its entry was erased at 3. An empty tool_calls array asks for
    // no answers.
    std::multiset<std::string> wanted;
    for (const json& call : m["tool_calls"]) wanted.insert(text_member(call, "id"));
    ++i;
    std::size_t answered = 0;
    const std::size_t calls = wanted.size();
    while (answered < calls) {
      if (i >= messages.size() || text_member(messages[i], "role") != "tool") {
        return "an assistant message with 'tool_calls' must be followed by tool messages responding to each "
               "'tool_call_id' (message " + std::to_string(i) + ")";
      }
      const auto it = wanted.find(text_member(messages[i], "tool_call_id"));
      if (it == wanted.end()) return "a tool message answers no call of the message before it (message " + std::to_string(i) + ")";
      wanted.erase(it);
      ++answered;
      ++i;
    }
  }
  return std::nullopt;
}

ChatTestServer::ChatTestServer() : fallback_(ScriptedReply::text("ok")) {}

ChatTestServer::~ChatTestServer() { stop(); }

// The thread starts last because serve() uses the listener and the wake pipe from its first poll.
base::Result<std::uint16_t> ChatTestServer::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return base::io_error(std::string("socket: ") + std::strerror(errno));
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return base::io_error(std::string("listen on 127.0.0.1: ") + std::strerror(err));
  }
  // With port 0 the system picks the port, so the real number is read back from the socket.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) return base::io_error(std::string("pipe: ") + std::strerror(errno));
  thread_ = base::spawn_named("chat-test-server", [this] { serve(); });
  return port_;
}

// May be called again, or without start(). stopping_ is never set back, so one object serves for
// one start and stop.
void ChatTestServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    changed_.notify_all();
  }
  // The byte is never read, so the pipe stays readable and ends the poll in handle() as well as
  // the next one in serve().
  if (wake_fds_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(wake_fds_[1], &byte, 1);
  }
  // The join comes before the closes because the thread still polls these descriptors.
  if (thread_.joinable()) thread_.join();
  close_fd(listen_fd_);
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
}

std::string ChatTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void ChatTestServer::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ChatTestServer::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
}

// Takes no lock, and the server's thread reads observer_ without one, hence the rule to set it
// before start().
void ChatTestServer::set_observer(std::function<void(const RecordedRequest&, int status)> observer) {
  observer_ = std::move(observer);
}

void ChatTestServer::expect_key(std::string key) {
  std::lock_guard lock(mutex_);
  expected_key_ = std::move(key);
}

std::vector<RecordedRequest> ChatTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts requests since the server was made, refused ones included, so `count` is a total and not
// a number of new arrivals.
bool ChatTestServer::wait_for_requests(std::size_t count, base::Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

std::size_t ChatTestServer::holding() const {
  std::lock_guard lock(mutex_);
  return holding_;
}

// Connections are handled one at a time, so holding_ is 0 or 1 and a `count` above 1 runs into the
// limit.
bool ChatTestServer::wait_holding(std::size_t count, base::Duration limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return holding_ >= count; });
}

void ChatTestServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void ChatTestServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that is already waiting.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

// The key is checked first, then the route, then the body. A request refused by any of them leaves
// the script untouched, so a scripted reply waits for the next valid request. The fallback is
// copied and can serve any number of times.
ScriptedReply ChatTestServer::next_reply(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (expected_key_ && request.header("authorization") != "Bearer " + *expected_key_) {
    ScriptedReply refused;
    refused.status = 401;
    refused.body = error_body("Authentication Fails, Your api key is invalid");
    return refused;
  }
  if (request.method != "POST" || request.target != "/v1/chat/completions") {
    ScriptedReply missing;
    missing.status = 404;
    missing.body = error_body("no such route: " + request.method + " " + request.target);
    return missing;
  }
  if (const auto fault = conversation_fault(request.body)) {
    ScriptedReply refused;
    refused.status = 400;
    refused.body = error_body(*fault);
    return refused;
  }
  if (script_.empty()) return fallback_;
  ScriptedReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

void ChatTestServer::handle(int fd) {
  // Read the header block, then exactly Content-Length bytes of body.
  std::string raw;
  std::size_t header_end = std::string::npos;
  std::size_t body_length = 0;
  char buffer[16384];
  while (true) {
    // The 4 is the length of the blank line's "\r\n\r\n": with header_end 100 and a body of 20
    // bytes, reading stops once 124 bytes are there.
    if (header_end != std::string::npos && raw.size() >= header_end + 4 + body_length) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // The 30 s limit applies to each wait for more bytes, not to the whole request. Returning here
    // drops the request unanswered and unrecorded.
    if (::poll(fds, 2, 30000) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    raw.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = raw.find("\r\n\r\n");
      if (header_end == std::string::npos) {
        if (raw.size() > kMaxHeaderBytes) return;
        continue;
      }
      const std::string head = lower(std::string_view(raw).substr(0, header_end));
      // The leading line break makes the name match only at the start of a header line; 17 is the
      // length of the whole search text. Without the header the body length stays 0.
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        body_length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      }
      if (body_length > kMaxBodyBytes) return;
    }
  }

  RecordedRequest request;
  request.raw = raw.substr(0, header_end + 4 + body_length);
  request.body = raw.substr(header_end + 4, body_length);
  std::string_view head = std::string_view(raw).substr(0, header_end);
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t space1 = request_line.find(' ');
  // For "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters from
  // 5. With no second space the target runs to the end of the line; with none at all the whole
  // line is the method.
  const std::size_t space2 = request_line.find(' ', space1 + 1);
  request.method = std::string(request_line.substr(0, space1));
  if (space1 != std::string_view::npos) request.target = std::string(request_line.substr(space1 + 1, space2 - space1 - 1));
  head.remove_prefix(std::min(line_end + 2, head.size()));
  while (!head.empty()) {
    const std::size_t end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    head.remove_prefix(std::min(end + 2, head.size()));
  }

  // The reply is chosen before the request is recorded, so a test woken by wait_for_requests() can
  // no longer change the answer to that request.
  ScriptedReply reply = next_reply(request);
  // Called without mutex_ held, so the observer may call members that lock it, such as push(). It
  // sees status 0 for a dropped connection.
  if (observer_) observer_(request, reply.drop ? 0 : reply.status);
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
    if (reply.hold) {
      ++holding_;
      changed_.notify_all();
      // The wait gives up mutex_, so other threads can call release() meanwhile. released_ stays
      // true, so later holds pass straight through.
      changed_.wait(lock, [&] { return released_ || stopping_; });
      --holding_;
    }
    // The delay starts after any hold has ended, and stop() cuts it short.
    if (reply.delay > base::Duration::zero()) changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    if (stopping_) return;
  }
  // Comes after the waits, so a dropped reply can be held or delayed first.
  if (reply.drop) return;
  const std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + status_text(reply.status) +
                               "\r\nContent-Type: " + reply.content_type +
                               "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + reply.body;
  write_all(fd, response);
}

}  // namespace chat_test
