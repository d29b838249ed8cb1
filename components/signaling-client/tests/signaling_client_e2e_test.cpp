// The signaling client against the local service on loopback: WebSocket and HTTP paths, answers of a
// scripted service, back-off, a service restart, send bounds, stop, and a whole session between two
// clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "dev_server_fixture.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "signaling_shared.hpp"
#include "signaling_test_support.hpp"
#include "jsonio/value.hpp"

namespace node {
namespace {

using dev_server::testing::RunningService;
using nlohmann::json;
using protocol::SignalingBody;
using testing::make_envelope;
using testing::offer;

constexpr auto kGenerous = std::chrono::seconds(10);
using testing::eventually;

RemoteSignalingOptions fast_options() {
  RemoteSignalingOptions options;
  options.timings.backoff_initial = std::chrono::milliseconds(20);
  options.timings.backoff_max = std::chrono::milliseconds(100);
  options.timings.poll_interval = std::chrono::milliseconds(10);
  return options;
}

std::unique_ptr<RemoteSignaling> client(const std::string& base_url, const std::string& device,
                                        RemoteSignalingOptions options = fast_options()) {
  return RemoteSignaling::start(RemoteSignaling::new_config(base_url, device, "t-" + device), std::move(options));
}

// collect() polls until `count` envelopes arrived (or the generous limit passed).
std::vector<InboundEnvelope> collect(SignalingClient& c, std::size_t count) {
  std::vector<InboundEnvelope> got;
  eventually([&] {
    for (auto& e : c.poll_inbound()) got.push_back(std::move(e));
    return got.size() >= count;
  });
  return got;
}

// send_and_wait() sends and waits for the send's end, as a caller that polls would see it. Other
// sends' ends that come meanwhile are dropped: tests that use it send one at a time.
base::Status send_and_wait(SignalingClient& c, protocol::SignalingEnvelope envelope) {
  auto ticket = c.send(std::move(envelope));
  if (!ticket.ok()) return ticket.error();
  std::optional<base::Status> status;
  eventually([&] {
    for (auto& r : c.poll_sent()) {
      if (r.ticket == *ticket) status = std::move(r.status);
    }
    return status.has_value();
  }, std::chrono::seconds(60));
  if (!status) return base::internal_error("no end of the send within 60 s");
  return *status;
}

std::vector<std::string> message_ids(const std::vector<InboundEnvelope>& got) {
  std::vector<std::string> ids;
  for (const auto& e : got) ids.push_back(e.envelope.message_id);
  return ids;
}

// refuse_upgrades_for() routes /api/signal to the service but refuses upgrades for `devices`, and
// counts the HTTP polls.
void refuse_upgrades_for(dev_server::HttpServer& server, dev_server::SignalService& service, std::set<std::string> devices,
                         std::atomic<int>* polls = nullptr) {
  server.add_ws_route("/api/signal", [&service, devices](const dev_server::HttpRequest& request) {
    auto id = request.query.find("device_id");
    if (id != request.query.end() && devices.contains(id->second)) {
      return dev_server::WsUpgrade{dev_server::HttpResponse{403, "no websocket", "text/plain"}, {}};
    }
    return service.handle_upgrade(request);
  });
  server.add_route("/api/signal", [&service, polls](const dev_server::HttpRequest& request) {
    if (polls && request.body.find("\"op\":\"poll\"") != std::string::npos) ++*polls;
    return service.handle_post(request);
  });
}

// A service with its own routes, started on a free port and stopped before its state goes.
struct CustomService {
  explicit CustomService(std::uint16_t port = 0) : service(RunningService::quiet()), server(options_for(port)) {}
  static dev_server::ServerOptions options_for(std::uint16_t port) {
    dev_server::ServerOptions options;
    options.port = port;
    return options;
  }
  std::uint16_t start() {
    auto started = server.start();
    EXPECT_TRUE(started.ok()) << started.error().message;
    return started.value_or(0);
  }
  ~CustomService() { server.stop(); }
  dev_server::SignalService service;
  dev_server::HttpServer server;
};

TEST(SignalingClientE2e, WebSocketPathDeliversAndCounts) {
  RunningService svc;
  auto a = client(svc.base_url() + "/", "A");
  auto b = client(svc.base_url(), "B");
  ASSERT_TRUE(eventually([&] { return a->ws_up() && b->ws_up(); }));
  EXPECT_EQ(a->describe(), "remote(" + svc.base_url() + "/api/signal, ws=up, sent=0, recv=0)");

  ASSERT_TRUE(send_and_wait(*a, testing::heartbeat("A", "A-ctrl-1")).ok());
  ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-ctrl-2")).ok());
  EXPECT_EQ(a->service_sends(), 1u);
  EXPECT_EQ(a->counters().sent, 2u);

  auto got = collect(*b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope, offer("A", "B", "A-ctrl-2"));
  EXPECT_TRUE(got[0].for_host);
  EXPECT_EQ(b->last_seq(), 1u);
  EXPECT_EQ(b->counters().received, 1u);

  // A refused send counts nothing.
  auto refused = send_and_wait(*a, offer("X", "B", "A-ctrl-3"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "from_device_id does not match the authenticated device");
  EXPECT_EQ(a->counters().sent, 2u);
  EXPECT_EQ(a->service_sends(), 1u);
}

TEST(SignalingClientE2e, HttpOnlyPathWhenUpgradesAreRefused) {
  CustomService custom;
  std::atomic<int> polls{0};
  refuse_upgrades_for(custom.server, custom.service, {"A", "B"}, &polls);
  const std::string base = "http://127.0.0.1:" + std::to_string(custom.start());
  auto a = client(base, "A");
  auto b = client(base, "B");
  ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-ctrl-1")).ok());
  ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-ctrl-2")).ok());
  EXPECT_FALSE(a->ws_up());
  auto got = collect(*b, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].envelope.message_id, "A-ctrl-1");
  EXPECT_EQ(got[1].envelope.message_id, "A-ctrl-2");
  EXPECT_EQ(b->last_seq(), 2u);
  EXPECT_EQ(b->describe().find("ws=down") != std::string::npos, true);
  // The poll acknowledged what it took: a fresh client of B's finds nothing in two polls (the second
  // starts once the first has been handed over).
  b.reset();
  const int before = polls.load();
  auto b2 = client(base, "B");
  std::vector<InboundEnvelope> again;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : b2->poll_inbound()) again.push_back(std::move(e));
    return polls.load() >= before + 2;
  }));
  for (auto& e : b2->poll_inbound()) again.push_back(std::move(e));
  EXPECT_TRUE(again.empty());
}

