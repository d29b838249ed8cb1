// The development service's /api/account and /api/chat, driven by the application's account client
// and by plain HTTP requests.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "dev_server_fixture.hpp"
#include "account_client/account_client.hpp"
#include "http_client/http_post.hpp"
#include "temp_dir.hpp"
#include "jsonio/value.hpp"

namespace dev_server {
namespace {

using nlohmann::json;
using node::AccountError;
using node::HttpAccountClient;
using testing::RunningAccounts;

const std::string kSalt1(32, '1');
const std::string kSalt2(32, '2');
const std::string kNonce(24, '3');
const std::string kDek(96, '4');
std::string key(char c) { return std::string(64, c); }

node::RegisterParams alice(const std::string& auth_key = key('a')) {
  return node::RegisterParams{"alice", auth_key, kSalt1, kSalt2, kDek, kNonce};
}

TEST(AccountApi, RegisterLoginAndWrongKeys) {
  RunningAccounts svc;
  HttpAccountClient client(svc.base_url());
  auto token = client.register_account(alice());
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(client.register_account(alice()).error().text(), "service error 409 username_taken");

  auto salts = client.login_pre("alice");
  ASSERT_TRUE(salts.ok());
  EXPECT_EQ(salts->auth_salt_hex, kSalt1);
  EXPECT_EQ(salts->wrap_salt_hex, kSalt2);
  auto login = client.login("alice", key('a'));
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ(login->wrapped_dek_hex, kDek);
  EXPECT_EQ(login->dek_nonce_hex, kNonce);
  EXPECT_NE(login->session_token, *token);
  EXPECT_GT(login->expires_ms, 1'700'000'000'000u);

  EXPECT_EQ(client.login("alice", key('b')).error().text(), "service error 401 invalid_credentials");

  // An unknown name gets salts that do not change and look like real ones; its login fails alike.
  auto ghost1 = client.login_pre("ghost");
  auto ghost2 = client.login_pre("ghost");
  ASSERT_TRUE(ghost1.ok() && ghost2.ok());
  EXPECT_EQ(ghost1->auth_salt_hex, ghost2->auth_salt_hex);
  EXPECT_TRUE(protocol::is_lower_hex_of_len(ghost1->wrap_salt_hex, 16));
  EXPECT_NE(ghost1->auth_salt_hex, ghost1->wrap_salt_hex);
  EXPECT_EQ(client.login("ghost", key('a')).error().text(), "service error 401 invalid_credentials");
}

// Failed logins are counted per name and client address: the address that failed waits, even with
// the right key, while the owner signing in from another address is not locked out.
TEST(AccountApi, RepeatedFailuresAreRateLimitedPerAddress) {
  RunningAccounts svc;
  HttpAccountClient client(svc.base_url());
  ASSERT_TRUE(client.register_account(alice()).ok());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(client.login("alice", key('b')).error().status, 401);
  auto limited = client.login("alice", key('a'));  // even the right key waits
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().status, 429);
  EXPECT_EQ(limited.error().error, "rate_limited");
  EXPECT_EQ(limited.error().retry_after_s, 60u);

  const auto login_from = [&](const std::string& address, char auth_key) {
    HttpRequest request;
    request.method = "POST";
    request.path = std::string(kAccountPath);
    request.peer_address = address;
    request.body = jsonio::compact_text(json{{"protocol_version", 1}, {"action", "login"}, {"username", "alice"}, {"auth_key", key(auth_key)}});
    return svc.accounts().handle_account(request).status;
  };
  struct Case {
    const char* address;
    char auth_key;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", 'a', 429},  // the address the client's failures came from
      {"127.0.0.2", 'b', 401},  // another address counts its own failures
      {"127.0.0.2", 'a', 200},
      {"::1", 'a', 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.auth_key);
    EXPECT_EQ(login_from(c.address, c.auth_key), c.status);
  }
  svc.advance_ms(60'000);
  EXPECT_TRUE(client.login("alice", key('a')).ok());
}

TEST(AccountApi, TokensExpireAndLogoutRevokes) {
  AccountServiceOptions options;
  options.token_ttl_ms = 1000;
  RunningAccounts svc(options);
  HttpAccountClient client(svc.base_url());
  auto token = client.register_account(alice());
  ASSERT_TRUE(token.ok());
  auto empty = client.roster_get(*token);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (protocol::AccountResponse::RosterGet{"", "", 0}));
  EXPECT_TRUE(client.roster_get(key('f')).error().is_unauthorized());

