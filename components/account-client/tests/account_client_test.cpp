// The account client against a loopback server whose /api/account answers with scripted replies, so
// that every reply shape of the error table can be produced and the requests counted.
#include "account_client/account_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "dev_server/http_server.hpp"
#include "jsonio/value.hpp"

namespace node {
namespace {

using nlohmann::json;

// 64 lower-case hex characters is the shape the client demands of both a session token and an auth
// key. The two constants use different letters, so a mix-up of token and key shows in the
// comparisons.
const std::string kToken(64, 'a');
const std::string kKey64(64, 'b');

// Handler calls run on the server's side while the test thread scripts and inspects, hence the
// mutex. A scripted reply stays in force for each later request until answer() replaces it, and
// every request to the route is counted even if the client goes on to reject the reply.
class ScriptedService {
 public:
  ScriptedService() : server_(dev_server::ServerOptions{}) {
    // The handler captures this, so the object has to stay at its address while the server runs;
    // the mutex member already makes it immovable.
    server_.add_route("/api/account", [this](const dev_server::HttpRequest& request) {
      std::lock_guard lock(mutex_);
      ++requests_;
      last_ = request;
      return reply_;
    });
    // Needs no lock: the handler does not touch port_, which only the test thread reads.
    port_ = *server_.start();
  }
  // Members die in reverse order, so mutex_ and the replies would go before server_. Stopping
  // first keeps a late request from reaching members already destroyed.
  ~ScriptedService() { server_.stop(); }

  void answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(mutex_);
    reply_ = dev_server::HttpResponse{status, std::move(body), std::move(type)};
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Returns a copy, so the caller can examine it after the lock is released, even if another
  // request arrives.
  dev_server::HttpRequest last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  // The part before the port is 17 characters long, and the transport test cuts the port out at
  // that offset.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  dev_server::HttpServer server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  dev_server::HttpResponse reply_;  // guarded by mutex_
  dev_server::HttpRequest last_;    // guarded by mutex_
  int requests_ = 0;                // guarded by mutex_
};

TEST(AccountClient, TrailingSlashesLeaveTheBaseUrl) {
  EXPECT_EQ(HttpAccountClient("https://svc.example//").endpoint(), "https://svc.example/api/account");
  EXPECT_EQ(HttpAccountClient("https://svc.example/").endpoint(), "https://svc.example/api/account");
  EXPECT_EQ(HttpAccountClient("https://svc.example").endpoint(), "https://svc.example/api/account");
}

// Each reply the service (or something in its place) may give, and the error the caller sees.
TEST(AccountClient, RepliesBecomeErrorsByTheTable) {
  ScriptedService service;
  // The extra slashes make each request in this test depend on the trimming as well: with them
  // left in, the path would not be the scripted route and the request count would fall short.
  HttpAccountClient client(service.base_url() + "//");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
  };
  // A reply whose extra member nests past the bound is refused before it is parsed.
  const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
  // The outer object is level 1 and the first bracket level 2, so the bracket 127 places after the
  // first one opens level 129. That is the first past the bound of 128 and gives the offset
  // expected below.
  const std::string deep_ok =
      R"({"ok":true,"protocol_version":1,"action":"roster_get","ciphertext_hex":"","nonce_hex":"","version":0,"extra":)" +
      deep + "}";
  const std::string deep_error = R"({"ok":false,"error":"roster_conflict","extra":)" + deep + "}";
  // An ok flag of false makes a service error even at status 200, and an error body without a
  // usable code falls back to "internal". A protocol version of -1 or "1" counts as missing, while
  // 2 is reported as unsupported. The wrong-kind case also proves that the token and key fields of
  // a reply are redacted in the error text.
  const Case cases[] = {
      {"ok reply nested past the bound", 200, deep_ok,
       "unexpected response: body: json: nested deeper than 128 levels at offset " +
           std::to_string(deep_ok.find('[') + 127)},
      {"error reply nested past the bound", 409, deep_error, "service error 409 internal"},
      {"401 unauthorized", 401, R"({"ok":false,"error":"unauthorized"})", "service error 401 unauthorized"},
      {"409 with detail", 409, R"({"ok":false,"error":"roster_conflict","detail":"base 3 is not 4","current_version":4})",
       "service error 409 roster_conflict: base 3 is not 4"},
      {"500 html", 500, "<html>oops</html>", "service error 500 internal"},
      {"error not a string", 400, R"({"error":7})", "service error 400 internal"},
      {"ok false at 200", 200, R"({"ok":false,"error":"rate_limited","retry_after_s":30})", "service error 200 rate_limited"},
      {"no ok flag", 200, R"({"protocol_version":1,"action":"roster_get","ciphertext_hex":"","nonce_hex":"","version":0})",
       "unexpected response: response missing ok flag"},
      {"version 2", 200, R"({"ok":true,"protocol_version":2,"action":"roster_get"})",
       "unexpected response: unsupported account protocol_version 2 (this build speaks 1)"},
      {"version negative", 200, R"({"ok":true,"protocol_version":-1,"action":"roster_get"})",
       "unexpected response: ok-body missing protocol_version"},
      {"version string", 200, R"({"ok":true,"protocol_version":"1","action":"roster_get"})",
       "unexpected response: ok-body missing protocol_version"},
      {"wrong kind", 200, R"({"ok":true,"protocol_version":1,"action":"login","session_token":"secret-token","expires_ms":5,"wrapped_dek_hex":"ab","dek_nonce_hex":"cd"})",
       "unexpected response: expected roster_get, got Login { session_token: \"<redacted>\", expires_ms: 5, "
       "wrapped_dek_hex: \"<redacted>\", dek_nonce_hex: \"<redacted>\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.status, c.body);
    auto reply = client.roster_get(kToken);
    // ASSERT ends the test here, because the next line may read error() only from a failed result.
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), c.text);
  }
  // One request for each case shows that the client does not retry, not even after a 500.
  EXPECT_EQ(service.requests(), static_cast<int>(std::size(cases)));
  const dev_server::HttpRequest last = service.last();
  EXPECT_EQ(last.path, "/api/account");
  // The token travels in the header alone; the body comparison below would fail if it held a
  // further member.
  EXPECT_EQ(last.authorization, "Bearer " + kToken);
  EXPECT_EQ((*jsonio::parse_value(last.body)), (json{{"action", "roster_get"}, {"protocol_version", 1}}));

