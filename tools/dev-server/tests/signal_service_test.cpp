// Conformance of the signaling service, spoken to with raw WebSocket and HTTP clients.
#include <gtest/gtest.h>

#include <tuple>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "dev_server_fixture.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "jsonio/value.hpp"

namespace dev_server {
namespace {

using nlohmann::json;
using testing::next_frame;
using testing::no_text_within;
using testing::open_ws;
using testing::post;
using testing::RunningService;

json envelope(const std::string& from, const std::string& to, const std::string& message_id,
              const std::string& type = "offer") {
  protocol::SignalingEnvelope e;
  e.message_id = message_id;
  e.session_id = "s1";
  e.from_device_id = from;
  e.to_device_id = to;
  e.timestamp_ms = 5;
  if (type == "register") {
    e.body = protocol::SignalingBody::Register{};
    e.session_id.reset();
  } else if (type == "heartbeat") {
    e.body = protocol::SignalingBody::Heartbeat{};
  } else {
    e.body = protocol::SignalingBody::Offer{"v=0\r\n"};
  }
  return protocol::serialize(e);
}

json big_offer(const std::string& from, const std::string& to, const std::string& message_id, std::size_t sdp_bytes) {
  json e = envelope(from, to, message_id);
  e["sdp"] = std::string(sdp_bytes, 'v');
  return e;
}

std::string send(const json& e) { return jsonio::compact_text(json{{"op", "send"}, {"envelope", e}}); }
std::string hello(const std::string& device, std::uint64_t resume) {
  return jsonio::compact_text(json{{"op", "hello"}, {"device_id", device}, {"resume_seq", resume}, {"svc_version", 1}});
}
std::string poll(const std::string& device, std::uint64_t after, std::uint64_t max = 64) {
  return jsonio::compact_text(json{{"op", "poll"}, {"device_id", device}, {"after_seq", after}, {"max", max}});
}

std::unique_ptr<node::WsLink> linked(RunningService& svc, const std::string& device, std::uint64_t resume = 0) {
  auto link = open_ws(svc.port(), device, "Bearer t-" + device);
  EXPECT_TRUE(link.ok()) << link.error().message;
  if (!link.ok()) return nullptr;
  EXPECT_TRUE((*link)->write_text(hello(device, resume)).ok());
  return std::move(link).value();
}

TEST(SignalServiceAuth, TokensBindDeviceIds) {
  SignalServiceOptions options = RunningService::quiet();
  RunningService svc(options);
  ASSERT_EQ(post(svc.port(), "A", "Bearer tokA", poll("A", 0))->status, 200);  // binds A to tokA
  struct Case {
    const char* name;
    std::string device;
    std::optional<std::string> authorization;
    int status;  // 101 for an accepted upgrade
  };
  const Case cases[] = {
      {"no header", "A", std::nullopt, 401},
      {"empty token", "A", "Bearer ", 401},
      {"other scheme", "A", "Basic tokA", 401},
      {"token of another device", "A", "Bearer tokB", 401},
      {"bound token", "A", "Bearer tokA", 200},
      {"scheme in any case", "A", "bearer tokA", 200},
      {"new device binds", "B", "Bearer tokB", 200},
      {"no device id", "", "Bearer tokA", 400},
      {"the service's own id", "signaling", "Bearer tokS", 400},
      {"a path", "../settings", "Bearer tokP", 400},
      {"65 characters", std::string(65, 'a'), "Bearer tokL", 400},
      {"a space", "a%20b", "Bearer tokW", 400},
      {"every kind of character the rule takes", "Az09-._~", "Bearer tokR", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = post(svc.port(), c.device, c.authorization, poll(c.device, 0));
    ASSERT_TRUE(http.ok()) << http.error().message;
    EXPECT_EQ(http->status, c.status);
    if (c.device.starts_with("..")) {
      EXPECT_EQ(http->body, "invalid device_id: " + std::string(kDeviceIdRule));
    }
    auto ws = open_ws(svc.port(), c.device, c.authorization);
    if (c.status == 200) {
      EXPECT_TRUE(ws.ok()) << ws.error().message;
    } else {
      ASSERT_FALSE(ws.ok());
      EXPECT_EQ(ws.error().message, "upgrade declined: status " + std::to_string(c.status));
    }
  }
}

TEST(SignalServiceAuth, AllowListRefusesOtherTokens) {
  SignalServiceOptions options = RunningService::quiet();
  options.allowed_tokens = {"good"};
  RunningService svc(options);
  EXPECT_EQ(post(svc.port(), "A", "Bearer bad", poll("A", 0))->status, 401);
  EXPECT_FALSE(open_ws(svc.port(), "A", "Bearer bad").ok());
  EXPECT_EQ(post(svc.port(), "A", "Bearer good", poll("A", 0))->status, 200);
  // One shared token serves every device of the allow-list.
  EXPECT_TRUE(open_ws(svc.port(), "B", "Bearer good").ok());
}

// The device table is bounded, and a full one still takes a new device at once. One connection bound
// 65 536 made-up ids, and a fresh device then got 503 "too many devices, try again later"; made-up ids
// with a token each, or with tokens kept long enough to be no new identities, held the table as long
// as they were polled. A token now cycles its own records past its share; in a full table the token
// that made the most gives way, else the record idle the longest, one made by a new identity first,
// so that the machines that were there before a flood, or that poll, keep their places. The
// recipients that a sender's envelopes make known count against its share too.
TEST(SignalServiceAuth, AFullDeviceTableKeepsRoomForANewDevice) {
  struct Case {
    const char* name;
    bool token_per_id;  // a fresh token for each made-up id, else one token for all
    bool aged;          // the made-up ids' tokens were kept past the new-identity window
  };
  const Case cases[] = {
      {"one token makes up ids", false, false},
      {"a fresh token for each made-up id", true, false},
      {"tokens kept until they are no new identities", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<std::atomic<base::Instant>>(base::monotonic_now());
    SignalServiceOptions options = RunningService::quiet();
    options.max_devices = 40;
    options.devices_per_token = 8;
    options.now = [now] { return now->load(); };
    RunningService svc(options);
    const auto status = [&](const std::string& id, const std::string& token) {
      return post(svc.port(), id, "Bearer " + token, poll(id, 0))->status;
    };
    const auto later = [&](base::Duration by) { now->store(now->load() + by); };
    // V, a machine known before the flood, polls every five and a half minutes, until its token is no
    // new identity; aged, the flood's ids were there from the start too, and polled along with it.
    const int aged_ids = c.aged ? 39 : 0;
    for (int round = 0; round < 3; ++round) {
      if (round > 0) later(std::chrono::seconds(330));
      for (int i = 0; i < aged_ids; ++i) {
        const std::string id = "made-up-" + std::to_string(i);
        ASSERT_EQ(status(id, "t-" + id), 200) << id;
      }
      later(std::chrono::milliseconds(1));
      ASSERT_EQ(status("V", "t-V"), 200);
    }
    for (int i = 0; i < (c.aged ? 0 : 200); ++i) {
      const std::string id = "made-up-" + std::to_string(i);
      ASSERT_EQ(status(id, c.token_per_id ? "t-" + id : "flood"), 200) << id;
    }
    EXPECT_LE(svc.on_server([&] { return svc.service().device_count(); }), options.max_devices);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(status("W" + std::to_string(i), "t-W" + std::to_string(i)), 200) << "a new device " << i;
    }
    EXPECT_EQ(status("V", "t-other"), 401) << "the machine known before the flood lost its binding";
    EXPECT_EQ(status("V", "t-V"), 200);
  }
  // A sender's envelopes to made-up recipients make records that count against its token.
  SignalServiceOptions options = RunningService::quiet();
  options.max_devices = 40;
  options.devices_per_token = 8;
  RunningService svc(options);
  int taken = 0;
  json refusal;
  for (int i = 0; i < 100; ++i) {
    refusal = *jsonio::parse_value(post(svc.port(), "S", "Bearer t-S", send(envelope("S", "made-up-" + std::to_string(i), "m" + std::to_string(i))))->body);
    if (refusal["ok"] != true) break;
    ++taken;
  }
  EXPECT_EQ(taken, 7);  // S itself and seven recipients
  EXPECT_EQ(refusal["error"], "too many devices, try again later");
  EXPECT_EQ(post(svc.port(), "W", "Bearer t-W", poll("W", 0))->status, 200);
}

// At full size: 65 536 made-up ids, each with a token of its own, bound and then polled again every
// 10 s. A fresh device got 503 on every try while they were polled, and got in only once they had been
// idle for a minute. Now each fresh device binds at its first request and, polling, keeps its place,
// as do the machines that were there before (one that polls and one idle for five minutes). Driven
// through the handlers on a clock of the test's, without sockets.
// handler_poll(): the status of a poll of `id` with `token` from 127.0.0.1, through the handler.
int handler_poll(SignalService& service, const std::string& id, const std::string& token) {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(kSignalPath);
  request.query["device_id"] = id;
  request.authorization = "Bearer " + token;
  request.peer_address = "127.0.0.1";
  request.body = poll(id, 0);
  return service.handle_post(request).status;
}

TEST(SignalServiceAuth, AFreshDeviceBindsWhileAFullTableIsPolledAgain) {
  base::Instant t = base::monotonic_now();
  SignalServiceOptions options = RunningService::quiet();
  options.now = [&t] { return t; };
  SignalService service(options);
  const auto status = [&](const std::string& id, const std::string& token) { return handler_poll(service, id, token); };
  const std::string machines[] = {"polling-machine", "idle-machine"};
  for (const std::string& id : machines) ASSERT_EQ(status(id, "t-" + id), 200);
  t += std::chrono::minutes(5);
  for (const std::string& id : machines) ASSERT_EQ(status(id, "t-" + id), 200);
  t += std::chrono::minutes(5) + std::chrono::seconds(30);  // their tokens are no new identities now
  ASSERT_EQ(status("polling-machine", "t-polling-machine"), 200);
  constexpr int kIds = 1 << 16;
  const auto made_up = [](int i) { return "mk-" + std::to_string(i); };
  int refused = 0;
  for (int i = 0; i < kIds; ++i) refused += status(made_up(i), "t-" + made_up(i)) != 200;
  EXPECT_EQ(refused, 0);
  // Polled again over 10 s, while a fresh device binds every half second and then polls every second,
  // as does the machine that polls.
  std::vector<std::string> fresh;
  const auto step = std::chrono::microseconds(10'000'000 / kIds);
  for (int i = 0; i < kIds; ++i) {
    t += step;
    if (i % (kIds / 20) == 0) {
      fresh.push_back("fresh-" + std::to_string(fresh.size()));
      EXPECT_EQ(status(fresh.back(), "t-" + fresh.back()), 200) << "fresh device " << fresh.size() << " refused";
    }
    if (i % (kIds / 10) == 0) {
      for (const std::string& id : fresh) EXPECT_EQ(status(id, "t-" + id), 200) << id;
      EXPECT_EQ(status("polling-machine", "t-polling-machine"), 200);
    }
    EXPECT_EQ(status(made_up(i), "t-" + made_up(i)), 200) << made_up(i);
  }
  EXPECT_LE(service.device_count(), options.max_devices);
  for (const std::string& id : fresh) EXPECT_EQ(status(id, "t-someone-else"), 401) << id << " lost its binding";
  for (const std::string& id : machines) EXPECT_EQ(status(id, "t-someone-else"), 401) << id << " lost its binding";
}

// A binding the data file could not take (a full disk, say) was logged and lost, so that after a
// restart its id was free for another token. The keeper is now handed it again at every turn until it
// keeps it, and what it kept is not handed again.
TEST(SignalServiceRestart, ABindingTheKeeperDidNotKeepIsHandedAgain) {
  SignalService service(RunningService::quiet());
  bool fails = true;
  int tries = 0;
  std::vector<std::string> kept_ids;
  service.keep_bindings_with([&](const std::vector<DeviceBinding>& kept, const std::vector<std::string>&) -> base::Status {
    ++tries;
    if (fails) return base::io_error("disk full");
    for (const DeviceBinding& binding : kept) kept_ids.push_back(binding.device_id);
    return {};
  });
  ASSERT_EQ(handler_poll(service, "machine", "t-machine"), 200);
  service.hand_over_new_bindings();
  service.flush_bindings();
  EXPECT_EQ(tries, 2);
  fails = false;
  service.hand_over_new_bindings();
  service.hand_over_new_bindings();
  service.flush_bindings();
  EXPECT_EQ(kept_ids, std::vector<std::string>{"machine"});
}

TEST(SignalServiceWs, HelloSendAndNumberedDeliveries) {
  RunningService svc;
  auto a = linked(svc, "A");
  auto b = linked(svc, "B");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(next_frame(*a), (json{{"op", "hello_ok"}, {"latest_seq", 0}, {"run", svc.service().run()}}));
  EXPECT_EQ(next_frame(*b), (json{{"op", "hello_ok"}, {"latest_seq", 0}, {"run", svc.service().run()}}));
  for (int i = 1; i <= 3; ++i) {
    const json e = envelope("A", "B", "A-ctrl-" + std::to_string(i));
    ASSERT_TRUE(a->write_text(send(e)).ok());
    const json result = next_frame(*a);
    EXPECT_EQ(result["op"], "send_result");
    EXPECT_EQ(result["message_id"], "A-ctrl-" + std::to_string(i));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["duplicate"], false);
    const json delivery = next_frame(*b);
    EXPECT_EQ(delivery["op"], "deliver");
    EXPECT_EQ(delivery["seq"], i);
    EXPECT_EQ(delivery["envelope"], e);
  }
}

TEST(SignalServiceWs, ResumeRedeliversUntilAcknowledged) {
  RunningService svc;
  auto a = linked(svc, "A");
  ASSERT_TRUE(a);
  next_frame(*a);
  for (const char* id : {"m1", "m2"}) {
    ASSERT_TRUE(a->write_text(send(envelope("A", "B", id))).ok());
    next_frame(*a);
  }
  {
    auto b = linked(svc, "B");
    EXPECT_EQ(next_frame(*b)["latest_seq"], 2);
    EXPECT_EQ(next_frame(*b)["seq"], 1);
    EXPECT_EQ(next_frame(*b)["seq"], 2);
  }
  // No ack: everything comes again; resume_seq 1 skips the first.
  auto b = linked(svc, "B", 1);
  EXPECT_EQ(next_frame(*b)["latest_seq"], 2);
  EXPECT_EQ(next_frame(*b)["seq"], 2);
  ASSERT_TRUE(b->write_text(jsonio::compact_text(json{{"op", "ack"}, {"seq", 2}})).ok());
  ASSERT_TRUE(no_text_within(*b, std::chrono::milliseconds(100)));
  auto again = linked(svc, "B", 0);
  EXPECT_EQ(next_frame(*again)["latest_seq"], 2);
  EXPECT_TRUE(no_text_within(*again, std::chrono::milliseconds(200)));
}

// A repeated hello on a link asks again for what follows its cursor (the client resumes so once it
// has handed over what it took); the deliveries that still wait on the link are taken back and go again
// after the new hello_ok. A client that says hello after hello without reading holds the backlog
// queued once (it was queued once per hello, and the link was closed at its bound), and a client that
// reads gets all of it, in order, after its last hello_ok.
TEST(SignalServiceWs, ARepeatedHelloQueuesTheBacklogOnce) {
  ServerOptions server_options;
  server_options.ws_queue_bytes = 4u << 20;
  RunningService svc(RunningService::quiet(), server_options);
  for (int i = 0; i < 40; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", send(big_offer("A", "B", id, 50'000)))->body))["ok"], true);
  }
  const auto online = [&] { return svc.on_server([&] { return svc.service().online("B"); }); };
  const auto wait_until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  {
    testing::RawSocket reads_nothing(svc.port(), 4096);
    ASSERT_TRUE(reads_nothing.upgrade("B"));
    ASSERT_TRUE(wait_until(online));
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(reads_nothing.send_ws_text(hello("B", 0)));
    ASSERT_TRUE(reads_nothing.send_ws_text(send(envelope("B", "A", "after-the-hellos"))));
    ASSERT_TRUE(wait_until([&] {  // the service has taken every frame before it
      return post(svc.port(), "A", "Bearer t-A", poll("A", 0))->body.find("after-the-hellos") != std::string::npos;
    }));
    EXPECT_TRUE(online()) << "the link was closed at its bound";
  }
  auto b = open_ws(svc.port(), "B", "Bearer t-B");
  ASSERT_TRUE(b.ok()) << b.error().message;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*b)->write_text(hello("B", 0)).ok());
  for (int hello_oks = 0; hello_oks < 3;) {
    const json frame = next_frame(**b);
    ASSERT_TRUE(frame.is_object()) << "after " << hello_oks << " hello_ok";
    if (frame["op"] == "hello_ok") ++hello_oks;
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(next_frame(**b)["envelope"]["message_id"], "m" + std::to_string(i));
  EXPECT_TRUE(no_text_within(**b, std::chrono::milliseconds(100)));
}

// A restarted service numbers from 1 again while its clients keep their cursors. A cursor above what
// this service has handed to the device must acknowledge nothing, on either channel.
TEST(SignalServiceRestart, ACursorFromAnEarlierRunAcknowledgesNothing) {
  struct Case {
    const char* name;
    int stored;               // envelopes sent to B before B comes
    bool handed_out_before;   // B took them all once (a link from 0, no ack) before the cursor below
    std::uint64_t cursor;     // B's resume_seq or after_seq
    std::vector<std::uint64_t> delivered;
  };
  const Case cases[] = {
      {"cursor above latest_seq", 2, false, 7, {1, 2}},
      {"cursor not above latest_seq, nothing handed out yet", 5, false, 3, {1, 2, 3, 4, 5}},
      {"cursor of this run", 5, true, 3, {4, 5}},
  };
  for (const bool over_http : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(over_http ? "poll: " : "hello: ") + c.name);
      RunningService svc;
      for (int i = 1; i <= c.stored; ++i) {
        post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", "m" + std::to_string(i)))).ignore_error();
      }
      if (c.handed_out_before) {
        auto first = linked(svc, "B", 0);
        next_frame(*first);
        for (int i = 0; i < c.stored; ++i) next_frame(*first);
      }
      std::vector<std::uint64_t> seqs;
      if (over_http) {
        const json answer = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", c.cursor))->body));
        EXPECT_EQ(answer["latest_seq"], c.stored);
        EXPECT_EQ(answer["run"], svc.service().run());
        for (const json& element : answer["envelopes"]) seqs.push_back(element["seq"]);
      } else {
        auto b = linked(svc, "B", c.cursor);
        EXPECT_EQ(next_frame(*b), (json{{"op", "hello_ok"}, {"latest_seq", c.stored}, {"run", svc.service().run()}}));
        for (std::size_t i = 0; i < c.delivered.size(); ++i) seqs.push_back(next_frame(*b)["seq"]);
        EXPECT_TRUE(no_text_within(*b, std::chrono::milliseconds(50)));
      }
      EXPECT_EQ(seqs, c.delivered);
    }
  }
  // An ack above what was handed out drops nothing either.
  RunningService svc;
  post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", "m1"))).ignore_error();
  const std::string ack = jsonio::compact_text(json{{"op", "ack"}, {"device_id", "B"}, {"seq", 4}});
  EXPECT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", ack)->body)), (json{{"ok", true}}));
  EXPECT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"].size(), 1u);
}