  ASSERT_TRUE(client.logout(*token).ok());
  EXPECT_EQ(client.roster_get(*token).error().text(), "service error 401 unauthorized");

  auto second = client.login("alice", key('a'));
  ASSERT_TRUE(second.ok());
  svc.advance_ms(1000);
  EXPECT_TRUE(client.roster_get(second->session_token).error().is_unauthorized());
}

TEST(AccountApi, RosterVersionsRefuseStaleBases) {
  RunningAccounts svc;
  HttpAccountClient client(svc.base_url());
  auto token = client.register_account(alice());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*client.roster_put(*token, "aabb", kNonce, 0), 1u);
  EXPECT_EQ(*client.roster_put(*token, "ccdd", kNonce, 1), 2u);
  auto stale = client.roster_put(*token, "eeff", kNonce, 1);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().error, "roster_conflict");
  EXPECT_EQ(stale.error().current_version, 2u);
  EXPECT_EQ(*client.roster_get(*token), (protocol::AccountResponse::RosterGet{"ccdd", kNonce, 2}));
}

TEST(AccountApi, PresenceComesFromSignaling) {
  RunningAccounts svc;
  HttpAccountClient client(svc.base_url());
  auto token = client.register_account(alice());
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(svc.bind_device("1111222233334444", "dev-token-1", /*announce=*/true));
  ASSERT_TRUE(svc.bind_device("5555666677778888", "dev-token-2", /*announce=*/false));
  svc.accounts().set_online("9999000011112222", true);
  auto online = client.presence(*token, {"5555666677778888", "1111222233334444", "9999000011112222", "nobody"});
  ASSERT_TRUE(online.ok()) << online.error().text();
  EXPECT_EQ(*online, (std::vector<std::string>{"1111222233334444", "9999000011112222"}));
}

// The fault hook answers the next requests as given (for the client's error tables) and counts them.
TEST(AccountApi, FaultHookAnswersAsGivenAndCounts) {
  RunningAccounts svc;
  HttpAccountClient client(svc.base_url());
  svc.accounts().fail_next(HttpResponse{500, "<html>down</html>", "text/html"});
  svc.accounts().fail_next(HttpResponse{200, R"({"ok":true,"protocol_version":1,"action":"logout"})"});
  EXPECT_EQ(client.login_pre("alice").error().text(), "service error 500 internal");
  EXPECT_EQ(client.login_pre("alice").error().text(), "unexpected response: expected login_pre, got Logout");
  EXPECT_TRUE(client.login_pre("alice").ok());  // the real service again
  EXPECT_FALSE(client.presence(key('a'), {}).ok());  // refused before sending
  EXPECT_EQ(svc.accounts().account_requests(), 3u);
}

TEST(AccountApi, MalformedBodiesAreRefused) {
  RunningAccounts svc;
  const auto raw = [&](const std::string& body) {
    node::HttpPostRequest request;
    request.url = svc.base_url() + "/api/account";
    request.body = body;
    request.fail_on_status = false;
    auto reply = node::http_post(request);
    return std::make_pair(reply->status, jsonio::parse_value(reply->body).value_or(nlohmann::json()));
  };
  EXPECT_EQ(raw("not json").first, 400);
  EXPECT_EQ(raw(R"({"protocol_version":2,"action":"login_pre","username":"alice"})").second["error"],
            "unsupported_protocol_version");
  EXPECT_EQ(raw(R"({"protocol_version":1,"action":"dance"})").first, 400);
  EXPECT_EQ(raw(R"({"protocol_version":1,"action":"roster_get"})").second,
            (json{{"ok", false}, {"error", "unauthorized"}}));
  EXPECT_EQ(svc.accounts().account_requests(), 4u);
}

// ---- chat inbox ----

struct ChatReply {
  long status = 0;
  json body;
};

ChatReply chat(RunningAccounts& svc, const std::string& token, std::optional<json> post_body) {
  node::HttpPostRequest request;
  request.url = svc.base_url() + "/api/chat";
  request.method = post_body ? "POST" : "GET";
  request.headers.emplace_back("authorization", "Bearer " + token);
  if (post_body) request.body = post_body->dump();
  request.fail_on_status = false;
  auto reply = node::http_post(request);
  EXPECT_TRUE(reply.ok());
  return ChatReply{reply->status, jsonio::parse_value(reply->body).value_or(nlohmann::json())};
}

json envelope(const std::string& from, std::uint64_t ts, const std::string& ct = "abcd") {
  return json{{"v", 1}, {"from", from}, {"nonce_hex", kNonce}, {"ct_hex", ct}, {"ts_ms", ts}};
}