// While the link is down the poller polls at most once per poll interval of the client's clock,
// however often the caller looks, and the caller never waits for a poll.
TEST(SignalingClientE2e, HttpPollsArePacedByTheClock) {
  CustomService custom;
  std::atomic<int> polls{0};
  refuse_upgrades_for(custom.server, custom.service, {"A"}, &polls);
  const std::string base = "http://127.0.0.1:" + std::to_string(custom.start());
  std::mutex clock_mutex;
  base::Instant now = base::monotonic_now();
  RemoteSignalingOptions options;
  options.now = [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  };
  auto advance = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(clock_mutex);
    now += d;
  };
  auto a = client(base, "A", options);
  a->poll_inbound();
  ASSERT_TRUE(eventually([&] { return polls.load() == 1; }));
  advance(std::chrono::milliseconds(149));
  for (int i = 0; i < 20; ++i) {
    a->poll_inbound();  // each call has the poller look again
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(polls.load(), 1);
  advance(std::chrono::milliseconds(1));
  a->poll_inbound();
  EXPECT_TRUE(eventually([&] { return polls.load() == 2; }));
}

// A scripted WebSocket service: answers each send frame with the next of `replies` (raw text, the
// message_id spliced in), or not at all when the list is used up. Its HTTP answers script the
// requests of one op (`http_op`: the sends, or the polls that the client makes on its own); the
// others get an empty answer.
struct ScriptedService {
  explicit ScriptedService(std::vector<std::string> ws_replies, std::vector<dev_server::HttpResponse> http_replies = {},
                           std::string http_op = "send")
      : server(dev_server::ServerOptions{}) {
    server.add_ws_route("/api/signal", [this, ws_replies](const dev_server::HttpRequest&) {
      dev_server::WsUpgrade upgrade;
      if (ws_replies.empty()) {
        upgrade.refusal = dev_server::HttpResponse{403, "", "text/plain"};
        return upgrade;
      }
      upgrade.accept = [this, ws_replies](std::shared_ptr<dev_server::WsConnection> conn) {
        dev_server::WsHandlers handlers;
        handlers.on_text = [this, conn, ws_replies](std::string_view text) {
          json frame = (*jsonio::parse_value(text));
          if (frame["op"] != "send" || next_ws >= ws_replies.size()) return;
          std::string reply = ws_replies[next_ws++];
          const std::string id = frame["envelope"]["message_id"];
          for (std::size_t at; (at = reply.find("$ID")) != std::string::npos;) reply.replace(at, 3, id);
          conn->send_text(reply);
        };
        return handlers;
      };
      return upgrade;
    });
    server.add_route("/api/signal", [this, http_replies, http_op](const dev_server::HttpRequest& request) {
      if (request.body.find(R"("op":")" + http_op + R"(")") == std::string::npos) {
        return dev_server::HttpResponse{200, R"({"ok":true,"envelopes":[]})"};
      }
      if (next_http >= http_replies.size()) return dev_server::HttpResponse{200, "{}"};
      return http_replies[next_http++];
    });
    // Where a redirect points: a client that followed it would succeed here.
    server.add_route("/elsewhere", [this](const dev_server::HttpRequest&) {
      ++redirected;
      return dev_server::HttpResponse{200, R"({"ok":true,"envelopes":[]})"};
    });
    port = server.start().value_or(0);
  }
  ~ScriptedService() { server.stop(); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  dev_server::HttpServer server;
  std::size_t next_ws = 0;    // server thread only
  std::atomic<std::size_t> next_http{0};
  std::atomic<int> redirected{0};
  std::uint16_t port = 0;
};

TEST(SignalingClientE2e, WebSocketSendResultsAsTheClientReadsThem) {
  ScriptedService scripted({
      R"({"op":"send_result","message_id":"$ID","ok":true,"duplicate":true})",
      R"({"op":"send_result","message_id":"$ID","ok":false})",
      R"({"op":"send_result","message_id":"$ID","ok":false,"error":"busy here"})",
      R"({"op":"send_result","message_id":"$ID"})",
      R"({"op":"send_result","message_id":"someone-else","ok":true})",
  });
  RemoteSignalingOptions options = fast_options();
  options.timings.send_timeout = std::chrono::milliseconds(500);
  auto a = client(scripted.base_url(), "A", options);
  ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  struct Case {
    const char* name;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"duplicate is still accepted", ""},
      {"ok false without error", "rejected"},
      {"ok false with error", "busy here"},
      {"no ok", "malformed send_result"},
      {"result for another id", "signaling send timed out"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = send_and_wait(*a, offer("A", "B", "A-ctrl-" + std::to_string(++n)));
    EXPECT_EQ(sent.ok() ? "" : sent.error().message, c.error);
  }
  EXPECT_EQ(a->counters().sent, 1u);
}

TEST(SignalingClientE2e, HttpSendAnswersAsTheClientReadsThem) {
  ScriptedService scripted({}, {
      {200, R"({"ok":true})"},
      {200, R"({"ok":true,"duplicate":true})"},
      {200, R"({"ok":false})"},
      {200, R"({})"},
      {200, R"({"ok":false,"error":7})"},
      {200, R"({"ok":false,"error":"nope"})"},
      {500, R"({"ok":true})"},
      {200, "not json"},
      {302, "redirected", "text/plain", {{"Location", "/elsewhere"}}},
      {200, R"({"ok":true,"pad":")" + std::string(70000, 'x') + R"("})"},
  });
  auto a = client(scripted.base_url(), "A");
  const std::string cases[] = {
      "", "", "malformed reply", "malformed reply", "rejected", "nope",
      "signaling http: The requested URL returned error: 500", "signaling http body: ", "signaling http body: ",
      "signaling http: response body exceeds 65536 bytes",
  };
  int n = 0;
  for (const std::string& expected : cases) {
    SCOPED_TRACE(n);
    auto sent = send_and_wait(*a, offer("A", "B", "A-ctrl-" + std::to_string(++n)));
    const std::string got = sent.ok() ? "" : sent.error().message;
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    EXPECT_EQ(got.empty(), expected.empty());
  }
  EXPECT_EQ(scripted.redirected.load(), 0) << "a redirect is never followed";
}

// Poll answers are bounded like the WebSocket link's messages: an envelope above 1 MiB is skipped
// (its seq still acknowledged), and an answer larger than any the service sends is refused.
TEST(SignalingClientE2e, HttpPollAnswersAreBounded) {
  auto element = [](std::uint64_t seq, const protocol::SignalingEnvelope& e) {
    return json{{"seq", seq}, {"envelope", protocol::serialize(e)}};
  };
  const auto small = offer("A", "B", "A-small");
  const auto huge = make_envelope("A", "B", SignalingBody::Offer{std::string(kMaxEnvelopeBytes + 1, 'v')}, "A-huge");
  const json first{{"envelopes", {element(1, huge), element(2, small)}}, {"latest_seq", 2}};
  const json flood{{"envelopes", {element(9, small)}},
                   {"latest_seq", 9},
                   {"pad", std::string(kMaxPollReplyBytes, 'x')}};
  ScriptedService scripted({}, {{200, jsonio::compact_text(first)}, {200, jsonio::compact_text(flood)}}, "poll");
  auto b = client(scripted.base_url(), "B");
  std::vector<InboundEnvelope> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : b->poll_inbound()) got.push_back(std::move(e));
    return scripted.next_http.load() >= 2;
  }));
  for (auto& e : b->poll_inbound()) got.push_back(std::move(e));
  EXPECT_EQ(message_ids(got), std::vector<std::string>{"A-small"});
  EXPECT_EQ(b->last_seq(), 2u);
}

