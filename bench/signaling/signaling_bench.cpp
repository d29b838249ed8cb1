// Prints the round trip of a small envelope from one signaling client to another and back through the
// local service, over WebSocket and over HTTP, and the envelopes per second one service relays.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>
#include <cstdio>

#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "signaling_client/remote_signaling.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Service {
  explicit Service(std::set<std::string> http_only) : service(options()), server(dev_server::ServerOptions{}) {
    server.add_ws_route("/api/signal", [this, http_only](const dev_server::HttpRequest& request) {
      auto id = request.query.find("device_id");
      if (id != request.query.end() && http_only.contains(id->second)) {
        return dev_server::WsUpgrade{dev_server::HttpResponse{403, "", "text/plain"}, {}};
      }
      return service.handle_upgrade(request);
    });
    server.add_route("/api/signal", [this](const dev_server::HttpRequest& request) { return service.handle_post(request); });
    port = server.start().value_or(0);
  }
  ~Service() { server.stop(); }
  static dev_server::SignalServiceOptions options() {
    dev_server::SignalServiceOptions o;
    o.log = false;
    o.store_capacity = 1 << 20;
    return o;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  dev_server::SignalService service;
  dev_server::HttpServer server;
  std::uint16_t port = 0;
};

protocol::SignalingEnvelope small(const std::string& from, const std::string& to, std::uint64_t n) {
  protocol::SignalingEnvelope e;
  e.message_id = from + "-ctrl-" + std::to_string(n);
  e.session_id = "bench";
  e.from_device_id = from;
  e.to_device_id = to;
  e.timestamp_ms = n;
  e.body = protocol::SignalingBody::IceCandidate{"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host", "0", 0};
  return e;
}

std::unique_ptr<node::RemoteSignaling> client(const std::string& base, const std::string& id,
                                               node::RemoteSignalingOptions options = {}) {
  return node::RemoteSignaling::start(node::RemoteSignaling::new_config(base, id, "bench-" + id), std::move(options));
}

// wait_one() polls until one envelope arrives; false after 20 s.
bool wait_one(node::SignalingClient& c) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    c.poll_sent();  // the ends of earlier sends are not looked at
    if (!c.poll_inbound().empty()) return true;
    std::this_thread::yield();
  }
  return false;
}

void round_trips(const char* label, bool http, int count) {
  Service svc(http ? std::set<std::string>{"A", "B"} : std::set<std::string>{});
  // Without a link, sends wait for the end of the pause between connection attempts (up to 8 s);
  // the HTTP figure caps that pause at 250 ms so that it shows the request and poll pacing.
  node::RemoteSignalingOptions options;
  if (http) options.timings.backoff_max = options.timings.backoff_initial;
  auto a = client(svc.base_url(), "A", options);
  auto b = client(svc.base_url(), "B", options);
  if (!http) {
    while (!a->ws_up() || !b->ws_up()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::atomic<bool> failed{false};
  std::thread echo([&] {
    for (int i = 0; i < count + 1 && !failed; ++i) {
      if (!wait_one(*b) || !b->send(small("B", "A", i)).ok()) failed = true;
    }
  });
  std::vector<double> ms;
  for (int i = 0; i < count + 1 && !failed; ++i) {
    const auto start = Clock::now();
    if (!a->send(small("A", "B", i)).ok() || !wait_one(*a)) {
      failed = true;
      break;
    }
    if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());  // first warms up
  }
  echo.join();
  if (failed || ms.empty()) {
    std::printf("%s: failed\n", label);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s round trip A->B->A: median %.3f ms, p95 %.3f ms, min %.3f ms (%zu trips)\n", label,
              ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.front(), ms.size());
}

void relay_rate(int pairs, std::chrono::seconds duration) {
  Service svc({});
  std::vector<std::unique_ptr<node::RemoteSignaling>> senders, receivers;
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(client(svc.base_url(), "S" + std::to_string(i)));
    receivers.push_back(client(svc.base_url(), "R" + std::to_string(i)));
  }
  for (auto* group : {&senders, &receivers}) {
    for (auto& c : *group) {
      while (!c->ws_up()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < pairs; ++i) {
    threads.emplace_back([&, i] {
      std::uint64_t n = 0;
      while (!stop) {
        // A full queue is the client's flow control: take the ends of earlier sends, then go on.
        if (!senders[i]->send(small("S" + std::to_string(i), "R" + std::to_string(i), ++n)).ok()) {
          senders[i]->poll_sent();
          std::this_thread::yield();
        }
      }
    });
    threads.emplace_back([&, i] {
      while (!stop) {
        delivered += receivers[i]->poll_inbound().size();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  const std::uint64_t at_start = delivered.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  const std::uint64_t count = delivered.load() - at_start;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  std::printf("relay over WebSocket, %d sender/receiver pairs: %.0f envelopes/s delivered\n", pairs, count / seconds);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is known
  round_trips("WebSocket", false, 500);
  round_trips("HTTP (150 ms poll pacing, 250 ms link retry pause)", true, 10);
  relay_rate(16, std::chrono::seconds(3));
  return 0;
}