  // The scripted body carries both optional numbers, which must come through as fields of the
  // error because its text does not show them.
  service.answer(409, R"({"ok":false,"error":"roster_conflict","current_version":4,"retry_after_s":2})");
  auto conflict = client.roster_put(kToken, "abcd", std::string(24, '0'), 3);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().current_version, 4u);
  EXPECT_EQ(conflict.error().retry_after_s, 2u);
  EXPECT_FALSE(conflict.error().is_unauthorized());
  // Either sign is enough: status 401 with an unreadable body, or the code "unauthorized" under
  // another status.
  EXPECT_TRUE(account_error_from_body(401, "not json").is_unauthorized());
  EXPECT_TRUE(account_error_from_body(403, R"({"error":"unauthorized"})").is_unauthorized());
}

TEST(AccountClient, SuccessfulRepliesAndTokenShape) {
  ScriptedService service;
  HttpAccountClient client(service.base_url());
  service.answer(200, R"({"ok":true,"protocol_version":1,"action":"login","session_token":")" + kToken +
                          R"(","expires_ms":99,"wrapped_dek_hex":"ab","dek_nonce_hex":"cd"})");
  auto login = client.login("alice", kKey64);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ(login->expires_ms, 99u);
  EXPECT_EQ((*jsonio::parse_value(service.last().body)),
            (json{{"action", "login"}, {"auth_key", kKey64}, {"protocol_version", 1}, {"username", "alice"}}));
  // Login has no token yet, so no authorization may be sent.
  EXPECT_EQ(service.last().authorization, "");

  // The reply is well formed, but "ABC" is not 64 lower-case hex characters, so the client refuses
  // it after receiving it.
  service.answer(200, R"({"ok":true,"protocol_version":1,"action":"login","session_token":"ABC","expires_ms":1,"wrapped_dek_hex":"","dek_nonce_hex":""})");
  auto bad_token = client.login("alice", kKey64);
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().text(), "invalid request: session token shape");

  service.answer(200, R"({"ok":true,"protocol_version":1,"action":"presence","online":["c1"]})");
  auto online = client.presence(kToken, {"c1", "c2"});
  ASSERT_TRUE(online.ok());
  EXPECT_EQ(*online, std::vector<std::string>{"c1"});

  service.answer(200, R"({"ok":true,"protocol_version":1,"action":"roster_put","version":8})");
  // An empty ciphertext is allowed for a roster, unlike the wrapped key in a registration. The
  // result is the version from the reply, not one computed from the base of 7.
  EXPECT_EQ(*client.roster_put(kToken, "", std::string(24, 'f'), 7), 8u);
}