// A poll answer whose envelope held a member nested 300 000 levels deep killed the client's thread (a
// recursive dump measured the envelope). It is refused as a whole, and the next answer is read.
TEST(SignalingClientE2e, HttpPollAnswerNestedPastTheBoundIsRefusedAndTheNextIsRead) {
  const std::string small = jsonio::compact_text(protocol::serialize(offer("A", "B", "A-small")));
  const std::string deep = R"({"latest_seq":1,"envelopes":[{"seq":1,"envelope":)" + small.substr(0, small.size() - 1) +
                           R"(,"extra":)" + std::string(300'000, '[') + std::string(300'000, ']') + "}}]}";
  const json next{{"envelopes", {json{{"seq", 1}, {"envelope", (*jsonio::parse_value(small))}}}}, {"latest_seq", 1}};
  ScriptedService scripted({}, {{200, deep}, {200, jsonio::compact_text(next)}}, "poll");
  auto b = client(scripted.base_url(), "B");
  std::vector<InboundEnvelope> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : b->poll_inbound()) got.push_back(std::move(e));
    return !got.empty();
  }));
  EXPECT_EQ(message_ids(got), std::vector<std::string>{"A-small"});
  EXPECT_EQ(scripted.next_http.load(), 2u);
  EXPECT_EQ(b->last_seq(), 1u);
}

