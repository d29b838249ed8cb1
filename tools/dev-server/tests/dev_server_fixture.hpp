// A signaling service on a free loopback port for the duration of one test, with raw clients.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "http_client/http_post.hpp"
#include "signaling_client/ws_link.hpp"
#include "raw_client.hpp"
#include "server_thread.hpp"
#include "jsonio/value.hpp"

namespace dev_server::testing {

// RunningService owns the service and its server; the server stops first.
class RunningService {
 public:
  explicit RunningService(SignalServiceOptions options = quiet(), ServerOptions server_options = {})
      : service_(std::move(options)), server_(std::move(server_options)) {
    service_.install(server_);
    auto port = server_.start();
    if (!port.ok()) throw std::runtime_error(port.error().message);
    port_ = *port;
  }
  ~RunningService() { server_.stop(); }

  static SignalServiceOptions quiet() {
    SignalServiceOptions options;
    options.log = false;
    return options;
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  SignalService& service() { return service_; }
  HttpServer& server() { return server_; }

  // on_server() runs `work` on the server thread, where the service lives, and returns its result.
  template <class Work>
  auto on_server(Work work) {
    return on_server_thread(server_, std::move(work));
  }

 private:
  SignalService service_;
  HttpServer server_;
  std::uint16_t port_ = 0;
};

// open_ws_path(): a WebSocket link to `target` on the loopback port.
inline base::Result<std::unique_ptr<node::WsLink>> open_ws_path(std::uint16_t port, const std::string& target,
                                                                std::optional<std::string> authorization = std::nullopt) {
  node::WsEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = port;
  endpoint.target = target;
  node::WsConnectOptions options;
  options.authorization = std::move(authorization);
  return node::WsLink::connect(endpoint, options);
}

inline base::Result<std::unique_ptr<node::WsLink>> open_ws(std::uint16_t port, const std::string& device_id,
                                                           std::optional<std::string> authorization) {
  return open_ws_path(port, "/api/signal?device_id=" + device_id, std::move(authorization));
}

// next_text() waits (generously) for the next text message; "" on close, error or time-out.
inline std::string next_text(node::WsLink& link, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = link.read(std::chrono::milliseconds(50));
    if (message.kind == node::WsLink::ReadKind::Text) return message.text;
    if (message.kind != node::WsLink::ReadKind::Timeout) return "";
  }
  return "";
}

inline nlohmann::json next_frame(node::WsLink& link) {
  const std::string text = next_text(link);
  return text.empty() ? nlohmann::json() : (*jsonio::parse_value(text));
}

// no_text_within() is true when nothing but time-outs arrive during `wait`.
inline bool no_text_within(node::WsLink& link, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (link.read(std::chrono::milliseconds(20)).kind != node::WsLink::ReadKind::Timeout) return false;
  }
  return true;
}

inline base::Result<node::HttpPostResponse> post(std::uint16_t port, const std::string& device_id,
                                                 std::optional<std::string> authorization, const std::string& body) {
  node::HttpPostRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/signal?device_id=" + device_id;
  if (authorization) request.headers.emplace_back("authorization", *authorization);
  request.headers.emplace_back("content-type", "application/json");
  request.body = body;
  request.fail_on_status = false;
  return node::http_post(request);
}

// RawSocket: a plain TCP connection to the loopback port that sends bytes as given and reads what
// arrives, for peers that misbehave below HTTP and WebSocket (idle, half-sent, never reading).
class RawSocket {
 public:
  // receive_buffer: when not 0, the socket's receive buffer size, so that a peer that never reads
  // fills it soon. source: the loopback address the connection comes from (another client's address
  // for the service's per-address rules).
  explicit RawSocket(std::uint16_t port, int receive_buffer = 0, const char* source = "127.0.0.1")
      : fd_(connect_from(source, port, receive_buffer)), connected_(fd_ >= 0) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // upgrade() asks for a WebSocket link on the signaling path for `device` (token "t-<device>" unless
  // given) and waits for the end of the server's answer; true when the answer is 101.
  bool upgrade(const std::string& device, const std::string& token = "") {
    if (!send(signal_upgrade_request(device, token.empty() ? "t-" + device : token))) return false;
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer.push_back(c);
    return answer.starts_with("HTTP/1.1 101");
  }

  // send_ws_text() sends one text message as a client frame.
  bool send_ws_text(std::string_view text) { return send(client_text_frame(text)); }

  // request() sends one HTTP/1.1 request that closes the connection after its answer, and returns the
  // answer's status (0 when none came) and body.
  std::pair<int, std::string> request(const std::string& method, const std::string& target, const std::string& token,
                                      const std::string& body = "") {
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                             (token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n") +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!send(head) || !send(body)) return {0, ""};
    std::string answer;
    read_until_closed(std::chrono::seconds(30), &answer);
    const auto end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 ") || end == std::string::npos) return {0, ""};
    return {std::atoi(answer.c_str() + 9), answer.substr(end + 4)};
  }

  // read_bytes() reads until `count` bytes have arrived, the connection ends or `wait` passes; what
  // arrived. A peer that reads no more than that keeps the server's answer waiting.
  std::string read_bytes(std::size_t count, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string received;
    char buffer[4096];
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - received.size()), 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

  // read_until_closed() reads until the server closes the connection (true) or `wait` passes without
  // that (false); what arrived is appended to `received`.
  bool read_until_closed(std::chrono::milliseconds wait, std::string* received = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;  // end of stream or reset
      if (received) received->append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace dev_server::testing
