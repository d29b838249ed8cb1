// The development service's /api/account and /api/chat, driven by the application's account client
// and by plain HTTP requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "base/log.hpp"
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

// file_column(): the first column of what `sql` selects in the data file `path` (read-only); none when
// the file cannot be opened.
std::vector<std::string> file_column(const std::string& path, const char* sql) {
  std::vector<std::string> column;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, sql,
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &column, nullptr);
  }
  sqlite3_close(db);
  return column;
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

// An account request as it comes from a client address (every local client comes from a loopback
// one): its status and its body.
std::pair<int, json> account_call(RunningAccounts& svc, const std::string& address, const json& body,
                                  const std::string& token = "") {
  HttpRequest request;
  request.method = "POST";
  request.path = std::string(kAccountPath);
  request.peer_address = address;
  if (!token.empty()) request.authorization = "Bearer " + token;
  request.body = jsonio::compact_text(body);
  const HttpResponse answer = svc.accounts().handle_account(request);
  return {answer.status, jsonio::parse_value(answer.body).value_or(json())};
}

json register_body(const std::string& name) {
  return json{{"protocol_version", 1}, {"action", "register"}, {"username", name}, {"auth_key", key('a')},
              {"auth_salt_hex", kSalt1}, {"wrap_salt_hex", kSalt2}, {"wrapped_dek_hex", kDek}, {"dek_nonce_hex", kNonce}};
}

json login_body(const std::string& name, char auth_key) {
  return json{{"protocol_version", 1}, {"action", "login"}, {"username", name}, {"auth_key", key(auth_key)}};
}

// Wrong keys for a name hold back the address they came from: past five within the window its next
// sign-ins are answered 429 rate_limited without their key being looked at (had the right key still
// signed in, a guesser would go on at any rate, told right from wrong by the answer), while the right
// key from an address that has not failed signs in. Keys failed from many addresses hold back every
// address the name did not sign in from lately. Clients on one address cannot be told apart.
TEST(AccountApi, WrongKeysHoldBackTheirAddressAndTheOwnerElsewhereSignsIn) {
  RunningAccounts svc;
  HttpAccountClient client(svc.base_url());
  ASSERT_TRUE(client.register_account(alice()).ok());
  auto call = [&](const std::string& address, char auth_key) {
    return account_call(svc, address, login_body("alice", auth_key));
  };
  ASSERT_EQ(call("127.0.0.3", 'a').first, 200);  // the owner's machine signs in
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call("127.0.0.1", 'b').first, 401);
  struct Case {
    const char* address;
    char auth_key;
    int status;
  };
  const Case guessed_from_one[] = {
      {"127.0.0.1", 'c', 429}, {"127.0.0.1", 'a', 429},  // the right key is not looked at either
      {"127.0.0.2", 'a', 200}, {"::1", 'a', 200},        // addresses that have not failed
      {"127.0.0.2", 'b', 401},                            // counted for its own address
  };
  for (const Case& c : guessed_from_one) {
    SCOPED_TRACE(std::string(c.address) + " " + c.auth_key);
    EXPECT_EQ(call(c.address, c.auth_key).first, c.status);
  }
  const auto [status, body] = call("127.0.0.1", 'a');
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body.value("error", ""), "rate_limited");
  EXPECT_EQ(body.value("retry_after_s", 0u), 60u);

  // Guesses spread over many addresses, four each: past twenty for the name in the window, an address
  // it did not sign in from is held back, and those it did are still heard.
  for (int i = 0; i < 14; ++i) ASSERT_EQ(call("127.0.1." + std::to_string(i / 4 + 1), 'b').first, 401) << i;
  const Case guessed_from_many[] = {
      {"127.0.9.9", 'a', 429}, {"127.0.1.9", 'b', 429},  // new addresses
      {"127.0.0.3", 'a', 200}, {"127.0.0.2", 'a', 200},  // where the name signed in
      {"127.0.0.2", 'b', 401},
  };
  for (const Case& c : guessed_from_many) {
    SCOPED_TRACE(std::string(c.address) + " " + c.auth_key);
    EXPECT_EQ(call(c.address, c.auth_key).first, c.status);
  }
  svc.advance_ms(60'000);
  EXPECT_EQ(call("127.0.0.1", 'a').first, 200);
  EXPECT_EQ(call("127.0.9.9", 'a').first, 200);
}