TEST(ChatInbox, TokensAreBoundToTheSender) {
  RunningAccounts svc;
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("bbbb", "tok-b"));
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "bbbb"}, {"envelope", envelope("aaaa", 1)}}).status, 200);
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "bbbb"}, {"envelope", envelope("bbbb", 2)}}).status, 403);
  EXPECT_EQ(chat(svc, "unbound", json{{"to", "bbbb"}, {"envelope", envelope("aaaa", 3)}}).status, 401);
  EXPECT_EQ(chat(svc, "", std::nullopt).status, 401);
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "bbbb"}, {"envelope", "x"}}).status, 400);
  const ChatReply bad_to = chat(svc, "tok-a", json{{"to", "../settings"}, {"envelope", envelope("aaaa", 5)}});
  EXPECT_EQ(bad_to.status, 400);
  EXPECT_EQ(bad_to.body.value("detail", ""), "to: " + std::string(kDeviceIdRule));
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "bbbb"}, {"envelope", envelope("aaaa", 4, std::string(140000, 'a'))}}).status,
            413);

  // GETs hand the same envelopes out again; each device sees only its own inbox.
  for (int i = 0; i < 2; ++i) {
    const ChatReply b = chat(svc, "tok-b", std::nullopt);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, (json{{"envelopes", json::array({envelope("aaaa", 1)})}}));
  }
  EXPECT_EQ(chat(svc, "tok-a", std::nullopt).body, (json{{"envelopes", json::array()}}));
}

// A body nested past the bound killed the service (a recursive dump of the chat envelope): both
// routes refuse it before anything walks it, and the service goes on serving.
TEST(ChatInbox, BodiesNestedPastTheBoundAreRefused) {
  RunningAccounts svc;
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("bbbb", "tok-b"));
  // An extra member 67 000 arrays deep in the envelope, and in the account body.
  auto with_deep_member = [](json body) {
    std::string text = jsonio::compact_text(body);
    text.replace(text.find(R"("@")"), 3, std::string(67'000, '[') + std::string(67'000, ']'));
    return text;
  };
  json chat_envelope = envelope("aaaa", 1);
  chat_envelope["extra"] = "@";
  const std::string deep_chat = with_deep_member(json{{"to", "bbbb"}, {"envelope", chat_envelope}});
  const std::string deep_account = with_deep_member(
      json{{"protocol_version", 1}, {"action", "login_pre"}, {"username", "alice"}, {"extra", "@"}});
  struct Case {
    const char* route;
    const std::string& body;
    std::size_t offset;  // of the first bracket past the bound
  };
  const Case cases[] = {
      {"/api/chat", deep_chat, deep_chat.find('[') + 126},  // the body and the envelope are two levels
      {"/api/account", deep_account, deep_account.find('[') + 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    node::HttpPostRequest request;
    request.url = svc.base_url() + c.route;
    request.headers.emplace_back("authorization", "Bearer tok-a");
    request.body = c.body;
    request.fail_on_status = false;
    auto reply = node::http_post(request);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ((*jsonio::parse_value(reply->body)),
              (json{{"ok", false},
                    {"error", "bad_request"},
                    {"detail", "json: nested deeper than 128 levels at offset " + std::to_string(c.offset)}}));
  }
  EXPECT_EQ(chat(svc, "tok-b", std::nullopt).body, (json{{"envelopes", json::array()}}));
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "bbbb"}, {"envelope", envelope("aaaa", 2)}}).status, 200);
  EXPECT_EQ(chat(svc, "tok-b", std::nullopt).body, (json{{"envelopes", json::array({envelope("aaaa", 2)})}}));
}