TEST(SignalServiceWs, ANewLinkReplacesTheOld) {
  RunningService svc;
  auto first = linked(svc, "A");
  next_frame(*first);
  auto second = linked(svc, "A");
  next_frame(*second);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  node::WsLink::ReadKind kind = node::WsLink::ReadKind::Timeout;
  while (kind == node::WsLink::ReadKind::Timeout && std::chrono::steady_clock::now() < deadline) {
    kind = first->read(std::chrono::milliseconds(50)).kind;
  }
  EXPECT_EQ(kind, node::WsLink::ReadKind::Close);
  // Deliveries go to the new link.
  auto b = linked(svc, "B");
  next_frame(*b);
  ASSERT_TRUE(b->write_text(send(envelope("B", "A", "b1"))).ok());
  EXPECT_EQ(next_frame(*second)["op"], "deliver");
}

// A route's handler may keep its connection after the server is gone (a service declared after its
// server, or a link accepted while the server stopped). Dropping it later must touch neither the
// server's bookkeeping nor a socket of the server's event loop.
TEST(HttpServerWs, ConnectionsKeptPastTheServerAreDroppedSafely) {
  auto server = std::make_unique<HttpServer>(ServerOptions{});
  std::shared_ptr<WsConnection> kept;
  server->add_ws_route("/kept", [&kept](const HttpRequest&) {
    WsUpgrade upgrade;
    upgrade.accept = [&kept](std::shared_ptr<WsConnection> conn) {
      kept = conn;
      conn->send_text("ready");
      return WsHandlers{};
    };
    return upgrade;
  });
  auto port = server->start();
  ASSERT_TRUE(port.ok()) << port.error().message;
  auto link = testing::open_ws_path(*port, "/kept");
  ASSERT_TRUE(link.ok()) << link.error().message;
  EXPECT_EQ(testing::next_text(**link), "ready");
  server.reset();
  ASSERT_NE(kept, nullptr);
  EXPECT_FALSE(kept->open());
  kept->send_text("after the server");  // ignored
  kept.reset();
}

