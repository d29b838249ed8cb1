// The signaling client against a service whose path fails: a TCP relay in front of the local service
// stalls, drops or refuses, while another client reaches the service directly. The caller never
// waits for the service, a link that falls silent is dropped and made again, nothing sent meanwhile is
// lost, and a service that cannot be reached is reported with its URL and the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dev_server_fixture.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "refusing_port.hpp"
#include "signaling_test_support.hpp"
#include "tcp_proxy.hpp"

namespace node {
namespace {

using dev_server::testing::RunningService;
using testsupport::TcpProxy;
using testing::offer;
using Mode = TcpProxy::Mode;

constexpr auto kGenerous = std::chrono::seconds(20);

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kGenerous) {
  return testing::eventually(std::move(pred), limit);
}

std::unique_ptr<RemoteSignaling> client(const std::string& base_url, const std::string& device,
                                        RemoteSignalingOptions options) {
  return RemoteSignaling::start(RemoteSignaling::new_config(base_url, device, "t-" + device), std::move(options));
}

RemoteSignalingOptions fast_options() {
  RemoteSignalingOptions options;
  options.timings.backoff_initial = std::chrono::milliseconds(20);
  options.timings.backoff_max = std::chrono::milliseconds(100);
  options.timings.poll_interval = std::chrono::milliseconds(10);
  options.timings.link_silence = std::chrono::milliseconds(600);
  options.timings.connect_timeout = std::chrono::milliseconds(500);
  options.timings.http_timeout = std::chrono::milliseconds(500);
  return options;
}

// ended() waits for the end of the send with `ticket`.
std::optional<base::Status> ended(SignalingClient& c, SendTicket ticket) {
  std::optional<base::Status> status;
  eventually([&] {
    for (auto& r : c.poll_sent()) {
      if (r.ticket == ticket) status = std::move(r.status);
    }
    return status.has_value();
  });
  return status;
}

// A service that does not answer at all, not even to time a request out: every call of the client
// returns at once while its link attempt and its HTTP poll hang, and the send ends once the path is
// back. (A caller that ran the poll itself, or waited for the send's answer, would hang here.)
TEST(SignalingOutage, NothingWaitsForAServiceThatDoesNotAnswer) {
  RunningService svc;
  auto proxy = TcpProxy::start(svc.port());
  ASSERT_TRUE(proxy.ok());
  (*proxy)->set_mode(Mode::Stall);
  RemoteSignalingOptions options = fast_options();
  options.timings.send_timeout = std::chrono::hours(1);
  options.timings.http_timeout = std::chrono::hours(1);
  options.timings.connect_timeout = std::chrono::hours(1);
  auto a = client((*proxy)->base_url(), "A", options);
  // The link attempt and the first poll both hang in the relay.
  ASSERT_TRUE(eventually([&] { return (*proxy)->accepted() >= 2; }));
  auto ticket = a->send(testing::heartbeat("A", "A-1"));
  ASSERT_TRUE(ticket.ok());
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(a->poll_inbound().empty());
    EXPECT_TRUE(a->poll_sent().empty());
  }
  EXPECT_FALSE(a->ws_up());

  (*proxy)->set_mode(Mode::Forward);
  const auto status = ended(*a, *ticket);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok()) << status->error().message;
}

// A path that goes silent (it drops every packet, or holds them) leaves the link looking up: writes
// still succeed. After the silence limit the link is dropped, the client falls back to HTTP and makes
// a new link once the path is back; what the peer sent meanwhile arrives, in order.
TEST(SignalingOutage, ALinkThatFallsSilentIsDroppedAndMadeAgain) {
  for (const Mode outage : {Mode::Drop, Mode::Stall}) {
    SCOPED_TRACE(to_string(outage));
    RunningService svc;
    auto proxy = TcpProxy::start(svc.port());
    ASSERT_TRUE(proxy.ok());
    auto a = client((*proxy)->base_url(), "A", fast_options());
    auto b = client(svc.base_url(), "B", fast_options());  // the peer reaches the service directly
    ASSERT_TRUE(eventually([&] { return a->ws_up() && b->ws_up(); }));

    (*proxy)->set_mode(outage);
    ASSERT_TRUE(eventually([&] { return !a->ws_up(); })) << "the silent link is dropped";
    std::vector<std::string> sent;
    for (int i = 1; i <= 3; ++i) {
      sent.push_back("B-" + std::to_string(i));
      auto ticket = b->send(offer("B", "A", sent.back()));
      ASSERT_TRUE(ticket.ok());
      auto status = ended(*b, *ticket);
      ASSERT_TRUE(status && status->ok());
    }
    (*proxy)->set_mode(Mode::Forward);
    ASSERT_TRUE(eventually([&] { return a->ws_up(); })) << "a new link once the path is back";
    std::vector<std::string> got;
    eventually([&] {
      for (auto& e : a->poll_inbound()) {
        if (std::find(got.begin(), got.end(), e.envelope.message_id) == got.end()) got.push_back(e.envelope.message_id);
      }
      return got.size() >= sent.size();
    });
    EXPECT_EQ(got, sent);
  }
}

