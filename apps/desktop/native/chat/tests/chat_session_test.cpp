// Two application back ends with real engines (scripted screens and codec, the WebRTC transport on
// loopback) in a session through the development service: chat_send goes over the session's "chat"
// channel, each line lands once in the other side's history and reaches its page once, and the inbox
// never carries or repeats those lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "session_machines.hpp"
#include "jsonio/value.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Machine;
using testing::wait_until;

constexpr std::string_view kA = "aaaa000000000001";  // the controller
constexpr std::string_view kB = "bbbb000000000002";  // the host

// The lines of `peer` in the history of `m` that have this body.
std::vector<store::ChatLine> lines_with(Machine& m, std::string_view peer, std::string_view body) {
  std::vector<store::ChatLine> out;
  for (auto& l : m.chat->load_chat_history(peer)) {
    if (l.body == body) out.push_back(l);
  }
  return out;
}

std::size_t chats_with(const Machine& m, std::string_view body) {
  std::size_t n = 0;
  for (const auto& c : m.chats()) n += c["body"].get<std::string>() == body ? 1 : 0;
  return n;
}

TEST(ChatOverSession, LinesTravelTheSessionOnceEachWayAndNeverThroughTheInbox) {
  dev_server::testing::RunningAccounts svc;
  Machine a(kA, svc.base_url(), "tok-a");
  Machine b(kB, svc.base_url(), "tok-b");

  b.app.ok("host_start");
  a.app.ok("controller_start");
  ASSERT_TRUE(wait_until([&] { return b.status().host_state == "Online" && a.status().controller_state == "Online"; }));
  a.app.ok("connect", jsonio::compact_text(json{{"args", {{"code", kB}}}}));
  ASSERT_TRUE(wait_until([&] { return b.has_event("engine://consent"); }));
  b.app.ok("consent_accept");
  ASSERT_TRUE(wait_until([&] {
    return b.status().host_state == "Connected" && a.status().controller_state == "Connected" &&
           a.status().session_id.has_value();
  }));
  // Both ends offered a secret when the session came up; they settle on one confirmed pairing.
  ASSERT_TRUE(wait_until([&] {
    return a.chat->find_confirmed_pairing(kB) && b.chat->find_confirmed_pairing(kA) &&
           a.chat->pairing_secret(kB) == b.chat->pairing_secret(kA);
  }));

  // The controller's line, addressed in upper case with spaces, reaches the host once.
  a.send("  BBBB000000000002 ", "hello over the session");
  ASSERT_TRUE(wait_until([&] { return chats_with(b, "hello over the session") > 0; }));
  const json first = b.chats().back();
  EXPECT_EQ(first["peer"], kA);
  EXPECT_EQ(first["sender"], "user");
  const auto at_b = lines_with(b, kA, "hello over the session");
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].sender, "peer-user");
  EXPECT_EQ(at_b[0].id, first["id"].get<std::uint64_t>());
  EXPECT_EQ(at_b[0].ts_ms, first["ts_ms"].get<std::uint64_t>());
  ASSERT_EQ(lines_with(a, kB, "hello over the session").size(), 1u);
  EXPECT_EQ(lines_with(a, kB, "hello over the session")[0].sender, "user");

  // Two lines queued back to back arrive as two lines.
  a.send(kB, "one");
  a.send(kB, "two");
  ASSERT_TRUE(wait_until([&] { return chats_with(b, "one") > 0 && chats_with(b, "two") > 0; }));

  // The host answers the same way, once as its user and once as its assistant; the assistant's line
  // goes to the controller's assistant, since the two hold a confirmed pairing.
  b.send(kA, "reply from B");
  b.send(kA, "look at the screen", /*agent=*/true);
  ASSERT_TRUE(wait_until([&] { return chats_with(a, "reply from B") > 0 && chats_with(a, "look at the screen") > 0; }));
  ASSERT_EQ(lines_with(a, kB, "reply from B").size(), 1u);
  EXPECT_EQ(lines_with(a, kB, "reply from B")[0].sender, "peer-user");
  ASSERT_EQ(lines_with(a, kB, "look at the screen").size(), 1u);
  EXPECT_EQ(lines_with(a, kB, "look at the screen")[0].sender, "peer-agent");
  EXPECT_EQ(lines_with(b, kA, "look at the screen")[0].sender, "agent");
  EXPECT_EQ(a.app.assistant->relayed, std::vector<std::string>{std::string(kB) + " look at the screen"});

  // A line for a machine other than the session's peer is not sent over the session.
  EXPECT_EQ(a.app.error("chat_send", jsonio::compact_text(json{{"args", {{"code", "cccc000000000003"}, {"text", "elsewhere"}}}})),
            "no pairing with cccc000000000003 — connect once to establish chat");

  // Nothing of this went through the inbox: polls open nothing, now or again, and add no chat event
  // (the only event the inbox sends; the engines go on sending theirs, diagnostics every second).
  const std::size_t a_chats = a.chats().size();
  const std::size_t b_chats = b.chats().size();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(a.chat->poll_once(*a.app.app, svc.base_url(), "tok-a", kA), 0u);
    EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 0u);
  }
  EXPECT_EQ(a.chats().size(), a_chats);
  EXPECT_EQ(b.chats().size(), b_chats);

  // Each line was recorded and shown once on each side.
  for (const char* body : {"hello over the session", "one", "two"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(chats_with(b, body), 1u);
    EXPECT_EQ(lines_with(b, kA, body).size(), 1u);
    EXPECT_EQ(chats_with(a, body), 0u);
  }
  for (const char* body : {"reply from B", "look at the screen"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(chats_with(a, body), 1u);
    EXPECT_EQ(lines_with(a, kB, body).size(), 1u);
  }
  EXPECT_EQ(a.chat->load_chat_history(kB).size(), 5u);
  EXPECT_EQ(b.chat->load_chat_history(kA).size(), 5u);
}

}  // namespace
}  // namespace chat