// Every way a link ends runs the same close path: the client closing it, and its handler failing
// with an exception (an allocation that failed under memory pressure). A link that ended on an
// exception kept its device's link and queue for good: it was never closed and never swept.
TEST(HttpServerWs, EveryWayALinkEndsRunsTheClosePath) {
  HttpServer server(ServerOptions{});
  std::atomic<int> closed{0};
  server.add_ws_route("/echo", [&closed](const HttpRequest&) {
    WsUpgrade upgrade;
    upgrade.accept = [&closed](std::shared_ptr<WsConnection> conn) {
      WsHandlers handlers;
      handlers.on_text = [conn](std::string_view text) {
        if (text == "throw") throw std::runtime_error("the handler failed");
        conn->send_text(std::string(text));
      };
      handlers.on_closed = [&closed] { ++closed; };
      return handlers;
    };
    return upgrade;
  });
  auto port = server.start();
  ASSERT_TRUE(port.ok()) << port.error().message;
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the handler throws" : "the client closes");
    auto link = testing::open_ws_path(*port, "/echo");
    ASSERT_TRUE(link.ok()) << link.error().message;
    ASSERT_TRUE((*link)->write_text("ping").ok());
    ASSERT_EQ(testing::next_text(**link), "ping");
    const int before = closed.load();
    if (throws) {
      ASSERT_TRUE((*link)->write_text("throw").ok());
      EXPECT_EQ(testing::next_text(**link), "");  // the server ends the link
    } else {
      link->reset();
    }
    EXPECT_TRUE(wait_for([&] { return closed.load() == before + 1; })) << "on_closed ran " << closed.load() - before << " times";
    EXPECT_TRUE(wait_for([&] { return server.links() == 0; }));
  }
  server.stop();
  EXPECT_EQ(closed.load(), 2);
}

TEST(SignalServiceWs, MalformedFramesAreIgnoredAndTheLinkStays) {
  RunningService svc;
  auto a = linked(svc, "A");
  next_frame(*a);
  for (const char* text : {"garbage", "[1,2]", R"({"op":"nope"})", R"({"op":"ack","seq":"x"})", R"({"seq":1})",
                           R"({"op":"hello","device_id":"B","resume_seq":0,"svc_version":1})"}) {
    ASSERT_TRUE(a->write_text(text).ok());
  }
  ASSERT_TRUE(a->write_binary("\x01\x02").ok());
  ASSERT_TRUE(a->write_text(send(envelope("A", "B", "ok-1"))).ok());
  const json result = next_frame(*a);
  EXPECT_EQ(result["op"], "send_result");
  EXPECT_EQ(result["ok"], true);
}

TEST(SignalServiceSend, RefusalsComeBackWithAReason) {
  RunningService svc;
  json v2 = envelope("A", "B", "v2");
  v2["protocol_version"] = 2;
  json not_envelope = envelope("A", "B", "bad");
  not_envelope.erase("type");
  struct Case {
    const char* name;
    json envelope;
    std::string error_start;
  };
  const Case cases[] = {
      {"sender is another device", envelope("X", "B", "x1"), "from_device_id does not match"},
      {"protocol_version 2", v2, "unsupported protocol_version 2"},
      {"not an envelope", not_envelope, "invalid envelope"},
      {"other body to the service", envelope("A", "signaling", "o1"), "the service takes only"},
      {"recipient outside the id rule", envelope("A", "../settings", "p1"), "invalid to_device_id: " + std::string(kDeviceIdRule)},
  };
  auto a = linked(svc, "A");
  next_frame(*a);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a->write_text(send(c.envelope)).ok());
    const json ws_result = next_frame(*a);
    EXPECT_EQ(ws_result["ok"], false);
    EXPECT_EQ(ws_result.value("error", std::string()).rfind(c.error_start, 0), 0u) << jsonio::compact_text(ws_result);
    auto http = post(svc.port(), "A", "Bearer t-A", send(c.envelope));
    ASSERT_TRUE(http.ok());
    EXPECT_EQ(http->status, 200);
    const json http_result = (*jsonio::parse_value(http->body));
    EXPECT_EQ(http_result["ok"], false);
    EXPECT_EQ(http_result.value("error", std::string()), ws_result.value("error", std::string()));
  }
  auto b = post(svc.port(), "B", "Bearer t-B", poll("B", 0));
  EXPECT_EQ((*jsonio::parse_value(b->body))["envelopes"].size(), 0u);
}