// A flood of wrong keys for made-up names (unknown names count as wrong keys, so that their answers
// look alike) made two records per name for the window, and took the service to 3.8 GB and past its
// address-space cap, where it died. The names without an account are counted only among the latest
// ones to fail; the flood cycles those and never the count of a name with an account, so a guesser
// cannot clear the count of the name it guesses at with it, and the owner still signs in.
TEST(AccountApi, AFloodOfMadeUpNamesLeavesTheCountsBounded) {
  AccountServiceOptions options;
  options.failed_names = 256;
  RunningAccounts svc(options);
  ASSERT_EQ(account_call(svc, "127.0.0.3", register_body("alice")).first, 200);  // alice's own machine
  const auto login = [&](const std::string& address, const std::string& name, char auth_key) {
    return account_call(svc, address, login_body(name, auth_key)).first;
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("127.0.0.9", "alice", 'b'), 401);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(login("127.0.1." + std::to_string(i / 4 + 1), "alice", 'b'), 401);
  for (int i = 0; i < 20'000; ++i) {
    ASSERT_EQ(login("127.0.2." + std::to_string(i % 64 + 1), "ghost-" + std::to_string(i), 'b'), 401) << i;
  }
  EXPECT_LE(svc.accounts().failure_records(), options.failed_names + 1);
  // A made-up name counts as a name with an account does, at any rate that is no flood.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("127.0.0.7", "ghost-last", 'b'), 401);
  struct Case {
    const char* address;
    const char* name;
    char auth_key;
    int status;
  };
  const Case after_the_flood[] = {
      {"127.0.0.9", "alice", 'a', 429},       // the guesser's address is still held back, the right key unread
      {"127.0.9.9", "alice", 'a', 429},       // and so is every address alice did not sign in from
      {"127.0.0.7", "ghost-last", 'a', 429},
      {"127.0.0.3", "alice", 'a', 200},       // the owner's machine signs in
  };
  for (const Case& c : after_the_flood) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.address);
    EXPECT_EQ(login(c.address, c.name, c.auth_key), c.status);
  }
  svc.advance_ms(60'000);
  svc.accounts().sweep();
  EXPECT_EQ(svc.accounts().failure_records(), 1u);  // alice's sign-in addresses
  EXPECT_EQ(login("127.0.0.9", "alice", 'a'), 200);
}

// The addresses a name signed in from are kept in the data file: after a restart, 20 wrong keys from
// other addresses held the owner back (429) on the address it always signs in from, and a guesser from
// four addresses locked every name out after each restart. The latest 16 addresses are heard, in
// memory and after a restart; the one before them is not.
TEST(AccountStore, TheAddressesANameSignedInFromOutliveARestart) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in memory");
    testsupport::TempDir dir;
    AccountServiceOptions options;
    if (restart) options.data_file = (dir / "service.sqlite").string();
    std::optional<RunningAccounts> svc(std::in_place, options);
    const auto login = [&](const std::string& address, char auth_key) {
      return account_call(*svc, address, login_body("alice", auth_key)).first;
    };
    const auto from = [](int i) { return "127.0.5." + std::to_string(i); };
    ASSERT_EQ(account_call(*svc, from(1), register_body("alice")).first, 200);
    for (int i = 2; i <= 17; ++i) ASSERT_EQ(login(from(i), 'a'), 200) << i;  // 17 in all, 127.0.5.1 the oldest
    if (restart) {
      svc.reset();
      // The file keeps the latest 16 as well: it does not grow with every address a name signs in from.
      const std::vector<std::string> kept =
          file_column(options.data_file, "SELECT address FROM addresses WHERE name = 'alice'");
      EXPECT_EQ(kept.size(), 16u);
      EXPECT_EQ(std::count(kept.begin(), kept.end(), from(1)), 0);
      svc.emplace(options);
    }
    for (int i = 0; i < 20; ++i) ASSERT_EQ(login("127.0.0." + std::to_string(i / 4 + 2), 'b'), 401);
    EXPECT_EQ(login("127.0.9.9", 'a'), 429);
    EXPECT_EQ(login(from(1), 'a'), 429) << "an address 16 others came after is still heard";
    for (int i = 2; i <= 17; ++i) EXPECT_EQ(login(from(i), 'a'), 200) << "the owner on " << from(i);
  }
}