// One sender's lines in an inbox are bounded; past the bound its post is refused and nothing stored
// is pushed out, so a stranger that floods an inbox cannot crowd a paired peer's line out of it.
TEST(ChatInbox, ASenderIsBoundedAndNeverPushesAnotherOut) {
  AccountServiceOptions options;
  options.inbox_cap_per_sender = 3;
  options.envelope_ttl_ms = 10'000;
  RunningAccounts svc(options);
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("vvvv", "tok-v"));
  ASSERT_TRUE(svc.bind_device("ssss", "tok-s"));
  const auto post_line = [&](const std::string& token, const std::string& from, std::uint64_t ts) {
    return chat(svc, token, json{{"to", "vvvv"}, {"envelope", envelope(from, ts)}});
  };
  EXPECT_EQ(post_line("tok-a", "aaaa", 1).status, 200);
  for (std::uint64_t ts = 10; ts < 13; ++ts) EXPECT_EQ(post_line("tok-s", "ssss", ts).status, 200);
  const ChatReply refused = post_line("tok-s", "ssss", 13);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"], "inbox_full");
  for (std::uint64_t ts = 2; ts < 4; ++ts) EXPECT_EQ(post_line("tok-a", "aaaa", ts).status, 200);
  EXPECT_EQ(post_line("tok-a", "aaaa", 4).status, 429);
  std::vector<std::uint64_t> held;
  const ChatReply inbox = chat(svc, "tok-v", std::nullopt);
  for (const json& e : inbox.body["envelopes"]) held.push_back(e["ts_ms"]);
  EXPECT_EQ(held, (std::vector<std::uint64_t>{1, 10, 11, 12, 2, 3}));
  // Expired lines give their sender's room back.
  svc.advance_ms(10'000);
  EXPECT_EQ(chat(svc, "tok-v", std::nullopt).body["envelopes"].size(), 0u);
  EXPECT_EQ(post_line("tok-s", "ssss", 14).status, 200);
}

// One sender holds a bounded share of all inboxes together, by its device and by its client's address:
// made-up devices posting 128 KB lines to made-up recipients are refused once their shares are spent
// (the lines would stay a day and survive a restart), and another client's small line is taken.
TEST(ChatInbox, OneSenderHoldsABoundedShare) {
  RunningAccounts svc;
  const auto from = [&](const std::string& device, const std::string& method, const std::string& target,
                        const std::string& body) {
    testing::RawSocket client(svc.port(), 0, "127.0.0.2");
    return client.request(method, target, "tok-" + device, body);
  };
  const auto line_to = [&](const std::string& device, const std::string& to, std::uint64_t ts) {
    return from(device, "POST", "/api/chat",
                jsonio::compact_text(json{{"to", to}, {"envelope", envelope(device, ts, std::string(128u << 10, 'a'))}}));
  };
  int devices = 0, first_taken = 0, taken = 0;
  std::pair<int, std::string> refused;
  for (bool room = true; room && devices < 200; ++devices) {
    const std::string device = "made-up-" + std::to_string(devices);
    ASSERT_EQ(from(device, "POST", "/api/signal?device_id=" + device, "{}").first, 200);
    int mine = 0;
    while ((refused = line_to(device, "made-up-to-" + std::to_string(mine), mine)).first == 200) ++mine;
    if (devices == 0) {
      first_taken = mine;
      EXPECT_EQ(refused.first, 429);
      EXPECT_EQ(jsonio::parse_value(refused.second).value_or(json::object()).value("error", ""), "sender_share_full");
    }
    taken += mine;
    room = mine > 0;
  }
  EXPECT_GE(first_taken, 100);
  EXPECT_LE(first_taken, 128);  // 16 MiB of lines of 128 KB
  EXPECT_EQ(refused.first, 429);
  EXPECT_EQ(jsonio::parse_value(refused.second).value_or(json::object()).value("error", ""), "address_share_full");
  EXPECT_LE(taken, 512);
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("vvvv", "tok-v"));
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "vvvv"}, {"envelope", envelope("aaaa", 1)}}).status, 200);
  EXPECT_EQ(chat(svc, "tok-v", std::nullopt).body.value("envelopes", json()), json::array({envelope("aaaa", 1)}));
}

// The inbox answers in pages, oldest first: each of at most inbox_page_bytes of envelopes (one at
// least), with "next" naming where the following page starts, which a GET gives as ?after=. A client
// that reads only the first page (older ones ignore "next") still gets the oldest lines.
TEST(ChatInbox, AnswersComeInPagesOldestFirst) {
  AccountServiceOptions options;
  options.inbox_page_bytes = 130'000;
  RunningAccounts svc(options);
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("vvvv", "tok-v"));
  std::vector<std::uint64_t> sent;
  for (std::uint64_t ts = 1; ts <= 9; ++ts) {
    // Two lines of 60 000 fit a page; the fifth line is past a page by itself.
    const json line = envelope("aaaa", ts, std::string(ts == 5 ? 128u << 10 : 60'000, 'a'));
    ASSERT_EQ(chat(svc, "tok-a", json{{"to", "vvvv"}, {"envelope", line}}).status, 200);
    sent.push_back(ts);
  }
  std::vector<std::uint64_t> got;
  std::vector<std::size_t> page_sizes;
  std::string cursor;
  for (int page = 0; page < 20; ++page) {
    node::HttpPostRequest request;
    request.method = "GET";
    request.url = svc.base_url() + "/api/chat" + (cursor.empty() ? "" : "?after=" + cursor);
    request.headers.emplace_back("authorization", "Bearer tok-v");
    request.fail_on_status = false;
    auto reply = node::http_post(request);
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->status, 200);
    const json body = *jsonio::parse_value(reply->body);
    page_sizes.push_back(body["envelopes"].size());
    for (const json& e : body["envelopes"]) got.push_back(e["ts_ms"]);
    if (!body.contains("next")) break;
    cursor = body["next"].get<std::string>();
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{2, 2, 1, 2, 2}));
  node::HttpPostRequest bad;
  bad.method = "GET";
  bad.url = svc.base_url() + "/api/chat?after=x1";
  bad.headers.emplace_back("authorization", "Bearer tok-v");
  bad.fail_on_status = false;
  const auto refused = node::http_post(bad);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(jsonio::parse_value(refused->body).value_or(json::object()).value("detail", ""), "after");
}

