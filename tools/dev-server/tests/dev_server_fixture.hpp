// A signaling service on a free loopback port for the duration of one test, with raw clients.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "node_runtime/http_post.hpp"
#include "node_runtime/ws_link.hpp"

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

 private:
  SignalService service_;
  HttpServer server_;
  std::uint16_t port_ = 0;
};

inline base::Result<std::unique_ptr<node::WsLink>> open_ws(std::uint16_t port, const std::string& device_id,
                                                           std::optional<std::string> authorization) {
  node::WsEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = port;
  endpoint.target = "/api/signal?device_id=" + device_id;
  node::WsConnectOptions options;
  options.authorization = std::move(authorization);
  return node::WsLink::connect(endpoint, options);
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
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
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

}  // namespace dev_server::testing