// One local client closed registration for everyone: 128 loopback addresses x 32 registrations filled
// the 4 096 accounts for good (with a data file also after a restart), and from 127.0.0.1 alone 32
// registrations gave every local newcomer 429 for an hour. A registration past the bound now takes the
// place of the unused account made longest ago, in memory and after a restart, so a newcomer registers
// at once; no used account (signed in since it was made, or holding a list) goes, and only where every
// account is used does a registration get 503.
TEST(AccountStore, ARegistrationFloodLeavesRoomForANewcomer) {
  struct Case {
    const char* name;
    int addresses;  // the flood's, 127.0.0.1 among them
    bool restart;
  };
  const Case cases[] = {
      {"from 127.0.0.1, in memory", 1, false},
      {"from 128 addresses, in memory", 128, false},
      {"from 127.0.0.1, after a restart", 1, true},
      {"from 128 addresses, after a restart", 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    AccountServiceOptions options;
    options.max_accounts = 64;
    if (c.restart) options.data_file = (dir / "service.sqlite").string();
    std::optional<RunningAccounts> svc(std::in_place, options);
    const auto register_from = [&](const std::string& address, const std::string& name) {
      return account_call(*svc, address, register_body(name));
    };
    const auto signs_in = [&](const std::string& name) {
      return account_call(*svc, "127.0.0.1", login_body(name, 'a')).first == 200;
    };
    // Used before the flood: one signed in to since it was made, one holding a list; a third not used.
    ASSERT_EQ(register_from("127.0.0.1", "signed-in").first, 200);
    ASSERT_TRUE(signs_in("signed-in"));
    const std::string keeper = register_from("127.0.0.1", "keeper").second.value("session_token", "");
    const json put{{"protocol_version", 1}, {"action", "roster_put"}, {"ciphertext_hex", "aabb"}, {"nonce_hex", kNonce}, {"base_version", 0}};
    ASSERT_EQ(account_call(*svc, "127.0.0.1", put, keeper).first, 200);
    ASSERT_EQ(register_from("127.0.0.1", "left").first, 200);
    for (int i = 0; i < 4 * 64; ++i) {
      const std::string address = "127.0." + std::to_string(i % c.addresses / 250) + "." + std::to_string(i % c.addresses % 250 + 1);
      ASSERT_EQ(register_from(address, "flood-" + std::to_string(i)).first, 200) << i;
    }
    if (c.restart) svc.emplace(options);
    const auto [status, body] = register_from("127.0.0.1", "newcomer");
    EXPECT_EQ(status, 200) << body;
    EXPECT_TRUE(signs_in("newcomer"));
    EXPECT_TRUE(signs_in("signed-in"));
    const json get{{"protocol_version", 1}, {"action", "roster_get"}};
    EXPECT_EQ(account_call(*svc, "127.0.0.1", get, keeper).second.value("ciphertext_hex", ""), "aabb");
    EXPECT_FALSE(signs_in("left")) << "an account made before the flood and never used kept its place";
    // Every account used: none gives way, a registration is refused, and each still signs in.
    std::vector<std::string> held;
    for (int i = 0; i < 4 * 64; ++i) {
      if (signs_in("flood-" + std::to_string(i))) held.push_back("flood-" + std::to_string(i));
    }
    EXPECT_EQ(held.size(), 64u - 3u);
    const auto refused = register_from("127.0.0.1", "too-many");
    EXPECT_EQ(refused.first, 503);
    EXPECT_EQ(refused.second.value("error", ""), "storage_full");
    if (c.restart) svc.emplace(options);
    for (const std::string& name : held) EXPECT_TRUE(signs_in(name)) << name;
    EXPECT_TRUE(signs_in("newcomer") && signs_in("signed-in"));
  }
}

// What the accounts hold is bounded, each with a refusal that names it: 11 000 registrations with
// 128 KB rosters took the service to its address-space cap, and a user's sessions had no bound. The
// sessions of a user (a new sign-in ends the oldest) and the part of the rosters past their free part
// are bounded.
TEST(AccountApi, SessionsAndRostersAreBounded) {
  AccountServiceOptions options;
  options.sessions_per_user = 2;
  options.roster_free_bytes = 64;
  options.roster_pool_bytes = 200;
  RunningAccounts svc(options);
  struct Registration {
    const char* name;
    const char* address;
    int status;
    const char* error;
  };
  const Registration registrations[] = {
      {"user1", "127.0.0.1", 200, ""},
      {"user2", "127.0.0.2", 200, ""},
      {"user1", "127.0.0.4", 409, "username_taken"},
  };
  std::map<std::string, std::string> tokens;
  for (const Registration& r : registrations) {
    SCOPED_TRACE(std::string(r.name) + " from " + r.address);
    const auto [status, body] = account_call(svc, r.address, register_body(r.name));
    EXPECT_EQ(status, r.status) << body;
    if (status == 200) tokens[r.name] = body.value("session_token", "");
    if (*r.error) {
      EXPECT_EQ(body.value("error", ""), r.error);
    }
  }
  // A third sign-in of user1 ends its first session, the one of its registration.
  std::vector<std::string> signed_in;
  for (int i = 0; i < 2; ++i) signed_in.push_back(account_call(svc, "127.0.0.1", login_body("user1", 'a')).second.value("session_token", ""));
  const json roster_get{{"protocol_version", 1}, {"action", "roster_get"}};
  EXPECT_EQ(account_call(svc, "127.0.0.1", roster_get, tokens["user1"]).first, 401);
  for (const std::string& token : signed_in) EXPECT_EQ(account_call(svc, "127.0.0.1", roster_get, token).first, 200);
  // Rosters: each part past the free 64 characters counts against the pool of 200.
  const auto put = [&](const std::string& user, std::size_t hex, std::uint64_t base) {
    const json body{{"protocol_version", 1}, {"action", "roster_put"}, {"ciphertext_hex", std::string(hex, 'a')},
                    {"nonce_hex", kNonce}, {"base_version", base}};
    return account_call(svc, "127.0.0.1", body, user == "user1" ? signed_in[0] : tokens[user]);
  };
  EXPECT_EQ(put("user1", 64 + 150, 0).first, 200);
  const auto full = put("user2", 64 + 100, 0);
  EXPECT_EQ(full.first, 503);
  EXPECT_EQ(full.second.value("error", ""), "storage_full");
  EXPECT_EQ(put("user2", 64, 0).first, 200);  // within its free part
  EXPECT_EQ(put("user1", 10, 1).first, 200);  // gives its part of the pool back
  EXPECT_EQ(put("user2", 64 + 100, 1).first, 200);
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

// One sender holds a bounded share of all inboxes together: a device posting 128 KB lines to made-up
// recipients is refused once its share is spent (the lines would stay a day and survive a restart),
// and another client's small line is taken.
TEST(ChatInbox, OneSenderHoldsABoundedShare) {
  RunningAccounts svc;
  testing::RawSocket binding(svc.port(), 0, "127.0.0.2");
  ASSERT_EQ(binding.request("POST", "/api/signal?device_id=made-up", "tok-made-up", "{}").first, 200);
  int taken = 0;
  std::pair<int, std::string> refused;
  for (; taken < 200; ++taken) {
    testing::RawSocket client(svc.port(), 0, "127.0.0.2");
    const json line{{"to", "made-up-to-" + std::to_string(taken)}, {"envelope", envelope("made-up", taken, std::string(128u << 10, 'a'))}};
    refused = client.request("POST", "/api/chat", "tok-made-up", jsonio::compact_text(line));
    if (refused.first != 200) break;
  }
  EXPECT_EQ(refused.first, 429);
  EXPECT_EQ(jsonio::parse_value(refused.second).value_or(json::object()).value("error", ""), "sender_share_full");
  EXPECT_GE(taken, 100);
  EXPECT_LE(taken, 128);  // 16 MiB of lines of 128 KB
  ASSERT_TRUE(svc.bind_device("aaaa", "tok-a"));
  ASSERT_TRUE(svc.bind_device("vvvv", "tok-v"));
  EXPECT_EQ(chat(svc, "tok-a", json{{"to", "vvvv"}, {"envelope", envelope("aaaa", 1)}}).status, 200);
  EXPECT_EQ(chat(svc, "tok-v", std::nullopt).body.value("envelopes", json()), json::array({envelope("aaaa", 1)}));
}

// A flood of made-up devices, from the victim's own address or from many, filled a share or the whole
// chat store for a day (a legitimate 40-byte line got 429 address_share_full, or 503 storage_full), and
// with a data file the filled store outlived a restart. The devices whose tokens came into being lately
// from one address now hold one sender's share together, the sender holding the most in a full scope
// gives way with its oldest line, also after a restart, and a fresh device's line goes through; the
// victim's line from before the flood, which holds less than any flooding sender, stays.
TEST(ChatInbox, AFloodOfDevicesLeavesAFreshDevicesLineThrough) {
  struct Case {
    const char* name;
    int addresses;     // the flood's, 127.0.0.1 first: the victim's own
    bool established;  // the flood's tokens were made before the new-identity window
    bool restart;      // the service restarts on its data file after the flood
  };
  const Case cases[] = {
      {"fresh devices from the victim's own address", 1, false, false},
      {"fresh devices from eight addresses", 8, false, false},
      {"devices made long before, from eight addresses", 8, true, false},
      {"a flood from eight addresses, then a restart", 8, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    AccountServiceOptions options;
    options.inbox_sender_bytes = 256u << 10;
    options.inbox_address_bytes = 512u << 10;
    options.inbox_total_bytes = 1u << 20;
    if (c.restart) options.data_file = (dir / "service.sqlite").string();
    auto now = std::make_shared<std::atomic<base::Instant>>(base::monotonic_now());
    SignalServiceOptions signal_options;
    signal_options.log = false;
    signal_options.device_idle = std::chrono::hours(1);
    signal_options.now = [now] { return now->load(); };
    std::optional<RunningAccounts> svc(std::in_place, options, ServerOptions{}, signal_options);
    const auto address = [](int i) { return "127.0.0." + std::to_string(i + 1); };
    const auto device = [&](int a, int d) { return "flood-" + std::to_string(a) + "-" + std::to_string(d); };
    const auto bind_from = [&](const std::string& source, const std::string& id) {
      testing::RawSocket client(svc->port(), 0, source.c_str());
      return client.request("POST", "/api/signal?device_id=" + id, "tok-" + id, "{}").first;
    };
    const auto post_from = [&](const std::string& source, const std::string& from, const std::string& to,
                               std::uint64_t ts, std::size_t ct) {
      testing::RawSocket client(svc->port(), 0, source.c_str());
      const json line{{"to", to}, {"envelope", envelope(from, ts, std::string(ct, 'a'))}};
      return client.request("POST", "/api/chat", "tok-" + from, jsonio::compact_text(line)).first;
    };
    constexpr int kDevices = 4;  // per address, for the established flood
    if (c.established) {
      for (int a = 0; a < c.addresses; ++a) {
        for (int d = 0; d < kDevices; ++d) ASSERT_EQ(bind_from(address(a), device(a, d)), 200);
      }
      now->store(now->load() + signal_options.new_identity_window + std::chrono::seconds(1));
    }
    ASSERT_EQ(bind_from("127.0.0.1", "aaaa"), 200);
    ASSERT_EQ(post_from("127.0.0.1", "aaaa", "vvvv", 1, 40), 200);
    int fresh = 0;
    for (int a = 0; a < c.addresses; ++a) {
      int sent = 0;
      // Lines of 40 KB, then of 2 KB into what is left.
      for (int d = c.established ? 0 : fresh; sent < 50; ++sent) {
        const std::string from = device(a, c.established ? sent % kDevices : d);
        if (!c.established && sent == 0) ASSERT_EQ(bind_from(address(a), from), 200);
        const std::string to = "made-up-" + std::to_string(a) + "-" + std::to_string(sent);
        if (post_from(address(a), from, to, 100 + sent, sent < 30 ? 40'000 : 2'000) != 200 && !c.established) {
          // A flood that finds its share spent makes itself a new device.
          d = ++fresh;
          ASSERT_EQ(bind_from(address(a), device(a, d)), 200);
        }
      }
    }
    EXPECT_LE(svc->accounts().inbox_bytes(), options.inbox_total_bytes);
    if (c.restart) {
      svc.reset();
      svc.emplace(options, ServerOptions{}, signal_options);
    }
    ASSERT_EQ(bind_from("127.0.0.1", "wwww"), 200);
    EXPECT_EQ(post_from("127.0.0.1", "wwww", "vvvv", 2, 4'000), 200);  // more than the flood left anywhere
    ASSERT_EQ(bind_from("127.0.0.1", "vvvv"), 200);
    const ChatReply inbox = chat(*svc, "tok-vvvv", std::nullopt);
    EXPECT_EQ(inbox.body.value("envelopes", json()), json::array({envelope("aaaa", 1, std::string(40, 'a')),
                                                                  envelope("wwww", 2, std::string(4'000, 'a'))}));
  }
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

  // The one neither signed out nor expired.
  EXPECT_EQ(file_column(options.data_file, "SELECT username FROM sessions"), std::vector<std::string>{"alice"});
}

// Signaling's device bindings are kept in the data file: after a restart a machine's id is still
// bound to its token for as long as the device would have been remembered, and another token for it
// is refused; past that the id is free again. A restart left every id free, so that anyone who knew a
// machine's code could bind it first and receive what was sent to it. The file holds no token.
TEST(AccountStore, ADeviceIdStaysBoundToItsTokenAcrossARestart) {
  testsupport::TempDir dir;
  auto wall = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  AccountServiceOptions options;
  options.data_file = (dir / "service.sqlite").string();
  options.now_ms = [wall] { return wall->load(); };
  std::optional<RunningAccounts> svc(std::in_place, options);
  ASSERT_TRUE(svc->bind_device("host-1", "tok-real"));
  svc.reset();
  {
    std::ifstream in(dir / "service.sqlite", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream wal(dir / "service.sqlite-wal", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
    EXPECT_EQ((bytes + log).find("tok-real"), std::string::npos) << "the file holds the token";
  }
  struct Case {
    const char* name;
    std::uint64_t later_ms;  // the restart comes this long after the last request
    bool still_bound;
  };
  const Case cases[] = {
      {"at once", 0, true},
      {"nine minutes later", 9 * 60'000, true},
      {"past the device's idle time and the slack of its record", 12 * 60'000, false},
  };
  std::uint64_t last = wall->load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wall->store(last + c.later_ms);
    svc.emplace(options);
    EXPECT_EQ(svc->bind_device("host-1", "tok-other"), !c.still_bound);
    if (!c.still_bound) break;
    EXPECT_TRUE(svc->bind_device("host-1", "tok-real"));  // the machine itself, which renews its record
    last = wall->load();
    svc.reset();
  }
}

}  // namespace
}  // namespace dev_server

namespace dev_server {
namespace {

// A data file from before the accounts' use, their order and the addresses they signed in from were
// kept (made here by taking those out of a file of today) is brought up to date in place: what it held
// is there, its accounts count as used (none gives way to a registration), and a flood of made-up
// names does not clear the count of wrong keys for one of them, which has no known address yet.
TEST(AccountStore, AnOlderDataFileIsBroughtUpToDate) {
  testsupport::TempDir dir;
  AccountServiceOptions options;
  options.data_file = (dir / "service.sqlite").string();
  options.max_accounts = 4;
  options.failed_names = 64;
  std::string session;
  {
    RunningAccounts svc(options);
    session = account_call(svc, "127.0.0.1", register_body("alice")).second.value("session_token", "");
    ASSERT_FALSE(session.empty());
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(options.data_file.c_str(), &db), SQLITE_OK);
  for (const char* sql : {"ALTER TABLE users DROP COLUMN used", "ALTER TABLE users DROP COLUMN registered_ms",
                          "DROP TABLE addresses", "PRAGMA user_version = 0"}) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  sqlite3_close(db);
  for (int run = 0; run < 2; ++run) {  // brought up to date, then read as it is
    SCOPED_TRACE(run == 0 ? "the first run on the older file" : "the run after it");
    RunningAccounts svc(options);
    const json get{{"protocol_version", 1}, {"action", "roster_get"}};
    EXPECT_EQ(account_call(svc, "127.0.0.1", get, session).first, 200) << "the session was lost";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(account_call(svc, "127.0.0.1", register_body("new-" + std::to_string(run) + std::to_string(i))).first, 200);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(account_call(svc, "127.0.0.9", login_body("alice", 'b')).first, 401);
    for (int i = 0; i < 1000; ++i) account_call(svc, "127.0.0.8", login_body("ghost-" + std::to_string(i), 'b'));
    EXPECT_EQ(account_call(svc, "127.0.0.9", login_body("alice", 'a')).first, 429) << "the flood cleared alice's count";
    svc.advance_ms(60'000);
    EXPECT_EQ(account_call(svc, "127.0.0.1", login_body("alice", 'a')).first, 200);
  }
}

// ServiceProcess: the service's own program on a data file, in a process of its own, its output in
// a file of the test's.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& data_file, const std::filesystem::path& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const char* argv[] = {ORVELLO_DEV_SERVER_BIN, "--port", "0", "--data", data_file.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::string line = wait_for("listening on http://127.0.0.1:");
    if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ~ServiceProcess() { kill(SIGTERM); }

  std::uint16_t port() const { return port_; }
  // wait_for(): the first line of its output that holds `text`, waiting (generously) for it; "" when
  // none came.
  std::string wait_for(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // bind(): the status of a device's first signaling request with `token`.
  long bind(const std::string& device, const std::string& token) const {
    node::HttpPostRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/signal?device_id=" + device;
    request.headers.emplace_back("authorization", "Bearer " + token);
    request.body = "{}";
    request.fail_on_status = false;
    auto reply = node::http_post(request);
    return reply.ok() ? reply->status : -1;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A binding reached the data file only at a clean stop: a service killed after a machine bound its id
// came back with the id free, another token bound it, and the machine got 401 "device id is bound to
// another token". A new binding is kept within a second of being made (a timer hands it over); here
// the service is killed once it says so.
TEST(AccountStore, ABindingOutlivesAKilledService) {
  testsupport::TempDir dir;
  const std::string data = (dir / "service.sqlite").string();
  {
    // The timer for new bindings hands it over, not the sweep (which comes here only after an hour).
    base::DiagCapture log;
    SignalServiceOptions signal;
    signal.sweep_interval = std::chrono::hours(1);
    AccountServiceOptions options;
    options.data_file = (dir / "in-process.sqlite").string();
    RunningAccounts svc(options, {}, signal);
    ASSERT_TRUE(svc.bind_device("host-1", "tok-real"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains("device bindings kept: 1") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.contains("device bindings kept: 1")) << "a new binding waits for the sweep";
  }
  {
    ServiceProcess first(data, dir / "first.log");
    ASSERT_NE(first.port(), 0) << "the service did not start";
    ASSERT_EQ(first.bind("host-1", "tok-real"), 200);
    EXPECT_NE(first.wait_for("device bindings kept: 1"), "") << "the binding was not handed to the data file";
    first.kill(SIGKILL);
  }
  ServiceProcess second(data, dir / "second.log");
  ASSERT_NE(second.port(), 0) << "the service did not start again";
  EXPECT_EQ(second.bind("host-1", "tok-other"), 401);
  EXPECT_EQ(second.bind("host-1", "tok-real"), 200);
}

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