// Signaling forgets idle devices, and with them their token's binding; a device that only uses the
// inbox (its application is not sharing or connecting) is active all the same and stays bound.
TEST(ChatInbox, ADeviceThatOnlyUsesTheInboxStaysBound) {
  auto now = std::make_shared<std::atomic<base::Instant>>(base::monotonic_now());
  SignalServiceOptions signal_options;
  signal_options.log = false;
  signal_options.device_idle = std::chrono::seconds(60);
  signal_options.now = [now] { return now->load(); };
  RunningAccounts svc({}, {}, signal_options);
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("bbbb", "tok-b"));
  const auto sweep_after = [&](std::chrono::seconds idle) {
    now->store(now->load() + idle);
    svc.on_server([&] {
      svc.signal().sweep();
      return 0;
    });
  };
  for (int i = 0; i < 3; ++i) {
    sweep_after(std::chrono::seconds(50));
    ASSERT_EQ(chat(svc, "tok-a", std::nullopt).status, 200) << i;
  }
  EXPECT_EQ(chat(svc, "tok-b", std::nullopt).status, 401);  // idle 150 s: forgotten
}

// All inboxes together are bounded: lines to made-up recipients are refused once the budget is spent,
// and a timer gives it back when they expire, without anyone asking for them.
TEST(ChatInbox, AllInboxesTogetherAreBoundedAndExpireOnATimer) {
  AccountServiceOptions options;
  options.inbox_total_bytes = 300'000;
  options.envelope_ttl_ms = 10'000;
  options.sweep_interval = std::chrono::milliseconds(10);
  RunningAccounts svc(options);
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  const auto post_to = [&](const std::string& to) {
    return chat(svc, "tok-a", json{{"to", to}, {"envelope", envelope("aaaa", 1, std::string(120'000, 'a'))}});
  };
  EXPECT_EQ(post_to("made-up-1").status, 200);
  EXPECT_EQ(post_to("made-up-2").status, 200);
  const ChatReply refused = post_to("made-up-3");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body["error"], "storage_full");
  EXPECT_GE(svc.accounts().inbox_bytes(), 240'000u);
  svc.advance_ms(10'000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (svc.accounts().inbox_bytes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(svc.accounts().inbox_bytes(), 0u);
  EXPECT_EQ(post_to("made-up-3").status, 200);
}

// With a data file a restart of the service loses no account, roster or undelivered line: the new run
// signs the user in with the same key and hands the line out. A second service cannot take a file
// that one holds; without a data file a restart forgets everything.
TEST(AccountStore, ARestartLosesNoAccountAndNoUndeliveredLine) {
  testsupport::TempDir dir;
  AccountServiceOptions options;
  options.data_file = (dir / "service.sqlite").string();
  std::optional<RunningAccounts> svc(std::in_place, options);
  {
    HttpAccountClient client(svc->base_url());
    auto token = client.register_account(alice());
    ASSERT_TRUE(token.ok()) << token.error().text();
    ASSERT_TRUE(client.roster_put(*token, "aabb", kNonce, 0).ok());
    ASSERT_TRUE(svc->bind_device("aaaa", "tok-a"));
    ASSERT_EQ(chat(*svc, "tok-a", json{{"to", "bbbb"}, {"envelope", envelope("aaaa", 7)}}).status, 200);
  }
  try {
    RunningAccounts second(options);
    ADD_FAILURE() << "a second service took the data file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another service"), std::string::npos) << "[" << e.what() << "]";
  }

  svc.reset();
  svc.emplace(options);
  HttpAccountClient client(svc->base_url());
  EXPECT_EQ(client.register_account(alice()).error().text(), "service error 409 username_taken");
  EXPECT_EQ(client.login("alice", key('b')).error().text(), "service error 401 invalid_credentials");
  auto login = client.login("alice", key('a'));
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ(login->wrapped_dek_hex, kDek);
  EXPECT_EQ(*client.roster_get(login->session_token), (protocol::AccountResponse::RosterGet{"aabb", kNonce, 1}));
  ASSERT_TRUE(svc->bind_device("bbbb", "tok-b"));  // device tokens are signaling's: bound anew
  EXPECT_EQ(chat(*svc, "tok-b", std::nullopt).body, (json{{"envelopes", json::array({envelope("aaaa", 7)})}}));

  svc.reset();
  svc.emplace(AccountServiceOptions{});
  EXPECT_EQ(HttpAccountClient(svc->base_url()).login("alice", key('a')).error().status, 401);
}

// With a data file a session outlives a restart of the service: the token a user signed in with still
// works after it, one signed out before it stays refused, and expiry ends a session as before. The file
// holds each session by its token's hash only, and signing out or expiry removes the row.
TEST(AccountStore, ASessionOutlivesARestartButNotItsSignOutOrExpiry) {
  testsupport::TempDir dir;
  AccountServiceOptions options;
  options.data_file = (dir / "service.sqlite").string();
  options.token_ttl_ms = 10'000;
  std::optional<RunningAccounts> svc(std::in_place, options);  // each run's clock starts at the same time
  std::string signed_up, kept, signed_out;
  {
    HttpAccountClient client(svc->base_url());
    auto registered = client.register_account(alice());  // ends 10 s after the start
    ASSERT_TRUE(registered.ok()) << registered.error().text();
    signed_up = *registered;
    svc->advance_ms(5'000);
    auto first = client.login("alice", key('a'));  // ends 15 s after the start
    auto second = client.login("alice", key('a'));
    ASSERT_TRUE(first.ok() && second.ok());
    kept = first->session_token;
    signed_out = second->session_token;
    ASSERT_TRUE(client.logout(signed_out).ok());
  }
  svc.reset();
  // No token is in the file or its log: whoever reads them cannot sign in as the user.
  for (const char* file : {"service.sqlite", "service.sqlite-wal"}) {
    std::ifstream in(dir / file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& token : {signed_up, kept, signed_out}) {
      EXPECT_EQ(bytes.find(token), std::string::npos) << file << " holds a token";
    }
  }

  svc.emplace(options);
  HttpAccountClient client(svc->base_url());
  const auto refused = [&](const std::string& token) {
    auto answer = client.roster_get(token);
    return !answer.ok() && answer.error().is_unauthorized();
  };
  EXPECT_TRUE(client.roster_get(signed_up).ok());
  auto online = client.presence(kept, {"1111222233334444"});
  ASSERT_TRUE(online.ok()) << online.error().text();
  EXPECT_TRUE(online->empty());
  EXPECT_TRUE(refused(signed_out));
  svc->advance_ms(10'000);
  EXPECT_TRUE(refused(signed_up));
  EXPECT_TRUE(client.roster_get(kept).ok());
  svc->accounts().sweep();
  svc.reset();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(options.data_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> left;
  sqlite3_exec(
      db, "SELECT username FROM sessions",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &left, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(left, std::vector<std::string>{"alice"});  // the one neither signed out nor expired
}

}  // namespace
}  // namespace dev_server

namespace dev_server {
namespace {

// Over TLS with the test certificate: trusted through the CA file, refused without it.
TEST(AccountApi, HttpsWithTheTestCa) {
  const std::string fixtures = ORVELLO_DEV_SERVER_FIXTURES;
  ServerOptions server_options;
  server_options.cert_file = fixtures + "/test_cert.pem";
  server_options.key_file = fixtures + "/test_key.pem";
  RunningAccounts svc({}, server_options);
  const std::string url = "https://127.0.0.1:" + std::to_string(svc.port());
  node::HttpAccountOptions trusted;
  trusted.ca_file = fixtures + "/test_cert.pem";
  EXPECT_TRUE(HttpAccountClient(url, trusted).register_account(alice()).ok());
  auto untrusted = HttpAccountClient(url).login_pre("alice");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind, node::AccountErrorKind::Network);
}

}  // namespace
}  // namespace dev_server