TEST(SignalingClientE2e, BackOffDoublesToItsCapAndResetsAfterAConnection) {
  // Find a free port, then leave it closed so that attempts fail at once.
  std::uint16_t port = 0;
  {
    CustomService probe;
    port = probe.start();
  }
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  RemoteSignalingOptions options;  // production intervals: the injected pause only records them
  options.pause = [&](base::Duration d) {
    {
      std::lock_guard lock(mutex);
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return pauses.size();
  };
  auto a = client("http://127.0.0.1:" + std::to_string(port), "A", options);
  ASSERT_TRUE(eventually([&] { return count() >= 7; }));
  std::unique_ptr<CustomService> up = std::make_unique<CustomService>(port);
  up->service.install(up->server);
  ASSERT_EQ(up->start(), port);
  ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  std::size_t before_drop = count();
  up.reset();
  ASSERT_TRUE(eventually([&] { return count() > before_drop; }));
  std::lock_guard lock(mutex);
  using ms = std::chrono::milliseconds;
  const std::vector<ms> expected{ms(250), ms(500), ms(1000), ms(2000), ms(4000), ms(8000), ms(8000)};
  EXPECT_EQ(std::vector<ms>(pauses.begin(), pauses.begin() + 7), expected);
  for (std::size_t i = 7; i < before_drop; ++i) EXPECT_EQ(pauses[i], ms(8000));
  EXPECT_EQ(pauses[before_drop], ms(250));
}

// Two clients with one device id: the service closes the older link whenever the other connects.
// Each close of a link that had not yet lasted stable_link must be followed by the back-off pause,
// doubling, instead of an immediate reconnection.
TEST(SignalingClientE2e, ALinkClosedSoonAfterItCameUpIsFollowedByTheBackOff) {
  RunningService svc;
  struct Recorder {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> pauses;
    std::size_t count() {
      std::lock_guard lock(mutex);
      return pauses.size();
    }
  };
  Recorder recorders[2];
  std::vector<std::unique_ptr<RemoteSignaling>> twins;
  for (Recorder& r : recorders) {
    RemoteSignalingOptions options;  // production back-off; the injected pause only records it
    options.timings.stable_link = std::chrono::hours(1);
    options.pause = [&r](base::Duration d) {
      {
        std::lock_guard lock(r.mutex);
        r.pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    twins.push_back(client(svc.base_url(), "A", std::move(options)));
    ASSERT_TRUE(eventually([&] { return twins.back()->ws_up(); }));
  }
  using ms = std::chrono::milliseconds;
  const std::vector<ms> expected{ms(250), ms(500), ms(1000), ms(2000), ms(4000)};
  for (Recorder& r : recorders) {
    ASSERT_TRUE(eventually([&] { return r.count() >= expected.size(); })) << r.count();
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(std::vector<ms>(r.pauses.begin(), r.pauses.begin() + expected.size()), expected);
  }
}

TEST(SignalingClientE2e, AServiceRestartResetsTheCursor) {
  std::uint16_t port = 0;
  auto start_service = [&port] {
    auto svc = std::make_unique<CustomService>(port);
    svc->service.install(svc->server);
    port = svc->start();
    return svc;
  };
  auto svc = start_service();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto a = client(base, "A");
  auto b = client(base, "B");
  ASSERT_TRUE(eventually([&] { return a->ws_up() && b->ws_up(); }));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-ctrl-" + std::to_string(i))).ok());
  ASSERT_EQ(collect(*b, 3).size(), 3u);
  EXPECT_EQ(b->last_seq(), 3u);

  svc.reset();
  ASSERT_TRUE(eventually([&] { return !a->ws_up() && !b->ws_up(); }));
  svc = start_service();
  ASSERT_TRUE(eventually([&] { return a->ws_up() && b->ws_up(); }));
  // The new service numbers from 1 again; hello_ok's lower latest_seq resets B's cursor.
  ASSERT_TRUE(eventually([&] { return b->last_seq() == 0; }));
  ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-ctrl-1")).ok());
  auto got = collect(*b, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope.message_id, "A-ctrl-1");
  EXPECT_EQ(b->last_seq(), 1u);
}

// Gate: a pause between connection attempts that can be held, so that a client stays off the service
// while the test sends to it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;     // guarded by mutex
  bool entered = false;  // guarded by mutex: a pause began while holding

  void close() {
    std::lock_guard lock(mutex);
    hold = true;
    entered = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    changed.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGenerous, [this] { return entered; });
  }
  void pause() {
    std::unique_lock lock(mutex);
    if (!hold) return;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
  }
};

// GatedPair: clients A and B of one service, B's pauses between connection attempts held by `gate`
// when it is closed. The gate opens before the clients go, so that a failed assertion does not leave
// B's actor held.
struct GatedPair {
  explicit GatedPair(const std::string& base) : a(client(base, "A")), b(client(base, "B", held(gate))) {}
  ~GatedPair() { gate.open(); }
  static RemoteSignalingOptions held(Gate& gate) {
    RemoteSignalingOptions options = fast_options();
    options.pause = [&gate](base::Duration) { gate.pause(); };
    return options;
  }
  // take_three(): A sends B three envelopes and B takes them (its cursor is 3).
  void take_three() {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-before-" + std::to_string(i))).ok());
    ASSERT_EQ(collect(*b, 3).size(), 3u);
    ASSERT_EQ(b->last_seq(), 3u);
  }
  // restart_service() stops `svc` while B is held off the service (its next attempt failed and it
  // pauses) and puts what `start` makes in its place once A's link is down, so that what A sends next
  // goes on a link to the new service (a send written on the link the old one closed fails); it
  // returns with A linked again and the gate still closed.
  void restart_service(std::unique_ptr<CustomService>& svc, const std::function<std::unique_ptr<CustomService>()>& start) {
    gate.close();
    svc.reset();
    ASSERT_TRUE(gate.wait_entered());
    ASSERT_TRUE(eventually([&] { return !a->ws_up(); }));
    svc = start();
    ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  }

  Gate gate;
  std::unique_ptr<RemoteSignaling> a;
  std::unique_ptr<RemoteSignaling> b;
};

// The restarted service numbers from 1 again while the clients keep their cursors: what a peer sends
// before the client is back must still reach it, over the WebSocket link and over HTTP polls, whether
// the new service holds fewer envelopes than the old cursor names or more.
TEST(SignalingClientE2e, AServiceRestartLosesNothingSentWhileTheClientWasAway) {
  struct Case {
    bool http_only;
    int sent_while_away;
  };
  for (const Case c : {Case{false, 2}, Case{false, 5}, Case{true, 2}, Case{true, 5}}) {
    SCOPED_TRACE(std::string(c.http_only ? "http" : "websocket") + ", " + std::to_string(c.sent_while_away) +
                 " sent while away");
    std::uint16_t port = 0;
    auto start_service = [&] {
      auto svc = std::make_unique<CustomService>(port);
      if (c.http_only) {
        refuse_upgrades_for(svc->server, svc->service, {"B"});
      } else {
        svc->service.install(svc->server);
      }
      port = svc->start();
      return svc;
    };
    auto svc = start_service();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    GatedPair pair(base);
    ASSERT_NO_FATAL_FAILURE(pair.take_three());
    auto& a = pair.a;
    auto& b = pair.b;

    ASSERT_NO_FATAL_FAILURE(pair.restart_service(svc, start_service));
    std::vector<std::string> sent;
    for (int i = 1; i <= c.sent_while_away; ++i) {
      sent.push_back("A-away-" + std::to_string(i));
      auto sent_one = send_and_wait(*a, offer("A", "B", sent.back()));
      ASSERT_TRUE(sent_one.ok()) << sent_one.error().message;
    }
    pair.gate.open();
    // While B's link comes back up, its HTTP poll and the new link may both hand over an envelope
    // (the machines drop repeated message ids); each must arrive, in order.
    std::vector<std::string> distinct;
    std::size_t received = 0;
    eventually([&] {
      for (auto& e : b->poll_inbound()) {
        ++received;
        if (std::find(distinct.begin(), distinct.end(), e.envelope.message_id) == distinct.end()) {
          distinct.push_back(e.envelope.message_id);
        }
      }
      return distinct.size() >= sent.size();
    });
    EXPECT_EQ(distinct, sent);
    EXPECT_TRUE(eventually([&] { return b->last_seq() == sent.size(); })) << b->last_seq();
    if (c.http_only) {
      // Polls after the reset ask from the new cursor: nothing comes again.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      while (std::chrono::steady_clock::now() < until) received += b->poll_inbound().size();
      EXPECT_EQ(received, sent.size());
    }
  }
}

// A link of the service that lets its first hello_ok out and then closes: what the service hands out
// on it after that (the deliveries) never leaves, while the service counts it as handed out.
class DropAfterHelloOk final : public dev_server::WsConnection {
 public:
  explicit DropAfterHelloOk(std::shared_ptr<dev_server::WsConnection> inner) : inner_(std::move(inner)) {}
  void send_text(std::string text) override {
    if (dropping_) return;
    const bool hello_ok = text.find(R"("op":"hello_ok")") != std::string::npos;
    inner_->send_text(std::move(text));
    if (hello_ok) {
      dropping_ = true;
      inner_->close();
    }
  }
  void close() override { inner_->close(); }
  bool open() const override { return inner_->open(); }

 private:
  std::shared_ptr<dev_server::WsConnection> inner_;
  bool dropping_ = false;
};

// After a restart the new run numbers from 1 again and hands B, whose cursor is 3 from the old run,
// five envelopes; B's first link drops right after hello_ok, before B read any of them. B must come
// back asking from the start, not with its old cursor, which the new run would take for its own and
// so acknowledge (and skip) the first three.
TEST(SignalingClientE2e, ALinkDroppedRightAfterARestartsHelloLosesNothing) {
  std::uint16_t port = 0;
  std::atomic<int> b_links{0};
  auto start_service = [&](bool drop_first_link_of_b) {
    auto svc = std::make_unique<CustomService>(port);
    dev_server::SignalService& service = svc->service;
    svc->server.add_ws_route("/api/signal", [&service, &b_links, drop_first_link_of_b](const dev_server::HttpRequest& request) {
      dev_server::WsUpgrade upgrade = service.handle_upgrade(request);
      auto id = request.query.find("device_id");
      if (!drop_first_link_of_b || !upgrade.accept || id == request.query.end() || id->second != "B") return upgrade;
      upgrade.accept = [accept = std::move(upgrade.accept), &b_links](std::shared_ptr<dev_server::WsConnection> conn) {
        if (b_links++ == 0) conn = std::make_shared<DropAfterHelloOk>(std::move(conn));
        return accept(std::move(conn));
      };
      return upgrade;
    });
    // B polls on its own while its link is down; in the new run its polls are refused, so that the link
    // is what has to bring the envelopes.
    svc->server.add_route("/api/signal", [&service, drop_first_link_of_b](const dev_server::HttpRequest& request) {
      auto id = request.query.find("device_id");
      const bool b_polls = id != request.query.end() && id->second == "B" &&
                           request.body.find(R"("op":"poll")") != std::string::npos;
      if (drop_first_link_of_b && b_polls) return dev_server::HttpResponse{503, "no polls", "text/plain"};
      return service.handle_post(request);
    });
    port = svc->start();
    return svc;
  };
  auto svc = start_service(false);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  GatedPair pair(base);
  ASSERT_NO_FATAL_FAILURE(pair.take_three());
  auto& a = pair.a;
  auto& b = pair.b;

  ASSERT_NO_FATAL_FAILURE(pair.restart_service(svc, [&] { return start_service(true); }));
  std::vector<std::string> sent;
  for (int i = 1; i <= 5; ++i) {
    sent.push_back("A-after-" + std::to_string(i));
    ASSERT_TRUE(send_and_wait(*a, offer("A", "B", sent.back())).ok());
  }
  pair.gate.open();
  // The HTTP poll must not be what saves the day: it is refused.
  ASSERT_TRUE(eventually([&] { return b_links.load() >= 2 && b->ws_up(); }));
  EXPECT_EQ(message_ids(collect(*b, sent.size())), sent);
}

// More envelopes wait for a device than its inbound queue holds: the client takes what fits, the
// service keeps the rest until the client has handed the queue over and resumes, and every envelope
// arrives once, in order.
TEST(SignalingClientE2e, ABacklogLargerThanTheInboundQueueArrivesWhole) {
  RunningService svc;
  auto a = client(svc.base_url(), "A");
  std::vector<std::string> sent;
  for (std::size_t i = 1; i <= kInboundCapacity + 88; ++i) {
    sent.push_back("A-" + std::to_string(i));
    ASSERT_TRUE(send_and_wait(*a, offer("A", "B", sent.back())).ok());
  }
  auto b = client(svc.base_url(), "B");
  ASSERT_TRUE(eventually([&] { return b->counters().received >= kInboundCapacity; }));
  EXPECT_EQ(message_ids(collect(*b, sent.size())), sent);
  EXPECT_TRUE(eventually([&] { return b->last_seq() == sent.size(); }));
  // Everything was acknowledged: the service keeps nothing for B.
  const std::string poll = jsonio::compact_text(json{{"op", "poll"}, {"device_id", "B"}, {"after_seq", 0}, {"max", 64}});
  EXPECT_TRUE(eventually([&] {
    auto answer = dev_server::testing::post(svc.port(), "B", "Bearer t-B", poll);
    return answer.ok() && (*jsonio::parse_value(answer->body))["envelopes"].empty();
  }));
}

// A send that gets no answer ends as timed out once the send timeout has passed on the client's
// clock, and sends are refused at once when the actor's queue is full.
TEST(SignalingClientE2e, SendsAreBoundedInTimeAndQueue) {
  std::uint16_t port = 0;
  {
    CustomService probe;
    port = probe.start();
  }
  // The actor is held in its pause, so nothing leaves the queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{true};
  std::mutex clock_mutex;
  base::Instant now = base::monotonic_now();
  RemoteSignalingOptions options = fast_options();
  options.now = [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  };
  options.pause = [released, &holding](base::Duration) {
    if (holding) released.wait();
  };
  auto a = client("http://127.0.0.1:" + std::to_string(port), "A", options);
  auto m0 = a->send(offer("A", "B", "m0"));
  ASSERT_TRUE(m0.ok());
  EXPECT_TRUE(a->poll_sent().empty());
  {
    std::lock_guard lock(clock_mutex);
    now += std::chrono::seconds(15) - std::chrono::milliseconds(1);
  }
  EXPECT_TRUE(a->poll_sent().empty()) << "not before the send timeout";
  {
    std::lock_guard lock(clock_mutex);
    now += std::chrono::milliseconds(1);
  }
  auto ended = a->poll_sent();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].ticket, *m0);
  EXPECT_EQ(ended[0].status.error().message, "signaling send timed out");

  std::size_t queued = 1;  // m0 is still in the queue
  base::Status refused;
  while (queued < kCommandQueueCapacity + 10) {
    auto sent = a->send(offer("A", "B", "m" + std::to_string(queued)));
    if (!sent.ok()) {
      refused = sent.error();
      break;
    }
    ++queued;
  }
  EXPECT_EQ(queued, kCommandQueueCapacity);
  EXPECT_EQ(refused.error().message, "signaling send queue full");

  holding = false;
  release.set_value();
  // The queued sends drain over HTTP to the closed port; then the stop ends the actor.
  a.reset();
}