TEST(SignalServiceSend, RegisterAndHeartbeatAreNeverDelivered) {
  RunningService svc;
  for (const char* type : {"register", "heartbeat"}) {
    auto http = post(svc.port(), "A", "Bearer t-A", send(envelope("A", "signaling", type, type)));
    EXPECT_EQ((*jsonio::parse_value(http->body)), (json{{"ok", true}, {"duplicate", false}}));
  }
  auto a = linked(svc, "A");
  EXPECT_EQ(next_frame(*a)["latest_seq"], 0);
  EXPECT_TRUE(no_text_within(*a, std::chrono::milliseconds(100)));
  EXPECT_EQ((*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", poll("A", 0))->body))["envelopes"].size(), 0u);
}

TEST(SignalServiceSend, ARestartedSenderReusingIdsIsDelivered) {
  RunningService svc;
  for (int run = 0; run < 2; ++run) {
    auto http = post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", "A-host-1")));
    EXPECT_EQ((*jsonio::parse_value(http->body))["ok"], true);
  }
  const json list = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["seq"], 1);
  EXPECT_EQ(list[1]["seq"], 2);
}

TEST(SignalServiceHttp, PollIsBoundedOrderedAndAcksDrop) {
  RunningService svc;
  for (int i = 1; i <= 70; ++i) {
    post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", "m" + std::to_string(i)))).ignore_error();
  }
  // An empty store answers at once (the client's engine thread waits on the poll).
  node::HttpPostRequest empty;
  empty.url = "http://127.0.0.1:" + std::to_string(svc.port()) + "/api/signal?device_id=C";
  empty.headers = {{"authorization", "Bearer t-C"}};
  empty.body = poll("C", 0);
  empty.timeout = std::chrono::seconds(5);
  ASSERT_TRUE(node::http_post(empty).ok());

  json list = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0, 1000))->body))["envelopes"];
  ASSERT_EQ(list.size(), 64u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["seq"], i + 1);
    EXPECT_EQ(list[i]["envelope"]["message_id"], "m" + std::to_string(i + 1));
  }
  EXPECT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0, 2))->body))["envelopes"].size(), 2u);
  const std::string ack = jsonio::compact_text(json{{"op", "ack"}, {"device_id", "B"}, {"seq", 64}});
  EXPECT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", ack)->body)), (json{{"ok", true}}));
  list = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"];
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0]["seq"], 65);
}

// A poll answer never passes what the clients read of one (16 MiB and 64 KiB), however much a device
// may hold (its bounds raised here past it): the rest comes with the next poll, in order.
TEST(SignalServiceHttp, APollAnswerStaysWithinWhatClientsRead) {
  SignalServiceOptions options = RunningService::quiet();
  options.store_bytes = options.sender_bytes = 40u << 20;
  RunningService svc(options);
  constexpr int kEnvelopes = 20;
  for (int i = 1; i <= kEnvelopes; ++i) {
    auto sent = post(svc.port(), "A", "Bearer t-A", send(big_offer("A", "B", "m" + std::to_string(i), 1'000'000)));
    ASSERT_EQ((*jsonio::parse_value(sent->body))["ok"], true) << i;
  }
  std::uint64_t cursor = 0;
  int got = 0;
  while (got < kEnvelopes) {
    node::HttpPostRequest request;
    request.url = svc.base_url() + "/api/signal?device_id=B";
    request.headers = {{"authorization", "Bearer t-B"}};
    request.body = poll("B", cursor);
    request.max_body_bytes = 2 * protocol::kMaxPollAnswerBytes;
    const auto answer = node::http_post(request);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_LE(answer->body.size(), protocol::kMaxPollAnswerBytes);
    const json list = (*jsonio::parse_value(answer->body))["envelopes"];
    ASSERT_FALSE(list.empty()) << "after " << got;
    for (const json& element : list) {
      EXPECT_EQ(element["envelope"]["message_id"], "m" + std::to_string(++got));
      cursor = element["seq"].get<std::uint64_t>();
    }
  }
  EXPECT_EQ(got, kEnvelopes);
}

TEST(SignalServiceHttp, BadRequestsAreRefused) {
  RunningService svc;
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "{oops", 400, ""},
      {"unknown op", R"({"op":"dance"})", 200, "unknown op"},
      {"poll for another device", poll("B", 0), 200, "device_id does not match the request"},
      {"too large", std::string(2 << 20, 'x'), 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = post(svc.port(), "A", "Bearer t-A", c.body);
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ((*jsonio::parse_value(response->body))["error"], c.error);
    }
  }
}

// A send whose envelope held a member 200 000 arrays deep killed the service (a recursive dump of the
// envelope). Over HTTP it is refused with 400, over WebSocket the frame is dropped and the link
// stays; nothing of it is stored, and a member at the bound still goes through.
TEST(SignalServiceHttp, BodiesNestedPastTheBoundAreRefused) {
  RunningService svc;
  auto with_member = [](const std::string& message_id, std::size_t depth) {
    json e = envelope("A", "B", message_id);
    e["extra"] = "@";
    std::string text = send(e);
    text.replace(text.find(R"("@")"), 3, std::string(depth, '[') + std::string(depth, ']'));
    return text;
  };
  const std::string deep = with_member("deep", 200'000);
  const std::size_t offset = deep.find('[') + 126;  // the body and the envelope hold two levels

  auto http = post(svc.port(), "A", "Bearer t-A", deep);
  ASSERT_TRUE(http.ok()) << http.error().message;
  EXPECT_EQ(http->status, 400);
  EXPECT_EQ(http->body, "json: nested deeper than 128 levels at offset " + std::to_string(offset));

  auto a = linked(svc, "A");
  next_frame(*a);
  ASSERT_TRUE(a->write_text(deep).ok());
  ASSERT_TRUE(a->write_text(send(envelope("A", "B", "after"))).ok());
  const json result = next_frame(*a);
  EXPECT_EQ(result["message_id"], "after");
  EXPECT_EQ(result["ok"], true);

  // A body within the bound whose envelope no poll answer could carry within it is refused as a
  // send; the deepest envelope a poll answer can carry is taken, and the answer still reads.
  for (const auto& [message_id, levels, taken] :
       {std::tuple{"too-deep-to-deliver", 126, false}, std::tuple{"one-past", 125, false},
        std::tuple{"at-bound", 124, true}}) {
    SCOPED_TRACE(message_id);
    auto sent = post(svc.port(), "A", "Bearer t-A", with_member(message_id, levels));
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(sent->status, 200);
    const json result = *jsonio::parse_value(sent->body);
    EXPECT_EQ(result["ok"], taken);
    if (!taken) {
      EXPECT_EQ(result["error"], "envelope nested deeper than 125 levels");
    }
  }
  auto answer = post(svc.port(), "B", "Bearer t-B", poll("B", 0));
  ASSERT_TRUE(answer.ok());
  auto read = jsonio::parse_value(answer->body);
  ASSERT_TRUE(read.ok()) << read.error().message;
  const json list = (*read)["envelopes"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["envelope"]["message_id"], "after");
  EXPECT_EQ(list[1]["envelope"]["message_id"], "at-bound");
}

TEST(SignalServiceStore, UndeliveredEnvelopesExpireAndTheStoreIsBounded) {
  base::Instant now = base::monotonic_now();
  SignalServiceOptions options = RunningService::quiet();
  options.store_capacity = 2;
  options.envelope_ttl = std::chrono::seconds(120);
  options.now = [&now] { return now; };
  RunningService svc(options);
  auto send_one = [&](const std::string& id) {
    return (*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", id)))->body));
  };
  EXPECT_EQ(send_one("m1")["ok"], true);
  EXPECT_EQ(send_one("m2")["ok"], true);
  EXPECT_EQ(send_one("m3"), (json{{"ok", false}, {"error", "recipient queue full"}}));
  svc.server().post([&now] { now += std::chrono::seconds(121); });
  EXPECT_EQ(send_one("m4")["ok"], true);
  const json list = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["envelope"]["message_id"], "m4");
}


// The store is bounded in bytes as well as in count, and acknowledging gives the bytes back.
TEST(SignalServiceStore, TheStoreIsBoundedInBytes) {
  SignalServiceOptions options = RunningService::quiet();
  options.store_bytes = 250'000;
  RunningService svc(options);
  auto send_one = [&](const std::string& id) {
    return (*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", send(big_offer("A", "B", id, 100'000)))->body));
  };
  EXPECT_EQ(send_one("m1")["ok"], true);
  EXPECT_EQ(send_one("m2")["ok"], true);
  EXPECT_EQ(send_one("m3"), (json{{"ok", false}, {"error", "recipient queue full"}}));
  // Another recipient has a store of its own.
  EXPECT_EQ((*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", send(big_offer("A", "C", "c1", 100'000)))->body))["ok"],
            true);
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"].size(), 2u);
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 2))->body))["envelopes"].size(), 0u);
  for (const char* id : {"m4", "m5"}) EXPECT_EQ(send_one(id)["ok"], true) << id;
  EXPECT_EQ(send_one("m6")["ok"], false);
}