// A path that answers nothing (every packet held or dropped) refuses nothing either: the client hears
// of it when the link's keep-alive goes unanswered, and reports it then, while its next link attempt
// and HTTP poll still wait (here without a limit of their own). Once the path is back, it says so.
TEST(SignalingOutage, ASilentPathIsReportedOnceTheLinksKeepAliveGoesUnanswered) {
  RunningService svc;
  auto proxy = TcpProxy::start(svc.port());
  ASSERT_TRUE(proxy.ok());
  RemoteSignalingOptions options = fast_options();
  options.timings.connect_timeout = std::chrono::hours(1);
  options.timings.http_timeout = std::chrono::hours(1);
  auto a = client((*proxy)->base_url(), "A", options);
  ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  std::optional<ServiceStatus> status;
  const auto latest = [&] {
    if (auto s = a->poll_service_status()) status = s;
    return status;
  };
  (*proxy)->set_mode(Mode::Stall);
  ASSERT_TRUE(eventually([&] { return latest() && !status->reachable; }));
  EXPECT_EQ(status->text,
            "cannot reach the signaling service at " + (*proxy)->base_url() + ": nothing heard from it for 600 ms");
  EXPECT_FALSE(a->ws_up());

  (*proxy)->set_mode(Mode::Forward);
  ASSERT_TRUE(eventually([&] { return latest() && status->reachable; }));
  EXPECT_EQ(status->text, "");
}

// No service behind the URL: within moments the client reports that it cannot reach it, with the URL
// and the reason, and it keeps trying: once the service is there, it says so and links up.
TEST(SignalingOutage, AnUnreachableServiceIsReportedAndTriedAgain) {
  struct Row {
    const char* name;
    Mode mode;  // the relay's mode while the service is out of reach
    const char* reason;
  };
  const Row rows[] = {
      {"refused by a relay", Mode::Refuse, ""},
      {"nothing listening", Mode::Forward, "connect: Connection refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<RunningService> svc;
    std::unique_ptr<TcpProxy> proxy;
    // Held bound and never listening until the service comes, so that no other test's server can
    // take the port meanwhile.
    std::unique_ptr<testsupport::RefusingPort> down;
    std::string url;
    if (row.mode == Mode::Refuse) {
      svc = std::make_unique<RunningService>();
      proxy = std::move(TcpProxy::start(svc->port()).value());
      proxy->set_mode(Mode::Refuse);
      url = proxy->base_url();
    } else {
      down = std::make_unique<testsupport::RefusingPort>();
      url = down->http_url();
    }
    auto a = client(url, "A", fast_options());
    std::optional<ServiceStatus> status;
    ASSERT_TRUE(eventually([&] {
      if (auto s = a->poll_service_status()) status = s;
      return status && !status->reachable;
    }));
    const std::string prefix = "cannot reach the signaling service at " + url + ": ";
    EXPECT_EQ(status->text.substr(0, prefix.size()), prefix);
    if (*row.reason != '\0') EXPECT_EQ(status->text.substr(prefix.size()), row.reason);

    if (row.mode == Mode::Refuse) {
      proxy->set_mode(Mode::Forward);
    } else {
      dev_server::ServerOptions on_port;
      on_port.port = down->port();
      down.reset();
      svc = std::make_unique<RunningService>(RunningService::quiet(), on_port);
    }
    ASSERT_TRUE(eventually([&] {
      if (auto s = a->poll_service_status()) status = s;
      return status->reachable && a->ws_up();
    }));
    EXPECT_TRUE(status->text.empty());
  }
}

}  // namespace
}  // namespace node