TEST(SignalingClientE2e, ReleaseStopsTheActorPromptly) {
  RunningService svc;
  auto a = client(svc.base_url(), "A");
  ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  auto started = std::chrono::steady_clock::now();
  a.reset();
  // Connected: the Stop is read within one 50 ms read wait. Generous bound for loaded machines.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Pausing with production intervals: releasing does not wait out the 8 s pause.
  RemoteSignalingOptions slow;
  auto b = client("http://127.0.0.1:1", "B", slow);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  started = std::chrono::steady_clock::now();
  b.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SignalingClientE2e, TlsLinkAndHttpsFallbackWithAConfiguredCa) {
  const std::string fixtures = ORVELLO_DEV_SERVER_FIXTURES;
  dev_server::ServerOptions server_options;
  server_options.cert_file = fixtures + "/test_cert.pem";
  server_options.key_file = fixtures + "/test_key.pem";
  RunningService svc(RunningService::quiet(), server_options);
  const std::string base = "https://127.0.0.1:" + std::to_string(svc.port());
  RemoteSignalingOptions options = fast_options();
  options.ca_file = fixtures + "/test_cert.pem";
  auto a = client(base, "A", options);
  ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-ctrl-1")).ok());
  // B without the CA: the certificate is not trusted, so neither the link nor HTTP works.
  auto untrusting = client(base, "B");
  auto sent = send_and_wait(*untrusting, offer("B", "A", "B-host-1"));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message.rfind("signaling http: ", 0), 0u);
  EXPECT_FALSE(untrusting->ws_up());
  untrusting.reset();
  auto b = client(base, "B", options);
  ASSERT_EQ(collect(*b, 1).size(), 1u);
}

// session_envelope() is envelope `n` of the session "C-ctrl-1" between controller C and host H.
protocol::SignalingEnvelope session_envelope(const std::string& from, SignalingBody body, int n) {
  return make_envelope(from, from == "C" ? "H" : "C", std::move(body), from + "-" + std::to_string(n), "C-ctrl-1");
}