// The stores of all devices together are bounded too: envelopes to made-up recipients, each within
// its recipient's bound, are refused once the service's budget is spent, and a refused send leaves no
// device behind. Acknowledging gives the budget back.
TEST(SignalServiceStore, AllStoresTogetherAreBounded) {
  SignalServiceOptions options = RunningService::quiet();
  options.total_bytes = 250'000;
  RunningService svc(options);
  auto send_to = [&](const std::string& to) {
    return (*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", send(big_offer("A", to, "m-" + to, 100'000)))->body));
  };
  EXPECT_EQ(send_to("R1")["ok"], true);
  EXPECT_EQ(send_to("R2")["ok"], true);
  EXPECT_EQ(send_to("R3"), (json{{"ok", false}, {"error", "service store full, try again later"}}));
  EXPECT_EQ(svc.on_server([&] { return svc.service().device_count(); }), 3u);  // A, R1, R2
  const std::string ack = jsonio::compact_text(json{{"op", "ack"}, {"device_id", "R1"}, {"seq", 1}});
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "R1", "Bearer t-R1", poll("R1", 0))->body))["envelopes"].size(), 1u);
  ASSERT_EQ(post(svc.port(), "R1", "Bearer t-R1", ack)->status, 200);
  EXPECT_EQ(send_to("R3")["ok"], true);
}

// One sender holds a bounded share of all stores together: a device that sends 1 MB offers to
// made-up recipients is refused once its share is spent, another client's small offer is taken, and
// acknowledging gives the share back.
TEST(SignalServiceStore, OneSenderHoldsABoundedShare) {
  RunningService svc;
  const auto send_from = [&](const char* source, const std::string& from, const std::string& to, std::size_t bytes) {
    testing::RawSocket client(svc.port(), 0, source);
    const auto [status, body] = client.request("POST", "/api/signal?device_id=" + from, "t-" + from,
                                               send(big_offer(from, to, "m-" + to, bytes)));
    EXPECT_EQ(status, 200) << body;
    return jsonio::parse_value(body).value_or(json());
  };
  int taken = 0;
  json refusal;
  while (taken < 200 && (refusal = send_from("127.0.0.2", "F", "made-up-" + std::to_string(taken), 1'000'000))["ok"] == true) {
    ++taken;
  }
  EXPECT_EQ(refusal["error"], "this sender's share of the service store is full, try again later");
  EXPECT_GE(taken, 10);
  EXPECT_LE(taken, 16);
  EXPECT_EQ(send_from("127.0.0.1", "A", "B", 5'000)["ok"], true);
  const json list = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["envelope"]["from_device_id"], "A");
  const std::string ack = jsonio::compact_text(json{{"op", "ack"}, {"device_id", "made-up-0"}, {"seq", 1}});
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "made-up-0", "Bearer t-made-up-0", poll("made-up-0", 0))->body))["envelopes"].size(), 1u);
  ASSERT_EQ(post(svc.port(), "made-up-0", "Bearer t-made-up-0", ack)->status, 200);
  EXPECT_EQ(send_from("127.0.0.2", "F", "made-up-again", 1'000'000)["ok"], true);
}

