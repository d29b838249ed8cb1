// The development service with signaling, accounts and the chat inbox on a free loopback port for
// one test, with a settable wall clock for the account side and helpers that bind device tokens.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dev_server/account_service.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "http_client/http_post.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "server_thread.hpp"
#include "jsonio/value.hpp"

namespace dev_server::testing {

class RunningAccounts {
 public:
  explicit RunningAccounts(AccountServiceOptions options = {}, ServerOptions server_options = {},
                           SignalServiceOptions signal_options = quiet_signal())
      : clock_(std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000)),
        signal_(std::move(signal_options)),
        accounts_(with_clock(std::move(options), clock_), &signal_),
        cert_file_(server_options.cert_file),
        server_(std::move(server_options)) {
    if (auto loaded = accounts_.load(); !loaded.ok()) throw std::runtime_error(loaded.error().message);
    signal_.install(server_);
    accounts_.install(server_);
    auto port = server_.start();
    if (!port.ok()) throw std::runtime_error(port.error().message);
    port_ = *port;
  }
  ~RunningAccounts() { server_.stop(); }

  // base_url() is https:// when the server runs TLS (its certificate is then the CA to trust).
  std::string base_url() const {
    return (cert_file_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  }
  std::uint16_t port() const { return port_; }
  AccountService& accounts() { return accounts_; }
  SignalService& signal() { return signal_; }
  // on_server() runs `work` on the server thread, where the signaling service lives.
  template <class Work>
  auto on_server(Work work) {
    return on_server_thread(server_, std::move(work));
  }
  void advance_ms(std::uint64_t ms) { clock_->fetch_add(ms); }

  // bind_device(): the first signaling request of a device binds its token to its id; with
  // `announce`, the request is a register, which also makes the device online.
  bool bind_device(const std::string& device_id, const std::string& token, bool announce = false) {
    std::string body = "{}";
    if (announce) {
      protocol::SignalingEnvelope e;
      e.message_id = device_id + "-register";
      e.from_device_id = device_id;
      e.to_device_id = std::string(protocol::kSignalingServiceId);
      e.timestamp_ms = 1;
      e.body = protocol::SignalingBody::Register{};
      body = jsonio::compact_text(nlohmann::json{{"op", "send"}, {"envelope", protocol::serialize(e)}});
    }
    node::HttpPostRequest request;
    request.url = base_url() + "/api/signal?device_id=" + device_id;
    request.headers.emplace_back("authorization", "Bearer " + token);
    request.body = body;
    request.ca_file = cert_file_;
    request.fail_on_status = false;
    auto reply = node::http_post(request);
    return reply.ok() && reply->status == 200;
  }

 private:
  static SignalServiceOptions quiet_signal() {
    SignalServiceOptions options;
    options.log = false;
    return options;
  }
  static AccountServiceOptions with_clock(AccountServiceOptions options,
                                          std::shared_ptr<std::atomic<std::uint64_t>> clock) {
    if (!options.now_ms) options.now_ms = [clock] { return clock->load(); };
    return options;
  }

  std::shared_ptr<std::atomic<std::uint64_t>> clock_;
  SignalService signal_;
  AccountService accounts_;
  std::string cert_file_;
  HttpServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace dev_server::testing