TEST(SignalingClientE2e, TwoClientsExchangeASessionInOrder) {
  CustomService custom;
  refuse_upgrades_for(custom.server, custom.service, {"H"});
  const std::string base = "http://127.0.0.1:" + std::to_string(custom.start());
  auto ctrl = client(base, "C");  // WebSocket
  auto host = client(base, "H");  // HTTP only
  ASSERT_TRUE(eventually([&] { return ctrl->ws_up(); }));
  struct Step {
    bool from_ctrl;
    protocol::SignalingEnvelope envelope;
  };
  std::vector<Step> steps = {
      {true, session_envelope("C", SignalingBody::ConnectRequest{}, 2)},
      {false, session_envelope("H", SignalingBody::Accept{"secret"}, 1)},
      {true, session_envelope("C", SignalingBody::Offer{"v=0\r\n"}, 3)},
      {false, session_envelope("H", SignalingBody::Answer{"v=0\r\n"}, 2)},
  };
  for (int i = 0; i < 3; ++i) {
    steps.push_back({true, session_envelope("C", SignalingBody::IceCandidate{"candidate:" + std::to_string(i), {}, {}}, 10 + i)});
    steps.push_back({false, session_envelope("H", SignalingBody::IceCandidate{"candidate:" + std::to_string(i), {}, {}}, 10 + i)});
  }
  steps.push_back({true, session_envelope("C", SignalingBody::Disconnect{}, 20)});
  std::vector<protocol::SignalingEnvelope> to_host, to_ctrl;
  for (const Step& step : steps) {
    ASSERT_TRUE(send_and_wait(step.from_ctrl ? *ctrl : *host, step.envelope).ok());
    (step.from_ctrl ? to_host : to_ctrl).push_back(step.envelope);
  }
  auto at_host = collect(*host, to_host.size());
  auto at_ctrl = collect(*ctrl, to_ctrl.size());
  ASSERT_EQ(at_host.size(), to_host.size());
  ASSERT_EQ(at_ctrl.size(), to_ctrl.size());
  for (std::size_t i = 0; i < to_host.size(); ++i) {
    EXPECT_EQ(at_host[i].envelope, to_host[i]);
    EXPECT_TRUE(at_host[i].for_host);
  }
  for (std::size_t i = 0; i < to_ctrl.size(); ++i) {
    EXPECT_EQ(at_ctrl[i].envelope, to_ctrl[i]);
    EXPECT_FALSE(at_ctrl[i].for_host);
  }
}

// The service restarts in the middle of a session between a controller on WebSocket and a host on
// HTTP only: the offer went before the restart, the answer, candidates and disconnect after it, while
// the controller's link is still coming back. Each side gets every envelope of the other, in order.
TEST(SignalingClientE2e, AServiceRestartInTheMiddleOfASessionLosesNothing) {
  std::uint16_t port = 0;
  auto start_service = [&port] {
    auto svc = std::make_unique<CustomService>(port);
    refuse_upgrades_for(svc->server, svc->service, {"H"});
    port = svc->start();
    return svc;
  };
  auto svc = start_service();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto ctrl = client(base, "C");  // WebSocket
  auto host = client(base, "H");  // HTTP only
  ASSERT_TRUE(eventually([&] { return ctrl->ws_up(); }));
  std::vector<std::string> to_host, to_ctrl;
  auto send = [&](bool from_ctrl, const protocol::SignalingEnvelope& e) {
    auto sent = send_and_wait(from_ctrl ? *ctrl : *host, e);
    EXPECT_TRUE(sent.ok()) << e.message_id << ": " << sent.error().message;
    (from_ctrl ? to_host : to_ctrl).push_back(e.message_id);
  };
  std::vector<std::string> at_host, at_ctrl;
  // take() gathers what arrived, dropping repeats of a message id as the session machines do.
  auto take = [](SignalingClient& c, std::vector<std::string>& got) {
    for (auto& e : c.poll_inbound()) {
      if (std::find(got.begin(), got.end(), e.envelope.message_id) == got.end()) got.push_back(e.envelope.message_id);
    }
  };
  send(true, session_envelope("C", SignalingBody::ConnectRequest{}, 1));
  ASSERT_TRUE(eventually([&] { take(*host, at_host); return at_host.size() == 1; }));
  send(false, session_envelope("H", SignalingBody::Accept{"secret"}, 1));
  ASSERT_TRUE(eventually([&] { take(*ctrl, at_ctrl); return at_ctrl.size() == 1; }));
  send(true, session_envelope("C", SignalingBody::Offer{"v=0\r\n"}, 2));
  ASSERT_TRUE(eventually([&] { take(*host, at_host); return at_host.size() == 2; }));

  svc.reset();
  ASSERT_TRUE(eventually([&] { return !ctrl->ws_up(); }));
  svc = start_service();
  send(false, session_envelope("H", SignalingBody::Answer{"v=0\r\n"}, 2));
  for (int i = 0; i < 3; ++i) {
    send(true, session_envelope("C", SignalingBody::IceCandidate{"candidate:" + std::to_string(i), {}, {}}, 10 + i));
    send(false, session_envelope("H", SignalingBody::IceCandidate{"candidate:" + std::to_string(i), {}, {}}, 10 + i));
  }
  send(true, session_envelope("C", SignalingBody::Disconnect{}, 20));

  EXPECT_TRUE(eventually([&] {
    take(*host, at_host);
    take(*ctrl, at_ctrl);
    return at_host.size() >= to_host.size() && at_ctrl.size() >= to_ctrl.size();
  }));
  EXPECT_EQ(at_host, to_host);
  EXPECT_EQ(at_ctrl, to_ctrl);
  EXPECT_TRUE(eventually([&] { return ctrl->ws_up(); }));
}