TEST(AccountClient, RefusedShapesSendNothing) {
  ScriptedService service;
  HttpAccountClient client(service.base_url());
  const std::string salt(32, '0');
  const std::string nonce(24, '0');
  // A set that passes every check, so each register case fails only through the one field it
  // spoils. The 96 characters stand for 48 bytes, a 32-byte key with its 16-byte tag.
  const RegisterParams good{"alice", kKey64, salt, salt, std::string(96, 'e'), nonce};
  // Changes a copy, which keeps the cases independent of each other.
  auto with = [&](auto change) {
    RegisterParams p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    std::function<AccountResult<void>()> call;
    std::string text;
  };
  // The calls return results of different types; keeping only the error lets them share one table.
  const auto drop = [](auto result) -> AccountResult<void> {
    if (!result.ok()) return std::move(result).error();
    return {};
  };
  const std::vector<std::string> fifty_one(51, "c");
  // The overlong roster has 131074 characters rather than 131073 so that its length stays even and
  // only the size limit can refuse it. Dropping one character from the 96 of the wrapped key
  // leaves 95, an odd count.
  const Case cases[] = {
      {"login upper-case name", [&] { return drop(client.login("Alice", kKey64)); },
       "invalid request: username 'Alice' fails the wire rules"},
      {"login_pre short name", [&] { return drop(client.login_pre("al")); },
       "invalid request: username 'al' fails the wire rules"},
      {"login key shape", [&] { return drop(client.login("alice", std::string(64, 'B'))); }, "invalid request: auth_key shape"},
      {"register salt", [&] { return drop(client.register_account(with([](RegisterParams& p) { p.auth_salt_hex.pop_back(); }))); },
       "invalid request: register key material has wrong shape"},
      {"register empty dek", [&] { return drop(client.register_account(with([](RegisterParams& p) { p.wrapped_dek_hex.clear(); }))); },
       "invalid request: register key material has wrong shape"},
      {"register odd dek", [&] { return drop(client.register_account(with([](RegisterParams& p) { p.wrapped_dek_hex.pop_back(); }))); },
       "invalid request: register key material has wrong shape"},
      {"register name", [&] { return drop(client.register_account(with([](RegisterParams& p) { p.username = "-x-"; }))); },
       "invalid request: username '-x-' fails the wire rules"},
      {"roster odd", [&] { return drop(client.roster_put(kToken, "abc", nonce, 0)); },
       "invalid request: roster ciphertext has wrong shape or size"},
      {"roster upper", [&] { return drop(client.roster_put(kToken, "ABCD", nonce, 0)); },
       "invalid request: roster ciphertext has wrong shape or size"},
      {"roster too long", [&] { return drop(client.roster_put(kToken, std::string(131074, 'a'), nonce, 0)); },
       "invalid request: roster ciphertext has wrong shape or size"},
      {"roster nonce", [&] { return drop(client.roster_put(kToken, "ab", "00", 0)); }, "invalid request: roster nonce shape"},
      {"presence none", [&] { return drop(client.presence(kToken, {})); }, "invalid request: presence needs 1..=50 codes"},
      {"presence 51", [&] { return drop(client.presence(kToken, fifty_one)); }, "invalid request: presence needs 1..=50 codes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.text);
  }
  // Must be checked before the accepted upload below, which is the first request to reach the
  // server.
  EXPECT_EQ(service.requests(), 0);
  // The largest list the service takes still goes out.
  service.answer(200, R"({"ok":true,"protocol_version":1,"action":"roster_put","version":1})");
  // 131072 hex characters are 65536 bytes, the limit itself, so this pins the boundary from the
  // accepted side.
  EXPECT_TRUE(client.roster_put(kToken, std::string(131072, 'a'), nonce, 0).ok());
  EXPECT_EQ(service.requests(), 1);
}

TEST(AccountClient, TransportFailuresAreNetworkErrors) {
  std::uint16_t closed_port = 0;
  {
    // The port is known to be free of this server only after the block ends, when the destructor
    // has stopped it; the client is therefore built outside.
    ScriptedService service;  // bind a port, then let it go
    closed_port = static_cast<std::uint16_t>(std::stoi(service.base_url().substr(17)));
  }
  HttpAccountClient client("http://127.0.0.1:" + std::to_string(closed_port));
  auto reply = client.login_pre("alice");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, AccountErrorKind::Network);
  // Only the prefix is compared, since the rest describes the particular transport failure.
  EXPECT_TRUE(reply.error().text().starts_with("network error: ")) << reply.error().text();
}

}  // namespace
}  // namespace node