// Every local client comes from a loopback address, and any of them may send from any 127.x address.
// A client that took a fresh token whenever its share was full filled its address's share (the
// victim's next offer from 127.0.0.1 got "this client's share of the service store is full"), and
// from many addresses the whole store ("service store full"). The tokens that came into being lately
// from one address now hold one sender's share together, the sender holding the most in a full scope
// gives way to one that holds less, and a fresh client's small offer gets through; the victim's offer
// from before the flood, which holds less than any flooding sender, is never pushed out.
TEST(SignalServiceStore, AFloodOfIdentitiesLeavesAFreshClientsOfferThrough) {
  struct Case {
    const char* name;
    int addresses;     // the flood's, 127.0.0.1 first: the victim's own
    bool established;  // the flood's tokens were made before the new-identity window
  };
  const Case cases[] = {
      {"fresh tokens from the victim's own address", 1, false},
      {"fresh tokens from eight addresses", 8, false},
      {"tokens made long before, from eight addresses", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<std::atomic<base::Instant>>(base::monotonic_now());
    SignalServiceOptions options = RunningService::quiet();
    options.sender_bytes = 1u << 20;
    options.address_bytes = 2u << 20;
    options.total_bytes = 4u << 20;
    options.device_idle = std::chrono::hours(1);  // the established flood stays known past the window
    options.now = [now] { return now->load(); };
    RunningService svc(options);
    const auto send_from = [&](const std::string& source, const std::string& from, const std::string& token,
                               const std::string& to, std::size_t bytes) {
      testing::RawSocket client(svc.port(), 0, source.c_str());
      const auto [status, body] =
          client.request("POST", "/api/signal?device_id=" + from, token, send(big_offer(from, to, from + "-" + to, bytes)));
      EXPECT_EQ(status, 200) << body;
      return jsonio::parse_value(body).value_or(json());
    };
    const auto address = [](int i) { return "127.0.0." + std::to_string(i + 1); };
    constexpr int kTokens = 4;  // per address, for the established flood
    if (c.established) {
      for (int a = 0; a < c.addresses; ++a) {
        for (int t = 0; t < kTokens; ++t) {
          const std::string id = "old-" + std::to_string(a) + "-" + std::to_string(t);
          testing::RawSocket client(svc.port(), 0, address(a).c_str());
          ASSERT_EQ(client.request("POST", "/api/signal?device_id=" + id, "t-" + id, poll(id, 0)).first, 200);
        }
      }
      now->store(now->load() + options.new_identity_window + std::chrono::seconds(1));
    }
    ASSERT_EQ(send_from("127.0.0.1", "V", "t-V", "P", 500)["ok"], true);
    int sent = 0, fresh = 0;
    for (int a = 0; a < c.addresses; ++a) {
      // Offers of 200 KB, then of 4 KB into what is left.
      for (int i = 0; i < 50; ++i, ++sent) {
        const int t = c.established ? i % kTokens : fresh;
        const std::string id = (c.established ? "old-" : "new-") + std::to_string(a) + "-" + std::to_string(t);
        const json answer = send_from(address(a), id, "t-" + id, "made-up-" + std::to_string(sent), i < 20 ? 200'000 : 4'000);
        // A flood that finds its share spent makes itself a new identity.
        if (answer["ok"] != true) ++fresh;
      }
    }
    EXPECT_LE(svc.on_server([&] { return svc.service().stored_bytes(); }), options.total_bytes);
    // An offer of a usual size: more than the flood left anywhere.
    EXPECT_EQ(send_from("127.0.0.1", "W", "t-W", "P", 8'000), (json{{"ok", true}, {"duplicate", false}}));
    const json list = (*jsonio::parse_value(post(svc.port(), "P", "Bearer t-P", poll("P", 0))->body))["envelopes"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["envelope"]["from_device_id"], "V");
    EXPECT_EQ(list[1]["envelope"]["from_device_id"], "W");
  }
}

// Expiry does not wait for the recipient to come back: a timer drops expired envelopes everywhere and
// forgets devices that hold nothing, have no link and were idle, so made-up recipients give their
// memory back. A device with a link stays.
TEST(SignalServiceStore, ATimerExpiresEnvelopesAndForgetsIdleDevices) {
  auto now = std::make_shared<std::atomic<base::Instant>>(base::monotonic_now());
  SignalServiceOptions options = RunningService::quiet();
  options.envelope_ttl = std::chrono::seconds(120);
  options.device_idle = std::chrono::seconds(60);
  options.sweep_interval = std::chrono::milliseconds(10);
  options.now = [now] { return now->load(); };
  RunningService svc(options);
  auto stays = linked(svc, "S");
  ASSERT_EQ(next_frame(*stays)["op"], "hello_ok");
  for (int i = 0; i < 5; ++i) {
    const std::string to = "made-up-" + std::to_string(i);
    ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", send(big_offer("A", to, to, 100'000)))->body))["ok"], true);
  }
  ASSERT_GE(svc.on_server([&] { return svc.service().stored_bytes(); }), 500'000u);
  now->store(now->load() + std::chrono::seconds(121));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc.on_server([&] { return svc.service().device_count(); }) > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(svc.on_server([&] { return svc.service().stored_bytes(); }), 0u);
  EXPECT_EQ(svc.on_server([&] { return svc.service().device_count(); }), 1u);  // S, which holds a link
  ASSERT_TRUE(stays->write_text(send(envelope("S", "B", "s1"))).ok());
  EXPECT_EQ(next_frame(*stays)["ok"], true);
}

// A device that was forgotten and gets envelopes again is numbered on from where the whole service
// stands, never from 1: a cursor it kept from before (here 1) must acknowledge nothing new, even on a
// second link after a first one that handed everything out and dropped before it was read.
TEST(SignalServiceStore, AForgottenDeviceNeverSeesANumberAgain) {
  auto now = std::make_shared<std::atomic<base::Instant>>(base::monotonic_now());
  SignalServiceOptions options = RunningService::quiet();
  options.device_idle = std::chrono::seconds(60);
  options.now = [now] { return now->load(); };
  RunningService svc(options);
  post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", "old"))).ignore_error();
  const std::string ack = jsonio::compact_text(json{{"op", "ack"}, {"device_id", "B"}, {"seq", 1}});
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body))["envelopes"].size(), 1u);
  ASSERT_EQ(post(svc.port(), "B", "Bearer t-B", ack)->status, 200);
  now->store(now->load() + std::chrono::seconds(61));
  svc.on_server([&] {
    svc.service().sweep();
    return 0;
  });
  ASSERT_EQ(svc.on_server([&] { return svc.service().device_count(); }), 0u);
  for (const char* id : {"new-1", "new-2"}) post(svc.port(), "A", "Bearer t-A", send(envelope("A", "B", id))).ignore_error();
  {
    auto dropped = linked(svc, "B", 1);  // everything is handed out on it, and nothing read
    ASSERT_EQ(next_frame(*dropped)["op"], "hello_ok");
  }
  auto b = linked(svc, "B", 1);
  EXPECT_EQ(next_frame(*b)["op"], "hello_ok");
  EXPECT_EQ(next_frame(*b)["envelope"]["message_id"], "new-1");
  EXPECT_EQ(next_frame(*b)["envelope"]["message_id"], "new-2");
}

// What a sender wrote reaches the recipient as it was written (spacing, number forms, escapes), on
// the link and in a poll answer: the service keeps the text, not a parsed tree of it.
TEST(SignalServiceSend, EnvelopesArePassedOnAsTheSenderWroteThem) {
  RunningService svc;
  std::string text = jsonio::compact_text(envelope("A", "B", "as-written"));
  text.insert(1, R"( "extra" : [1.50, "é", {"k" : 1e3}] , )");
  const std::string frame = R"({"op":"send","envelope":)" + text + "}";
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", frame)->body))["ok"], true);
  EXPECT_NE(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body.find(text), std::string::npos);
  auto b = linked(svc, "B");
  ASSERT_EQ(next_frame(*b)["op"], "hello_ok");
  EXPECT_NE(testing::next_text(*b).find(text), std::string::npos);
}

// Peers that open a connection and then do nothing, or stop half-way, lose it after the idle time;
// a WebSocket peer that never answers the server's pings loses its link.
TEST(HttpServerLimits, IdleAndHalfOpenConnectionsAreClosed) {
  ServerOptions server_options;
  server_options.http_idle_timeout = std::chrono::milliseconds(200);
  server_options.ws_idle_timeout = std::chrono::milliseconds(400);
  RunningService svc(RunningService::quiet(), server_options);
  const std::string poll_request = poll("A", 0);
  const std::string full_request = "POST /api/signal?device_id=A HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t-A\r\n"
                                   "Content-Length: " + std::to_string(poll_request.size()) + "\r\n\r\n" + poll_request;
  struct Case {
    const char* name;
    std::string bytes;  // sent right after connecting
    bool websocket = false;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a request line", "POST /api/sig"},
      {"headers without their end", "POST /api/signal HTTP/1.1\r\nHost: x\r\n"},
      {"a body shorter than announced", "POST /api/signal HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
      {"idle after one answer on a kept-alive connection", full_request},
      {"a WebSocket link after its hello", hello("A", 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawSocket peer(svc.port());
    ASSERT_TRUE(peer.connected());
    if (c.websocket) {
      ASSERT_TRUE(peer.upgrade("A"));
    }
    ASSERT_TRUE(c.websocket ? peer.send_ws_text(c.bytes) : peer.send(c.bytes));
    EXPECT_TRUE(peer.read_until_closed(std::chrono::seconds(20)));
  }
}

// A WebSocket peer that never reads what it is sent is closed once its queue passes its own bound,
// instead of growing the service without end.
TEST(HttpServerLimits, ALinkThatDoesNotReadIsClosed) {
  ServerOptions server_options;
  server_options.ws_queue_bytes = 4u << 20;
  RunningService svc(RunningService::quiet(), server_options);
  const auto send_to_a = [&](int i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", send(big_offer("B", "A", id, 50'000)))->body))["ok"], true);
  };
  for (int i = 0; i < 20; ++i) send_to_a(i);
  testing::RawSocket peer(svc.port(), 4096);
  ASSERT_TRUE(peer.upgrade("A"));
  ASSERT_TRUE(peer.send_ws_text(hello("A", 0)));
  const auto online = [&] { return svc.on_server([&] { return svc.service().online("A"); }); };
  const auto linked_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!online() && std::chrono::steady_clock::now() < linked_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int sent = 20;
  while (sent < 300 && online()) send_to_a(sent++);
  std::string received;
  EXPECT_TRUE(peer.read_until_closed(std::chrono::seconds(20), &received)) << sent << " sent";
  EXPECT_LT(received.size(), 300u * 50'000);
  // The device can come back: it takes its backlog (past a link's bound here) over HTTP, and a link
  // that reads gets what follows.
  std::uint64_t cursor = 0;
  for (json list; !(list = (*jsonio::parse_value(post(svc.port(), "A", "Bearer t-A", poll("A", cursor, 10))->body))["envelopes"]).empty();) {
    cursor = list.back()["seq"];
  }
  auto a = linked(svc, "A", cursor);
  EXPECT_EQ(next_frame(*a)["op"], "hello_ok");
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", send(envelope("B", "A", "after")))->body))["ok"], true);
  EXPECT_EQ(next_frame(*a)["envelope"]["message_id"], "after");
}

// What all links hold queued counts against one budget: links whose peers do not read, each within its
// own bound, are closed once they hold the budget between them, the one that waited longest first,
// while a link that reads gets its whole backlog.
TEST(HttpServerLimits, QueuedMessagesOfAllLinksShareOneBudget) {
  ServerOptions server_options;
  server_options.queued_total_bytes = 20u << 20;
  SignalServiceOptions options = RunningService::quiet();
  options.new_identity_window = base::Duration(0);  // four senders of their own, not one client's new identities
  options.address_bytes = options.total_bytes = 64u << 20;  // the store takes all 48 MB of one address
  RunningService svc(options, server_options);
  // Every device holds 12 MB: 24 envelopes of 500 KB, from a sender of its own.
  const std::vector<std::string> slow = {"S1", "S2", "S3"};
  for (const std::string& device : {std::string("S1"), std::string("S2"), std::string("S3"), std::string("R")}) {
    for (int i = 0; i < 24; ++i) {
      const std::string from = "from-" + device;
      auto sent = post(svc.port(), from, "Bearer t-" + from, send(big_offer(from, device, device + std::to_string(i), 500'000)));
      ASSERT_TRUE(sent.ok());
      ASSERT_EQ((*jsonio::parse_value(sent->body))["ok"], true) << device << " " << i << ": " << sent->body;
    }
  }
  const auto online = [&](const std::string& device) { return svc.on_server([&] { return svc.service().online(device); }); };
  const auto wait_until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  std::vector<std::unique_ptr<testing::RawSocket>> readers_of_nothing;
  for (const std::string& device : slow) {
    readers_of_nothing.push_back(std::make_unique<testing::RawSocket>(svc.port(), 4096));
    ASSERT_TRUE(readers_of_nothing.back()->upgrade(device));
    ASSERT_TRUE(wait_until([&] { return online(device); }));
    ASSERT_TRUE(readers_of_nothing.back()->send_ws_text(hello(device, 0)));
  }
  EXPECT_TRUE(wait_until([&] { return !online("S1") || !online("S2") || !online("S3"); }))
      << "three links hold 36 MB queued between them";
  auto reader = linked(svc, "R");
  ASSERT_EQ(next_frame(*reader)["op"], "hello_ok");
  for (int i = 0; i < 24; ++i) {
    const json delivery = next_frame(*reader);
    ASSERT_EQ(delivery["op"], "deliver") << i;
    EXPECT_EQ(delivery["envelope"]["message_id"], "R" + std::to_string(i));
  }
  EXPECT_TRUE(svc.on_server([&] { return svc.service().online("R"); }));
}

// HTTP answers that their clients do not read count against the same budget. A poll answer holds the
// device's whole store, and a client that asked for it on connection after connection, reading
// nothing, made the service hold it once for each until it ran out of memory. The connections whose
// answers have waited longest are closed to make room, and a client that reads gets its answer whole.
TEST(HttpServerLimits, AnswersThatAreNotReadShareTheBudget) {
  ServerOptions server_options;
  server_options.queued_total_bytes = 20u << 20;
  RunningService svc(RunningService::quiet(), server_options);
  for (int i = 0; i < 24; ++i) {  // V holds 12 MB: a poll answer past half the budget
    const std::string from = i < 12 ? "S1" : "S2";
    auto sent = post(svc.port(), from, "Bearer t-" + from, send(big_offer(from, "V", "v" + std::to_string(i), 500'000)));
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ((*jsonio::parse_value(sent->body))["ok"], true) << i << ": " << sent->body;
  }
  const std::string body = poll("V", 0);
  const std::string request = "POST /api/signal?device_id=V HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t-V\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<testing::RawSocket>> unread;
  for (int i = 0; i < 4; ++i) {
    unread.push_back(std::make_unique<testing::RawSocket>(svc.port(), 4096));
    ASSERT_TRUE(unread.back()->send(request));
    // The answer has begun: it counts against the budget, and room was made for it.
    ASSERT_EQ(unread.back()->read_bytes(12, std::chrono::seconds(20)), "HTTP/1.1 200") << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(unread[i]->read_until_closed(std::chrono::seconds(20))) << i;
  node::HttpPostRequest reads;
  reads.url = "http://127.0.0.1:" + std::to_string(svc.port()) + "/api/signal?device_id=V";
  reads.headers = {{"authorization", "Bearer t-V"}};
  reads.body = body;
  reads.max_body_bytes = 32u << 20;
  const auto answer = node::http_post(reads);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ((*jsonio::parse_value(answer->body))["envelopes"].size(), 24u);
  EXPECT_TRUE(unread[3]->read_until_closed(std::chrono::seconds(20)));
}

// Requests and messages that their clients begin and never finish count against a budget of bytes
// being received: a request body from its announced length on, a link's message with what has arrived
// of it. Clients that announced bodies of 1 MB, or began messages of 1 MB, and sent most of them held
// that much each until the service ran out of memory (2 000 of them: 1 GB, and the server's thread
// ended on a failed allocation). The ones begun longest ago are closed to make room, and a normal
// client is served.
TEST(HttpServerLimits, RequestsAndMessagesNeverFinishedShareABudget) {
  const std::string body_part(900'000, 'x');
  const std::string message_part = testing::client_text_frame(std::string(1'000'000, 'x')).substr(0, 900'014);
  struct Case {
    const char* name;
    std::function<void(testing::RawSocket&, int)> begin;
  };
  const Case cases[] = {
      {"request bodies",
       [&](testing::RawSocket& client, int i) {
         client.send("POST /api/signal?device_id=D" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n"
                     "Content-Length: 1000000\r\n\r\n" + body_part);
       }},
      {"link messages",
       [&](testing::RawSocket& client, int i) {
         ASSERT_TRUE(client.upgrade("L" + std::to_string(i)));
         client.send(message_part);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions server_options;
    server_options.receiving_total_bytes = 4u << 20;  // four of them at most
    RunningService svc(RunningService::quiet(), server_options);
    std::vector<std::unique_ptr<testing::RawSocket>> unfinished;
    for (int i = 0; i < 8; ++i) {
      unfinished.push_back(std::make_unique<testing::RawSocket>(svc.port()));
      c.begin(*unfinished.back(), i);
    }
    std::vector<bool> closed(unfinished.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::count(closed.begin(), closed.end(), true) < 4 && std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = 0; i < unfinished.size(); ++i) {
        if (!closed[i]) closed[i] = unfinished[i]->read_until_closed(std::chrono::milliseconds(10));
      }
    }
    EXPECT_GE(std::count(closed.begin(), closed.end(), true), 4);
    auto a = linked(svc, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(next_frame(*a)["op"], "hello_ok");
    ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", send(envelope("B", "A", "b1")))->body))["ok"], true);
    EXPECT_EQ(next_frame(*a)["envelope"]["message_id"], "b1");
  }
}

// A failure (an allocation at the address-space cap) ends only the piece of work it comes from, which
// is logged: the request is answered 500, the connection that the accept loop was taking is closed, the
// timer's turn and the posted work are skipped, and the server serves on. The accept loop ended on it
// and never accepted again, a timer never ran again, a handler's request was dropped unanswered and
// unlogged, and a piece of work outside a connection ended the server's thread.
TEST(HttpServerLimits, AFailureEndsOnlyItsOwnPieceOfWork) {
  std::atomic<bool> fail_request{false}, fail_accept{false}, fail_timer{false};
  std::atomic<int> turns{0};
  ServerOptions options;
  options.accept_backoff = std::chrono::milliseconds(10);
  options.accept_hook = [&] {
    if (fail_accept.exchange(false)) throw std::bad_alloc();
  };
  HttpServer server(options);
  server.add_route("/work", [&](const HttpRequest&) {
    if (fail_request.exchange(false)) throw std::bad_alloc();
    return HttpResponse{200, "done", "text/plain"};
  });
  server.every(std::chrono::milliseconds(10), [&] {
    ++turns;
    if (fail_timer.exchange(false)) throw std::bad_alloc();
  });
  base::DiagCapture log;
  auto port = server.start();
  ASSERT_TRUE(port.ok()) << port.error().message;
  const auto work = [&] { return testing::RawSocket(*port).request("POST", "/work", ""); };
  const auto wait_for = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  struct Case {
    const char* where;
    std::function<void()> fail;  // makes the next piece of work there fail, and waits for it
    const char* logged;
  };
  const Case cases[] = {
      {"a handler",
       [&] {
         fail_request = true;
         const auto [status, body] = work();
         EXPECT_EQ(status, 500) << body;
       },
       "[dev-server] a request failed: std::bad_alloc"},
      {"the accept loop",
       [&] {
         fail_accept = true;
         EXPECT_EQ(work().first, 0) << "the connection whose accept failed was served";
       },
       "[dev-server] accepting a connection failed: std::bad_alloc"},
      {"a timer",
       [&] {
         fail_timer = true;
         EXPECT_TRUE(wait_for([&] { return !fail_timer.load(); }));
         const int failed_at = turns.load();
         EXPECT_TRUE(wait_for([&] { return turns.load() >= failed_at + 3; })) << "the timer stopped at its failure";
       },
       "[dev-server] a timer's turn failed: std::bad_alloc"},
      {"work posted to the server",
       [&] {
         std::atomic<bool> posted{false};
         server.post([&posted] {
           posted = true;
           throw std::runtime_error("the work failed");
         });
         EXPECT_TRUE(wait_for([&] { return posted.load(); }));
       },
       "[dev-server] a piece of the server's work failed: the work failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    c.fail();
    EXPECT_TRUE(wait_for([&] { return log.contains(c.logged); })) << "not logged";
    const auto [status, body] = work();
    EXPECT_EQ(status, 200) << "the server stopped serving";
    EXPECT_EQ(body, "done");
  }
  server.stop();
}

// A flood of links with made-up ids leaves a normal client working (the limits lowered to show it at a
// small size): tokens that open link after link only cycle their own links; once an address holds its
// share, new tokens from it take the links of its tokens holding several and then the places below
// the ceiling, and are refused past it; the sockets kept for HTTP serve polls and sends all along, and
// the client's own link stays.
TEST(HttpServerLimits, AFloodOfLinksLeavesANormalClientWorking) {
  ServerOptions server_options;
  server_options.limits.max_connections = 64;
  server_options.limits.http_reserve = 16;
  server_options.limits.new_client_reserve = 8;
  server_options.limits.links_per_token = 4;
  server_options.limits.links_per_address = 40;
  RunningService svc(RunningService::quiet(), server_options);
  std::vector<std::unique_ptr<testing::RawSocket>> flood;
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 100; ++i) {
      flood.push_back(std::make_unique<testing::RawSocket>(svc.port()));
      ASSERT_TRUE(flood.back()->upgrade("made-up-" + std::to_string(t) + "-" + std::to_string(i), "flood-" + std::to_string(t)));
    }
  }
  EXPECT_LE(svc.server().links(), 12u);
  auto a = linked(svc, "A");
  ASSERT_EQ(next_frame(*a)["op"], "hello_ok");
  ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", send(envelope("B", "A", "b1")))->body))["ok"], true);
  EXPECT_EQ(next_frame(*a)["envelope"]["message_id"], "b1");

  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<testing::RawSocket>(svc.port()));
    if (!flood.back()->upgrade("once-" + std::to_string(i), "once-" + std::to_string(i))) ++refused;
  }
  EXPECT_GE(refused, 48);
  EXPECT_LE(svc.server().links(), 48u);  // up to the ceiling: the reserve for new clients holds on a full address
  ASSERT_TRUE(a->write_text(send(envelope("A", "B", "a1"))).ok());
  EXPECT_EQ(next_frame(*a)["ok"], true);
  const json polled = (*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", poll("B", 0))->body));
  ASSERT_EQ(polled["envelopes"].size(), 1u);
  EXPECT_EQ(polled["envelopes"][0]["envelope"]["message_id"], "a1");
}

// Every local client comes from a loopback address. 1024 links from 127.0.0.1 left a new link from
// 127.0.0.1 refused, and at the ceiling newcomers from ever more addresses closed every link of
// 127.0.0.1, the address that held the most. A client whose token holds no link now takes the link idle
// the longest of the token holding the most (on its own full address, or anywhere at the ceiling) when
// that token holds two or more, else a place of the reserve for new clients on its own address too; no
// token gives up its only link to a newcomer.
TEST(HttpServerLimits, AFullServiceKeepsRoomForANewClient) {
  ServerOptions server_options;
  server_options.limits.max_connections = 64;
  server_options.limits.http_reserve = 16;  // 48 links at most
  server_options.limits.new_client_reserve = 8;
  server_options.limits.links_per_token = 4;
  server_options.limits.links_per_address = 20;
  struct Flood {
    const char* source;
    int links;
    int per_token;
  };
  struct Case {
    const char* name;
    std::vector<Flood> flood;
    int victims;              // clients of 127.0.0.1 with one link each, there before the flood
    std::size_t links_after;  // when a new client from 127.0.0.1 gets a link; 0: it is refused
  };
  const Case cases[] = {
      {"the victim's own address full of tokens holding four links", {{"127.0.0.1", 20, 4}}, 0, 20},
      {"the victim's own address full of tokens holding one link", {{"127.0.0.1", 20, 1}}, 0, 21},
      // Tokens that hold links stop short of the reserve; newcomers take its last places.
      {"the ceiling reached by tokens holding four links", {{"127.0.0.2", 20, 4}, {"127.0.0.3", 20, 4}, {"127.0.0.4", 8, 1}}, 0, 48},
      {"newcomers from ever more addresses past the ceiling",
       {{"127.0.0.2", 2, 1}, {"127.0.0.3", 2, 1}, {"127.0.0.4", 2, 1}, {"127.0.0.5", 2, 1}, {"127.0.0.6", 2, 1},
        {"127.0.0.7", 2, 1}, {"127.0.0.8", 2, 1}, {"127.0.0.9", 2, 1}, {"127.0.0.10", 2, 1}, {"127.0.0.11", 2, 1},
        {"127.0.0.12", 2, 1}, {"127.0.0.13", 2, 1}, {"127.0.0.14", 2, 1}, {"127.0.0.15", 2, 1}, {"127.0.0.16", 2, 1},
        {"127.0.0.17", 20, 1}},
       10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService svc(RunningService::quiet(), server_options);
    std::vector<std::unique_ptr<testing::RawSocket>> links;
    for (int v = 0; v < c.victims; ++v) {
      links.push_back(std::make_unique<testing::RawSocket>(svc.port()));
      ASSERT_TRUE(links.back()->upgrade("victim-" + std::to_string(v)));
    }
    int flood_links = 0;
    for (const Flood& f : c.flood) {
      for (int i = 0; i < f.links; ++i, ++flood_links) {
        const std::string id = "made-up-" + std::string(f.source) + "-" + std::to_string(i);
        links.push_back(std::make_unique<testing::RawSocket>(svc.port(), 0, f.source));
        const bool in = links.back()->upgrade(id, "flood-" + std::string(f.source) + "-" + std::to_string(i / f.per_token));
        if (flood_links + c.victims < 48) ASSERT_TRUE(in) << id;
      }
    }
    auto a = open_ws(svc.port(), "A", "Bearer t-A");
    if (c.links_after > 0 && !a.ok()) {
      ADD_FAILURE() << "the new client was refused: " << a.error().message;
    } else if (c.links_after > 0) {
      ASSERT_TRUE((*a)->write_text(hello("A", 0)).ok());
      ASSERT_EQ(next_frame(**a)["op"], "hello_ok");
      ASSERT_EQ((*jsonio::parse_value(post(svc.port(), "B", "Bearer t-B", send(envelope("B", "A", "b1")))->body))["ok"], true);
      EXPECT_EQ(next_frame(**a)["envelope"]["message_id"], "b1");
      EXPECT_EQ(svc.server().links(), c.links_after);
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message, "upgrade declined: status 503");
    }
    for (int v = 0; v < c.victims; ++v) {
      EXPECT_TRUE(svc.on_server([&] { return svc.service().online("victim-" + std::to_string(v)); })) << v;
    }
  }
}

// With no descriptor free, accepting fails at once and keeps failing; the listener waits between
// tries instead of spinning, and serves the connection once descriptors are back.
TEST(HttpServerLimits, FailedAcceptsWaitBeforeTheNextTry) {
  ServerOptions server_options;
  server_options.accept_backoff = std::chrono::seconds(1);
  RunningService svc(RunningService::quiet(), server_options);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Fill every descriptor below a lowered limit, then free one for the client's socket.
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  struct Restore {
    std::vector<int>& fillers;
    rlimit saved;
    ~Restore() {
      for (int fd : fillers) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  } restore{fillers, saved};
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  testing::RawSocket peer(svc.port());
  ASSERT_TRUE(peer.connected());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc.server().accept_failures() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(svc.server().accept_failures(), 1u);
  // A listener that retried at once would fail again between any two of these turns of its loop.
  // (No std::promise here: its shared state is reference-counted through a virtual call, which the
  // sanitizers check with a pipe, and no descriptor is free for one.)
  std::atomic<int> turns{0};
  for (int i = 1; i <= 100; ++i) {
    svc.server().post([&turns] { ++turns; });
    while (turns.load() < i) std::this_thread::yield();
  }
  EXPECT_LE(svc.server().accept_failures(), 2u);
  for (int fd : fillers) ::close(fd);
  fillers.clear();
  const std::string body = poll("A", 0);
  ASSERT_TRUE(peer.send("POST /api/signal?device_id=A HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t-A\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string answer;
  EXPECT_TRUE(peer.read_until_closed(std::chrono::seconds(20), &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

}  // namespace
}  // namespace dev_server