// A service on a plain socket: each connection has its own thread (as a real service answers its HTTP
// polls beside its links), which reads the request's head and hands the socket to `handle`.
class RawService {
 public:
  using Handler = std::function<void(int fd, const std::string& head)>;
  explicit RawService(Handler handle) : handle_(std::move(handle)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "raw service: cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~RawService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // ends a blocked accept
    thread_ = {};
    {
      std::lock_guard lock(mutex_);
      for (const int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    handlers_.clear();  // joins them
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool stopping() const { return stopping_.load(); }

  static bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // header() is the value of the header `name` (lower case) in a request's head, "" when it has none.
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 3;
    std::string value = head.substr(from, head.find("\r\n", from) - from);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      handlers_.emplace_back([this, c] {
        std::string head;
        char ch = 0;
        while (head.find("\r\n\r\n") == std::string::npos && read_exact(c, &ch, 1)) head += ch;
        handle_(c, head);
        std::lock_guard lock(mutex_);
        std::erase(open_, c);
        ::close(c);
      });
    }
  }

  Handler handle_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> open_;              // the connections being served; guarded by mutex_
  std::vector<std::jthread> handlers_;  // one per accepted connection; guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

// A WebSocket service that completes the handshake and then only reads, counting the client's pings:
// it never writes, so the link stays idle unless the client keeps it alive.
class SilentWsService {
 public:
  std::string base_url() const { return raw_.base_url(); }
  int pings() const { return pings_.load(); }
  int texts() const { return texts_.load(); }

 private:
  static std::string accept_key(const std::string& request) {
    std::string key = RawService::header(request, "sec-websocket-key");
    if (key.empty()) return {};
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return base::to_base64(base::ByteView(digest, sizeof digest));
  }
  void handle(int c, const std::string& request) {
    const std::string key = accept_key(request);
    const std::string reply = key.empty() ? "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                          : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " + key + "\r\n\r\n";
    if (RawService::send_all(c, reply) && !key.empty()) read_frames(c);
  }
  void read_frames(int c) {
    std::uint8_t head[2];
    while (RawService::read_exact(c, head, 2)) {
      std::uint64_t length = head[1] & 0x7f;
      if (length >= 126) {
        std::uint8_t wide[8];
        const std::size_t n = length == 126 ? 2 : 8;
        if (!RawService::read_exact(c, wide, n)) return;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | wide[i];
      }
      std::vector<char> rest(length + ((head[1] & 0x80) ? 4 : 0));
      if (!rest.empty() && !RawService::read_exact(c, rest.data(), rest.size())) return;
      const int opcode = head[0] & 0x0f;
      if (opcode == 0x1) ++texts_;
      if (opcode == 0x9) ++pings_;
      if (opcode == 0x8) return;
    }
  }

  std::atomic<int> pings_{0};
  std::atomic<int> texts_{0};
  RawService raw_{[this](int c, const std::string& head) { handle(c, head); }};  // last: its threads use the above
};

// On a link where nothing arrives the client pings at its interval, so that the service and any
// middlebox on the way keep the link.
TEST(SignalingClientE2e, AnIdleLinkIsKeptAliveWithPings) {
  SilentWsService silent;
  RemoteSignalingOptions options = fast_options();
  options.timings.ping_interval = std::chrono::milliseconds(100);
  auto a = client(silent.base_url(), "A", options);
  ASSERT_TRUE(eventually([&] { return a->ws_up(); }));
  EXPECT_TRUE(eventually([&] { return silent.pings() >= 3; }));
  EXPECT_EQ(silent.texts(), 1);  // the hello, and nothing else: only pings keep the link
  EXPECT_TRUE(a->ws_up());
}

// A service that answers its first `endless` HTTP polls with a chunked body that never ends: `chunk`
// bytes at a time, `pause` apart, until the client lets go; the later ones with an empty answer. It
// records, per endless poll, the body bytes it got sent and how long the client held the answer open,
// and counts the polls begun and answered. WebSocket upgrades are refused.
class EndlessPollService {
 public:
  struct Poll {
    std::size_t body_bytes = 0;
    std::chrono::steady_clock::duration held{};
  };
  EndlessPollService(std::size_t chunk, std::chrono::milliseconds pause, int endless = std::numeric_limits<int>::max())
      : chunk_(chunk), pause_(pause), endless_(endless) {}
  std::string base_url() const { return raw_.base_url(); }
  std::vector<Poll> polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }
  int begun() const { return begun_.load(); }
  int ended() const { return ended_.load(); }

 private:
  void handle(int c, const std::string& head) {
    if (!RawService::header(head, "upgrade").empty()) {
      RawService::send_all(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string length = RawService::header(head, "content-length");
    std::string body(length.empty() ? 0 : std::stoul(length), '\0');
    if (!RawService::read_exact(c, body.data(), body.size())) return;
    if (body.find(R"("op":"poll")") == std::string::npos) {
      RawService::send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
      return;
    }
    if (++begun_ > endless_) {
      const std::string empty = R"({"ok":true,"envelopes":[],"latest_seq":0})";
      RawService::send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(empty.size()) + "\r\n\r\n" + empty);
      ++ended_;
      return;
    }
    // A small send buffer keeps what is sent close to what the client read.
    const int buffer = 64 * 1024;
    ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const auto began = std::chrono::steady_clock::now();
    Poll poll;
    std::ostringstream size;
    size << std::hex << chunk_;
    const std::string chunk = size.str() + "\r\n" + std::string(chunk_, ' ') + "\r\n";
    if (RawService::send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      while (!raw_.stopping() && RawService::send_all(c, chunk)) {
        poll.body_bytes += chunk_;
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      }
    }
    poll.held = std::chrono::steady_clock::now() - began;
    std::lock_guard lock(mutex_);
    polls_.push_back(poll);
    ++ended_;
  }

  const std::size_t chunk_;
  const std::chrono::milliseconds pause_;
  const int endless_;
  std::atomic<int> begun_{0};
  std::atomic<int> ended_{0};
  std::mutex mutex_;
  std::vector<Poll> polls_;  // guarded by mutex_
  RawService raw_{[this](int c, const std::string& head) { handle(c, head); }};  // last: its threads use the above
};

// A poll answer is read up to the largest answer the service sends and for at most the HTTP timeout,
// then dropped, and the client polls again. An answer that never ended was read up to 64 MiB each time.
TEST(SignalingClientE2e, AnEndlessPollAnswerIsReadWithinTheLargestAnswerAndTheTimeout) {
  constexpr std::size_t kUnread = 8u << 20;  // what socket buffers hold that the client never read
  {
    SCOPED_TRACE("an answer as fast as the link carries it");
    EndlessPollService endless(64 * 1024, std::chrono::milliseconds(0));
    RemoteSignalingOptions options = fast_options();
    options.timings.http_timeout = std::chrono::minutes(5);  // the size ends it, not the time
    auto b = client(endless.base_url(), "B", options);
    ASSERT_TRUE(eventually([&] { return endless.polls().size() >= 2; }, std::chrono::minutes(2)));
    const auto first = endless.polls()[0];
    EXPECT_GE(first.body_bytes, protocol::kMaxPollAnswerBytes);
    EXPECT_LE(first.body_bytes, protocol::kMaxPollAnswerBytes + kUnread);
    EXPECT_TRUE(b->poll_inbound().empty());
    EXPECT_EQ(b->last_seq(), 0u);
  }
  {
    SCOPED_TRACE("an answer that trickles");
    EndlessPollService endless(64, std::chrono::milliseconds(10));
    RemoteSignalingOptions options = fast_options();
    options.timings.http_timeout = std::chrono::seconds(1);
    auto b = client(endless.base_url(), "B", options);
    // The answer never ends: only the timeout lets the client go on to its next poll.
    ASSERT_TRUE(eventually([&] { return endless.polls().size() >= 2; }, std::chrono::seconds(60)));
    const auto first = endless.polls()[0];
    EXPECT_GE(first.held, std::chrono::milliseconds(900));
    EXPECT_LT(first.body_bytes, protocol::kMaxPollAnswerBytes);
  }
}

// After an answer it did not take the client polls again only after the back-off, which doubles up to
// its cap, and an answer it took brings back the poll interval: a service whose answers never end is
// read at most once per back-off. A poll that could not reach the service leaves the pace alone (the
// next test).
TEST(SignalingClientE2e, AnAnswerTheClientDidNotTakeIsFollowedByTheBackOff) {
  EndlessPollService endless(64 * 1024, std::chrono::milliseconds(0), 3);
  std::mutex clock_mutex;
  base::Instant now = base::monotonic_now();
  RemoteSignalingOptions options;  // the poll interval of 150 ms
  options.timings.backoff_initial = std::chrono::seconds(1);
  options.timings.backoff_max = std::chrono::seconds(2);
  options.timings.http_timeout = std::chrono::minutes(5);
  options.now = [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  };
  auto b = client(endless.base_url(), "B", options);
  b->poll_inbound();
  ASSERT_TRUE(eventually([&] { return endless.ended() == 1; }, std::chrono::minutes(2)));
  struct Step {
    int advance_ms;
    int polls;  // begun once the clock stands there
  };
  const Step steps[] = {
      {150, 1},   {1'000, 2},  // the interval and a pause of 1 s after the first endless answer
      {1'150, 2}, {1'000, 3},  // then 2 s
      {2'150, 4},              // and no more: its cap; this one's answer is taken
      {150, 5},                // the interval again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.advance_ms) + " ms on, poll " + std::to_string(step.polls));
    {
      std::lock_guard lock(clock_mutex);
      now += std::chrono::milliseconds(step.advance_ms);
    }
    for (int i = 0; i < 20; ++i) {
      b->poll_inbound();  // each call has the poller look again
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(eventually([&] { return endless.begun() >= step.polls; }));
    EXPECT_EQ(endless.begun(), step.polls);
    ASSERT_TRUE(eventually([&] { return endless.ended() == endless.begun(); }, std::chrono::minutes(2)));
  }
}

// A poll that could not reach the service (here the service's front answers 503 while the service is
// away) leaves the pace alone: the polls go on at the poll interval through the outage, and the first
// one after it brings what waited. Backed off after every failed poll, the client would come back
// only once its pause of up to 8 s had passed.
TEST(SignalingClientE2e, APollThatCouldNotReachTheServiceLeavesThePaceAlone) {
  CustomService custom;
  std::atomic<bool> away{true};
  std::atomic<int> polls{0};  // B's
  custom.server.add_ws_route("/api/signal", [](const dev_server::HttpRequest&) {
    return dev_server::WsUpgrade{dev_server::HttpResponse{403, "no websocket", "text/plain"}, {}};
  });
  custom.server.add_route("/api/signal", [&](const dev_server::HttpRequest& request) {
    const auto id = request.query.find("device_id");
    if (id != request.query.end() && id->second == "B" && request.body.find("\"op\":\"poll\"") != std::string::npos) {
      ++polls;
    }
    if (away.load()) return dev_server::HttpResponse{503, "service unavailable", "text/plain"};
    return custom.service.handle_post(request);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(custom.start());
  std::mutex clock_mutex;
  base::Instant now = base::monotonic_now();
  RemoteSignalingOptions options;  // the poll interval of 150 ms, the back-off from 250 ms to 8 s
  options.now = [&] {
    std::lock_guard lock(clock_mutex);
    return now;
  };
  auto b = client(base, "B", options);
  std::vector<InboundEnvelope> got;
  // Advances the clock by one poll interval and has the poller look again; true once `expected` polls
  // have begun, and no more.
  auto next_interval = [&](int expected) {
    {
      std::lock_guard lock(clock_mutex);
      now += std::chrono::milliseconds(150);
    }
    for (int i = 0; i < 20; ++i) {
      for (auto& e : b->poll_inbound()) got.push_back(std::move(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    eventually([&] { return polls.load() >= expected; });
    return polls.load() == expected;
  };
  b->poll_inbound();
  ASSERT_TRUE(eventually([&] { return polls.load() == 1; }));
  for (int failed = 2; failed <= 8; ++failed) ASSERT_TRUE(next_interval(failed)) << "poll " << failed;
  away = false;
  auto a = client(base, "A");
  ASSERT_TRUE(send_and_wait(*a, offer("A", "B", "A-after-outage")).ok());
  EXPECT_TRUE(next_interval(9));
  EXPECT_TRUE(eventually([&] {
    for (auto& e : b->poll_inbound()) got.push_back(std::move(e));
    return !got.empty();
  }));
  EXPECT_EQ(message_ids(got), std::vector<std::string>{"A-after-outage"});
}

// The largest answer the service sends, a device's store full of envelopes of the largest size, is
// read whole by one poll.
TEST(SignalingClientE2e, TheLargestPollAnswerOfTheServiceIsRead) {
  CustomService custom;
  refuse_upgrades_for(custom.server, custom.service, {"A", "B"});
  const std::string base = "http://127.0.0.1:" + std::to_string(custom.start());
  std::vector<std::string> sent;
  {
    auto a = client(base, "A");
    for (int i = 0; sent.size() < 64; ++i) {
      const std::string id = "A-big-" + std::to_string(i);
      auto big = make_envelope("A", "B", SignalingBody::Offer{std::string(kMaxEnvelopeBytes - 1024, 'v')}, id);
      if (!send_and_wait(*a, std::move(big)).ok()) break;  // B's store is full
      sent.push_back(id);
    }
  }
  ASSERT_GE(sent.size(), 12u);
  auto b = client(base, "B");
  std::vector<InboundEnvelope> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : b->poll_inbound()) got.push_back(std::move(e));
    return got.size() >= sent.size();
  }, std::chrono::seconds(60)));
  // An answer the client refused would come again and again: none would arrive.
  EXPECT_EQ(message_ids(got), sent);
}

}  // namespace
}  // namespace node
