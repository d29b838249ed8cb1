// The chat service inside whole application back ends (fake engine, in-memory keyring), and two of
// them chatting through the development service's inbox.
#include "chat/chat_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "engine_handle/engine_command.hpp"
#include "engine_handle/engine_event.hpp"
#include "jsonio/value.hpp"
#include "store/text_helpers.hpp"
#include "test_app.hpp"

namespace chat {
namespace {

using engine::EngineCommand;
using engine::EngineEvent;
using nlohmann::json;
using shell::testing::TestApp;
using store::CredentialKind;

constexpr std::string_view kA = "aaaa000000000001";
constexpr std::string_view kB = "bbbb000000000002";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One installation: its own folder, keyring and fake engine, with the real chat service.
class Machine {
 public:
  // poll_interval: the poller runs with this interval (without one, the tests turn its cycle themselves).
  explicit Machine(std::string_view device_id = kA, std::string base_url = "https://s.example", std::string token = "tok",
                   std::string ca_file = "", std::optional<base::Duration> poll_interval = std::nullopt,
                   std::size_t pages_per_poll = ChatServiceOptions{}.inbox_pages_per_poll)
      : app(options(device_id, base_url, token, std::move(ca_file), poll_interval, pages_per_poll, this)) {
    app.ok("engine_start");
  }

  std::vector<store::Pairing> pairings() { return chat->load_pairings(); }
  std::optional<std::string> secret(std::string_view code) {
    return app.keyring->peek(CredentialKind::PairingSecret, "pairing-" + std::string(code));
  }
  // event(): plays the engine and waits until the forwarder has handled it (its page event arrived).
  void event(EngineEvent e) {
    const std::size_t before = app.events->all().size();
    app.send_event(std::move(e));
    ASSERT_TRUE(app.events->wait_for(before + 1));
  }
  // quiet(): the same for an event that the page never hears of: a marker after it shows it handled.
  void quiet(EngineEvent e) {
    app.send_event(std::move(e));
    event(EngineEvent::Info{"handled"});
  }
  std::optional<EngineCommand> command() { return app.try_command(); }
  std::filesystem::path folder() const { return app.folder.path(); }

  ChatServiceImpl* chat = nullptr;
  TestApp app;

 private:
  static shell::testing::TestAppOptions options(std::string_view id, const std::string& url, const std::string& token,
                                                std::string ca_file, std::optional<base::Duration> poll_interval,
                                                std::size_t pages_per_poll, Machine* self) {
    shell::testing::TestAppOptions o;
    json settings = (*jsonio::parse_value(shell::testing::settings_with(url)));
    settings["device_id"] = id;
    settings["device_token"] = token;
    o.settings_json = jsonio::compact_text(settings);
    o.make_chat =
        [self, ca_file, poll_interval, pages_per_poll](
            std::shared_ptr<store::CredentialProvider> credentials,
            std::shared_ptr<app_core::EngineSlot> engine) -> std::unique_ptr<app_core::ChatService> {
      ChatServiceOptions chat_options;
      chat_options.ca_file = ca_file;
      chat_options.inbox_pages_per_poll = pages_per_poll;
      chat_options.folder = [self] { return self->app.folder.path(); };
      chat_options.start_poller = poll_interval.has_value();
      if (poll_interval) chat_options.poll_interval = *poll_interval;
      auto service = std::make_unique<ChatServiceImpl>(std::move(credentials), std::move(engine), chat_options);
      self->chat = service.get();
      return service;
    };
    return o;
  }
};

std::string offered_secret(std::optional<EngineCommand> command) {
  if (!command) return "";
  auto* pairing = std::get_if<EngineCommand::Pairing>(&command->value);
  return pairing ? pairing->text : "";
}

TEST(ChatEnvelope, SealsToTheFixedVectorAndOpensOnlyForItsRecipient) {
  const std::string secret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::array<std::uint8_t, 12> nonce{};
  for (std::uint8_t i = 0; i < 12; ++i) nonce[i] = i;
  auto sealed = seal_line(secret, "0123456789abcdef", "fedcba9876543210", 1700000000000, "hello", nonce);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->ct_hex, "2f67ba77aa81994d6634e497d562e601efa79e5d59");
  EXPECT_EQ(sealed->nonce_hex, "000102030405060708090a0b");
  EXPECT_EQ(*open_line(secret, *sealed, "fedcba9876543210"), "hello");

  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*open_line(upper, *sealed, "fedcba9876543210"), "hello");  // either case of the secret
  EXPECT_FALSE(seal_line(secret.substr(2), "a", "b", 1, "x").ok());

  struct Bad {
    const char* name;
    ChatEnvelope envelope;
    std::string own_id;
  };
  ChatEnvelope e = *sealed;
  const auto with = [&](auto change) {
    ChatEnvelope copy = e;
    change(copy);
    return copy;
  };
  const Bad bad[] = {
      {"other recipient", e, "fedcba9876543211"},
      {"version 2", with([](ChatEnvelope& x) { x.v = 2; }), "fedcba9876543210"},
      {"nonce 22", with([](ChatEnvelope& x) { x.nonce_hex.resize(22); }), "fedcba9876543210"},
      {"nonce 26", with([](ChatEnvelope& x) { x.nonce_hex += "00"; }), "fedcba9876543210"},
      {"non-ascii hex", with([](ChatEnvelope& x) { x.ct_hex.replace(0, 2, "\xc3\xa4"); }), "fedcba9876543210"},
      {"odd ct", with([](ChatEnvelope& x) { x.ct_hex.pop_back(); }), "fedcba9876543210"},
      {"other time", with([](ChatEnvelope& x) { x.ts_ms += 1; }), "fedcba9876543210"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(open_line(secret, b.envelope, b.own_id).ok());
  }
  auto not_utf8 = seal_line(secret, "a", "b", 1, "\xff\xfe");
  EXPECT_FALSE(open_line(secret, *not_utf8, "b").ok());
}

TEST(ChatEnvelope, ReaderTakesTheObjectAndTheArrayForm) {
  struct Case {
    std::string input;
    std::string outcome;
  } cases[] = {
      {R"([1,"f","n","c",2])", "ok"},
      {R"({"v":1,"from":"f","nonce_hex":"n","ct_hex":"c","ts_ms":2,"more":true})", "ok"},
      {R"([1,"f","n","c"])", "invalid length 4, expected struct ChatEnvelope with 5 elements"},
      {R"([1,"f","n","c",2,3])", "invalid length 6, expected fewer elements in array"},
      {R"({"v":1,"from":"f","nonce_hex":"n","ct_hex":"c"})", "missing field `ts_ms`"},
      {R"({"v":1.0,"from":"f","nonce_hex":"n","ct_hex":"c","ts_ms":2})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":-1,"from":"f","nonce_hex":"n","ct_hex":"c","ts_ms":2})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"from":"f","nonce_hex":"n","ct_hex":"c","ts_ms":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatEnvelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_chat_envelope(*jsonio::parse_value(c.input));
    EXPECT_EQ(r.ok() ? "ok" : r.error().message, c.outcome);
  }
  auto e = read_chat_envelope(*jsonio::parse_value(R"([1,"f","n","c",2])"));
  EXPECT_EQ(e->from, "f");
  EXPECT_EQ(e->ts_ms, 2u);
}

TEST(Pairings, OfferAcknowledgeAndTheSecretStaysInTheKeyring) {
  Machine m;
  m.event(EngineEvent::SessionEstablished{"s0", std::string("  ")});
  EXPECT_TRUE(m.pairings().empty());
  EXPECT_FALSE(m.command());

  m.event(EngineEvent::SessionEstablished{"s1", std::string(kB)});
  const std::string first = offered_secret(m.command());
  ASSERT_EQ(first.size(), 64u);
  ASSERT_EQ(m.pairings().size(), 1u);
  EXPECT_TRUE(m.pairings()[0].pending_ack);
  EXPECT_EQ(m.secret(kB), first);
  const std::string file = read_text(m.folder() / "pairings.json");
  EXPECT_EQ(file.find(first), std::string::npos);
  EXPECT_EQ(file, R"({"pairings":[{"code":"bbbb000000000002","created_ms":)" +
                      std::to_string(m.pairings()[0].created_ms) + R"(,"pending_ack":true}]})");
  EXPECT_FALSE(m.chat->find_confirmed_pairing(kB));

  // A second session before the acknowledgement: a fresh secret, the same record, offered again.
  const std::uint64_t created = m.pairings()[0].created_ms;
  m.event(EngineEvent::SessionEstablished{"s2", std::string(kB)});
  const std::string second = offered_secret(m.command());
  EXPECT_NE(second, first);
  EXPECT_EQ(m.secret(kB), second);
  ASSERT_EQ(m.pairings().size(), 1u);
  EXPECT_EQ(m.pairings()[0].created_ms, created);

  m.event(EngineEvent::PairingAckReceived{std::string(kB)});
  EXPECT_TRUE(m.chat->find_confirmed_pairing(kB));
  m.event(EngineEvent::SessionEstablished{"s3", std::string(kB)});
  EXPECT_FALSE(m.command());  // confirmed: never offered again
  EXPECT_EQ(m.chat->pairing_secret(kB), second);

  // Removing forgets the record and the secret; an unknown code changes nothing.
  m.app.ok("pairing_remove", R"({"code":"  BBBB000000000002 "})");
  EXPECT_TRUE(m.pairings().empty());
  EXPECT_FALSE(m.secret(kB));
  m.app.ok("pairing_remove", R"({"code":"nobody"})");
  EXPECT_EQ(read_text(m.folder() / "pairings.json"), R"({"pairings":[]})");
}

TEST(Pairings, OffersFromPeersAreCheckedAndCrossedOffersConverge) {
  Machine m;  // kA is the smaller id
  const std::string peer_secret = std::string(32, 'A') + std::string(32, 'f');
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    m.event(EngineEvent::PairingOfferReceived{std::string(kB), bad});
  }
  m.event(EngineEvent::PairingOfferReceived{"", peer_secret});  // an unknown peer
  m.event(EngineEvent::PairingAckReceived{""});
  EXPECT_TRUE(m.pairings().empty());

  m.event(EngineEvent::PairingOfferReceived{std::string(kB), peer_secret});
  EXPECT_TRUE(m.chat->find_confirmed_pairing(kB));
  EXPECT_EQ(m.secret(kB), peer_secret);  // kept as received, upper case included

  // Offers that cross: the smaller id (here) keeps its own secret until the peer acknowledges it...
  const std::string zz = "cccc000000000003";  // larger than kA
  m.event(EngineEvent::SessionEstablished{"s", zz});
  const std::string ours = offered_secret(m.command());
  m.event(EngineEvent::PairingOfferReceived{zz, std::string(64, '9')});
  EXPECT_EQ(m.secret(zz), ours);
  m.event(EngineEvent::PairingAckReceived{zz});
  EXPECT_TRUE(m.chat->find_confirmed_pairing(zz));
  EXPECT_EQ(m.secret(zz), ours);

  // The acknowledgement of our offer may come before the offer that crossed it.
  const std::string yy = "dddd000000000004";
  m.event(EngineEvent::SessionEstablished{"u", yy});
  const std::string ours_too = offered_secret(m.command());
  m.event(EngineEvent::PairingAckReceived{yy});
  m.event(EngineEvent::PairingOfferReceived{yy, std::string(64, '8')});
  EXPECT_EQ(m.secret(yy), ours_too);
  // At a later session the peer, having forgotten the pairing, offers again: its secret is taken.
  m.event(EngineEvent::SessionEstablished{"v", yy});
  EXPECT_FALSE(m.command());
  m.event(EngineEvent::PairingOfferReceived{yy, std::string(64, '6')});
  EXPECT_EQ(m.secret(yy), std::string(64, '6'));

  // ...while the larger id takes the peer's.
  const std::string small = "0000000000000000";
  m.event(EngineEvent::SessionEstablished{"t", small});
  ASSERT_FALSE(offered_secret(m.command()).empty());
  m.event(EngineEvent::PairingOfferReceived{small, std::string(64, '7')});
  EXPECT_EQ(m.secret(small), std::string(64, '7'));
  EXPECT_TRUE(m.chat->find_confirmed_pairing(small));
}

TEST(Pairings, ConsentIsAutomaticOnlyForPeersOnceLetInAsHost) {
  Machine m;
  const std::string peer(kB);
  m.event(EngineEvent::PairingOfferReceived{peer, std::string(64, 'a')});  // confirmed, made as controller
  m.event(EngineEvent::ConsentPrompt{peer, "s0", false});
  EXPECT_FALSE(m.command());  // the user is asked, and declines
  // A later session in which this machine is the controller lets nobody in.
  m.app.engine().records->shared.set_machine_state(engine::MachineRole::Host, "Online");
  m.event(EngineEvent::SessionEstablished{"c1", peer});
  EXPECT_FALSE(m.pairings()[0].host_consented);

  m.event(EngineEvent::ConsentPrompt{peer, "s1", false});
  EXPECT_FALSE(m.command());

  // The user accepts: the session comes up with this machine as host.
  m.app.engine().records->shared.set_machine_state(engine::MachineRole::Host, "Connected");
  m.event(EngineEvent::SessionEstablished{"s1", peer});
  EXPECT_TRUE(m.pairings()[0].host_consented);
  EXPECT_FALSE(m.command());

  m.event(EngineEvent::ConsentPrompt{" " + peer, "s2", false, true});
  const auto declined = m.command();  // not a connection code: declined, never accepted
  ASSERT_TRUE(declined);
  EXPECT_TRUE(std::holds_alternative<engine::EngineCommand::ConsentReject>(declined->value));
  // A controller that does not prove its pairing is asked for, whatever id it gives.
  m.event(EngineEvent::ConsentPrompt{peer, "s3", false, false});
  EXPECT_FALSE(m.command());
  m.event(EngineEvent::ConsentPrompt{peer, "s3", false, true});
  EXPECT_EQ(m.command(), EngineCommand{EngineCommand::ConsentAccept{true}});

  // A pending pairing never lets its peer in.
  const std::string other = "cccc000000000003";
  m.app.engine().records->shared.set_machine_state(engine::MachineRole::Host, "Idle");
  m.event(EngineEvent::SessionEstablished{"s4", other});
  ASSERT_FALSE(offered_secret(m.command()).empty());
  m.event(EngineEvent::ConsentPrompt{other, "s5", false, true});
  EXPECT_FALSE(m.command());
}

// A proof is the HMAC under the pairing secret over one session, and holds for that session alone.
TEST(PairingProof, CoversEveryFieldOfItsSession) {
  const std::string secret = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const engine::PairingBinding b{"s-1", std::string(kA), std::string(kB), "sha-256 0c:1", "sha-256 0a:1", {9, 8, 7, 6}};
  auto proof = pairing_proof(secret, b);
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(store::hex_encode(*proof), "9fcfaa6246516782bc23dbe0c645a7f62bb19cbf2ee293852e681e4638a9bbeb");
  std::string upper = secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*pairing_proof(upper, b), *proof);

  const auto with = [&](auto change) {
    engine::PairingBinding copy = b;
    change(copy);
    return copy;
  };
  const std::pair<const char*, engine::PairingBinding> others[] = {
      {"session", with([](auto& x) { x.session_id = "s-2"; })},
      {"controller", with([](auto& x) { x.controller_id = "cccc000000000003"; })},
      {"host", with([](auto& x) { x.host_id = "cccc000000000003"; })},
      {"controller certificate", with([](auto& x) { x.controller_fingerprint = "sha-256 0c:2"; })},
      {"host certificate", with([](auto& x) { x.host_fingerprint = "sha-256 0a:2"; })},
      {"nonce", with([](auto& x) { x.nonce[0] ^= 1; })},
      // Moving a character from one field to its neighbour is another binding too.
      {"field border", with([](auto& x) {
         x.session_id = "s-1a";
         x.controller_id = "aaa000000000001";
       })},
  };
  for (const auto& [name, other] : others) {
    SCOPED_TRACE(name);
    EXPECT_NE(*pairing_proof(secret, other), *proof);
  }
  EXPECT_NE(*pairing_proof(std::string(64, '1'), b), *proof);
  EXPECT_FALSE(pairing_proof(secret.substr(2), b).ok());
}

TEST(PairingProof, TheHostLetsInUnattendedOnlyWhileTheProofsHold) {
  Machine host(kB);
  const std::string a(kA);
  const std::string secret(64, '5');
  const auto verdict = [&](std::string session, bool proven) {
    return EngineCommand{EngineCommand::PairingVerdict{std::move(session), proven}};
  };
  const auto proof_for = [&](const engine::PairingBinding& b) {
    auto mac = pairing_proof(secret, b);
    return std::vector<std::uint8_t>(mac->begin(), mac->end());
  };
  host.event(EngineEvent::PairingOfferReceived{a, secret});
  // The user lets A in once as host; from then on its requests are accepted, pending their proof.
  host.event(EngineEvent::ConsentPrompt{a, "s0", false, true});
  EXPECT_FALSE(host.command());
  host.app.engine().records->shared.set_machine_state(engine::MachineRole::Host, "Connected");
  host.event(EngineEvent::SessionEstablished{"s0", a});
  host.event(EngineEvent::ConsentPrompt{a, "s1", false, true});
  EXPECT_EQ(host.command(), EngineCommand{EngineCommand::ConsentAccept{true}});

  const engine::PairingBinding s1{"s1", a, std::string(kB), "sha-256 0c:1", "sha-256 0a:1", {1, 2, 3}};
  host.quiet(EngineEvent::PairingProofReceived{s1, proof_for(s1)});
  EXPECT_EQ(host.command(), verdict("s1", true));
  EXPECT_TRUE(host.pairings()[0].host_consented);

  // The same proof, replayed in a later session (new nonce, new certificates), fails; and the peer
  // that failed waits for the user next time.
  const engine::PairingBinding s2{"s2", a, std::string(kB), "sha-256 0c:9", "sha-256 0a:9", {4, 5, 6}};
  host.quiet(EngineEvent::PairingProofReceived{s2, proof_for(s1)});
  EXPECT_EQ(host.command(), verdict("s2", false));
  EXPECT_FALSE(host.pairings()[0].host_consented);
  host.event(EngineEvent::ConsentPrompt{a, "s3", false, true});
  EXPECT_FALSE(host.command());
  // Even a right proof holds no more once the user has not let the peer in again.
  host.quiet(EngineEvent::PairingProofReceived{s2, proof_for(s2)});
  EXPECT_EQ(host.command(), verdict("s2", false));

  // Let in again by the user, the right proof holds; a session the engine ended without a proof
  // (empty) gets no verdict, and withdraws the peer's unattended access all the same.
  host.event(EngineEvent::SessionEstablished{"s3", a});
  ASSERT_TRUE(host.pairings()[0].host_consented);
  host.quiet(EngineEvent::PairingProofReceived{s2, proof_for(s2)});
  EXPECT_EQ(host.command(), verdict("s2", true));
  host.quiet(EngineEvent::PairingProofReceived{s2, {}});
  EXPECT_FALSE(host.command());
  EXPECT_FALSE(host.pairings()[0].host_consented);
  // The secret itself went nowhere: not into the file, not into any event.
  EXPECT_EQ(read_text(host.folder() / "pairings.json").find(secret), std::string::npos);
  for (const auto& e : host.app.events->all()) EXPECT_EQ(e.payload.find(secret), std::string::npos);
}

TEST(PairingProof, TheControllerAnswersAChallengeWithItsConfirmedPairingOnly) {
  Machine controller(kA);
  const std::string b(kB);
  const engine::PairingBinding binding{"s1", std::string(kA), b, "sha-256 0c:1", "sha-256 0a:1", {1}};
  controller.quiet(EngineEvent::PairingChallenged{binding});
  EXPECT_EQ(controller.command(), (EngineCommand{EngineCommand::PairingProof{"s1", {}}}));

  // A pending pairing (this side's own offer, not yet acknowledged) proves nothing either.
  controller.event(EngineEvent::SessionEstablished{"s0", b});
  const std::string offered = offered_secret(controller.command());
  ASSERT_FALSE(offered.empty());
  controller.quiet(EngineEvent::PairingChallenged{binding});
  EXPECT_EQ(controller.command(), (EngineCommand{EngineCommand::PairingProof{"s1", {}}}));

  controller.event(EngineEvent::PairingAckReceived{b});
  controller.quiet(EngineEvent::PairingChallenged{binding});
  auto mac = pairing_proof(offered, binding);
  EXPECT_EQ(controller.command(),
            (EngineCommand{EngineCommand::PairingProof{"s1", std::vector<std::uint8_t>(mac->begin(), mac->end())}}));
}

TEST(Pairings, OldFilesAndDefects) {
  Machine m;
  const std::string legacy(64, 'd');
  std::ofstream(m.folder() / "pairings.json")
      << R"({"pairings":[{"code":"1111000000000001","created_ms":5,"secret_hex":")" << legacy << R"("},{"code":"2222000000000002","created_ms":6}]})";
  ASSERT_EQ(m.pairings().size(), 2u);
  EXPECT_TRUE(m.chat->find_confirmed_pairing("1111000000000001"));  // no pending_ack: confirmed
  EXPECT_EQ(m.chat->pairing_secret("1111000000000001"), legacy);
  // The next write moves the secret into the keyring and out of the file.
  m.event(EngineEvent::PairingAckReceived{"2222000000000002"});
  EXPECT_EQ(m.secret("1111000000000001"), legacy);
  EXPECT_EQ(read_text(m.folder() / "pairings.json").find("secret_hex"), std::string::npos);
  EXPECT_EQ(m.chat->pairing_secret("1111000000000001"), legacy);

  // An entry of the account kind from before the kinds were kept apart is still read.
  ASSERT_TRUE(m.app.keyring->store(CredentialKind::AccountSession)->save("pairing-2222000000000002", std::string(64, 'e')).ok());
  EXPECT_EQ(m.chat->pairing_secret("2222000000000002"), std::string(64, 'e'));

  std::ofstream(m.folder() / "pairings.json") << R"({"pairings":[{"code":"1111000000000001"}]})";
  EXPECT_TRUE(m.pairings().empty());
  m.event(EngineEvent::PairingOfferReceived{"3333000000000003", std::string(64, 'b')});
  ASSERT_EQ(m.pairings().size(), 1u);
  EXPECT_EQ(m.pairings()[0].code, "3333000000000003");
}

TEST(ChatHistory, CapsFilesAndIdentity) {
  Machine m;
  const std::string peer = "0a1b2c3d4e5f6a7b";
  for (int i = 1; i <= 501; ++i) m.chat->record_outgoing_chat(peer, "user", "line " + std::to_string(i));
  const auto lines = m.chat->load_chat_history(peer);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().body, "line 2");
  EXPECT_EQ(lines.back().body, "line 501");
  EXPECT_TRUE(std::filesystem::exists(m.folder() / "chat" / (peer + ".json")));

  // A line is identified by (sender, id, ts_ms): a repeat is dropped, the same id from another
  // sender or with another time is a line of its own.
  const app_core::AppHandle& app = *m.app.app;
  const std::string other = "ffffeeeeddddcccc";
  const store::ChatLine mine = m.chat->record_outgoing_chat(other, "user", "hi");
  using app_core::IncomingLine;
  EXPECT_EQ(m.chat->record_incoming_chat(app, other, mine.id, mine.ts_ms, "user", "hello"), IncomingLine::Recorded);
  EXPECT_EQ(m.chat->record_incoming_chat(app, other, mine.id, mine.ts_ms, "user", "hello"), IncomingLine::Dropped);
  EXPECT_EQ(m.chat->record_incoming_chat(app, other, mine.id, mine.ts_ms + 1, "user", "hello"), IncomingLine::Recorded);
  // Without a confirmed pairing an "agent" line is kept, not an instruction.
  EXPECT_EQ(m.chat->record_incoming_chat(app, other, mine.id, mine.ts_ms, "agent", "hello"), IncomingLine::Recorded);
  const auto peer_lines = m.chat->load_chat_history(other);
  ASSERT_EQ(peer_lines.size(), 4u);
  EXPECT_EQ(peer_lines[1].sender, "peer-user");
  EXPECT_EQ(peer_lines[3].sender, "peer-agent");

  // A damaged history reads as empty; the next line starts a new one.
  std::ofstream(m.folder() / "chat" / (other + ".json")) << R"({"lines":[{"id":1,"ts_ms":1,"sender":"user"}]})";
  EXPECT_TRUE(m.chat->load_chat_history(other).empty());
  m.chat->record_outgoing_chat(other, "agent", "fresh");
  ASSERT_EQ(m.chat->load_chat_history(other).size(), 1u);
}

// A peer's long lines keep its history file bounded in bytes as well as in lines: each line rewrote and
// synced the whole file, up to 500 lines of 256 KB (about 128 MB per line a peer sends). The oldest
// lines make room, the newest always stays, and the file is the same document as before.
TEST(ChatHistory, LongLinesKeepTheFileBounded) {
  Machine m;
  const app_core::AppHandle& app = *m.app.app;
  const std::string peer = "0a1b2c3d4e5f6a7b";
  const std::filesystem::path file = m.folder() / "chat" / (peer + ".json");
  const std::string body(256u << 10, 'x');
  for (std::uint64_t id = 1; id <= 20; ++id) {
    ASSERT_EQ(m.chat->record_incoming_chat(app, peer, id, id, "user", body + std::to_string(id)), app_core::IncomingLine::Recorded);
    ASSERT_LE(std::filesystem::file_size(file), kMaxHistoryBytes) << id;
  }
  auto lines = m.chat->load_chat_history(peer);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().body, body + "20");
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].id, 20 - (lines.size() - 1 - i));
  EXPECT_TRUE(store::read_chat_doc(read_text(file)).ok());
  // A line past the bound by itself is kept alone; short lines then fill the file again up to 500.
  ASSERT_EQ(m.chat->record_incoming_chat(app, peer, 21, 21, "user", std::string(3u << 20, 'y')), app_core::IncomingLine::Recorded);
  lines = m.chat->load_chat_history(peer);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].id, 21u);
  for (int i = 0; i < 501; ++i) m.chat->record_outgoing_chat(peer, "user", "short " + std::to_string(i));
  lines = m.chat->load_chat_history(peer);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back().body, "short 500");
}

// Only a connection code names a history file: "lab-1" and "lab1" (and a path) would otherwise share
// or escape one, and a peer could write into another machine's history.
TEST(ChatHistory, OnlyConnectionCodesNameHistories) {
  Machine m;
  const app_core::AppHandle& app = *m.app.app;
  std::filesystem::create_directories(m.folder() / "chat");
  std::ofstream(m.folder() / "chat" / "lab1.json") << R"({"lines":[]})";
  const std::string codes[] = {"lab-1", "lab1", "", "--", "../pairings", std::string(70, 'a'), "0A1B2C3D4E5F6A7B",
                               " 0a1b2c3d4e5f6a7b", "0a1b2c3d4e5f6a7"};
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    m.chat->record_outgoing_chat(code, "user", "out");
    EXPECT_EQ(m.chat->record_incoming_chat(app, code, 1, 1, "user", "in"), app_core::IncomingLine::Dropped);
    EXPECT_TRUE(m.chat->load_chat_history(code).empty());
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(m.folder() / "chat")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"lab1.json"});
}

TEST(ChatHistory, PeerAssistantLinesAreRelayedOnlyOverAConfirmedPairing) {
  Machine m;
  m.event(EngineEvent::Chat{std::string(kB), "agent", "do it", 1, 1});  // no pairing: kept only
  m.event(EngineEvent::SessionEstablished{"s", std::string(kB)});
  (void)m.command();
  m.event(EngineEvent::Chat{std::string(kB), "agent", "pending", 2, 2});  // pending: kept only
  m.event(EngineEvent::PairingAckReceived{std::string(kB)});
  m.event(EngineEvent::Chat{std::string(kB), "user", "from the user", 3, 3});
  m.event(EngineEvent::Chat{std::string(kB), "agent", "go", 4, 4});
  const std::size_t before = m.app.events->all().size();
  m.app.send_event(EngineEvent::Chat{std::string(kB), "agent", "go", 4, 4});  // a repeat: no page event
  m.app.send_event(EngineEvent::Info{"marker"});
  ASSERT_TRUE(m.app.events->wait_for(before + 1));
  EXPECT_EQ(m.app.events->all().back().name, "engine://info");
  EXPECT_EQ(m.app.assistant->relayed, std::vector<std::string>{std::string(kB) + " go"});
  EXPECT_EQ(m.chat->load_chat_history(kB).size(), 4u);
}

TEST(ChatHistory, EightThreadsAppendWithoutLoss) {
  Machine m;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) m.chat->record_outgoing_chat("b0b0b0b0b0b0b0b0", "user", std::to_string(t) + "/" + std::to_string(i));
    });
  }
  writers.clear();
  EXPECT_EQ(m.chat->load_chat_history("b0b0b0b0b0b0b0b0").size(), 200u);
}

// ---- through the development service ----

class Inbox : public ::testing::Test {
 protected:
  Inbox() {
    EXPECT_TRUE(svc.bind_device(std::string(kA), "tok-a"));
    EXPECT_TRUE(svc.bind_device(std::string(kB), "tok-b"));
  }
  // pair(): a session between the two in which A offers and B takes the offer.
  void pair() {
    a.event(EngineEvent::SessionEstablished{"s", std::string(kB)});
    const std::string secret = offered_secret(a.command());
    ASSERT_FALSE(secret.empty());
    b.event(EngineEvent::PairingOfferReceived{std::string(kA), secret});
    a.event(EngineEvent::PairingAckReceived{std::string(kB)});
  }

  dev_server::testing::RunningAccounts svc;
  Machine a{kA, svc.base_url() + "//", "tok-a"};
  Machine b{kB, svc.base_url(), "tok-b"};
};

TEST_F(Inbox, TwoMachinesChatThroughTheService) {
  EXPECT_EQ(a.app.error("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "early"}}}})),
            "no pairing with bbbb000000000002 — connect once to establish chat");
  a.event(EngineEvent::SessionEstablished{"s", std::string(kB)});
  const std::string secret = offered_secret(a.command());
  EXPECT_EQ(a.app.error("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "pending"}}}})),
            "no pairing with bbbb000000000002 — connect once to establish chat");
  b.event(EngineEvent::PairingOfferReceived{std::string(kA), secret});
  a.event(EngineEvent::PairingAckReceived{std::string(kB)});

  a.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "  hello B  "}}}}));
  const std::size_t before = b.app.events->all().size();
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 1u);
  ASSERT_EQ(b.app.events->all().size(), before + 1);
  const json emitted = (*jsonio::parse_value(b.app.events->all().back().payload));
  EXPECT_EQ(b.app.events->all().back().name, "engine://chat");
  EXPECT_EQ(emitted["peer"], kA);
  EXPECT_EQ(emitted["body"], "hello B");
  EXPECT_EQ(emitted["sender"], "user");
  EXPECT_EQ(emitted["id"], emitted["ts_ms"]);
  // The page reads the same bytes as for a line the engine forwards: keys in ascending order, compact.
  const std::string ts = std::to_string(emitted["ts_ms"].get<std::uint64_t>());
  EXPECT_EQ(b.app.events->all().back().payload, R"({"body":"hello B","id":)" + ts + R"(,"peer":")" + std::string(kA) +
                                                    R"(","sender":"user","ts_ms":)" + ts + "}");

  // The service hands the envelope out again: opened, but neither recorded nor shown twice.
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 1u);
  EXPECT_EQ(b.app.events->all().size(), before + 1);
  const auto history = b.chat->load_chat_history(kA);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].sender, "peer-user");
  // Only the line that went out is in the sender's history: the two refused ones are not shown as sent.
  const auto sent = a.chat->load_chat_history(kB);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "hello B");

  // And back, through the poller's own cycle (settings read afresh).
  b.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kA}, {"text", "hi A"}, {"agent", true}}}}));
  a.chat->poll_cycle(*a.app.app);
  const auto back = a.chat->load_chat_history(kB);
  EXPECT_EQ(back.back().body, "hi A");
  EXPECT_EQ(back.back().sender, "peer-user");  // the inbox carries no sender kind
  EXPECT_TRUE(a.app.assistant->relayed.empty());
}

TEST_F(Inbox, BadEnvelopesAreSkippedAndFailuresReported) {
  pair();
  const std::string secret = *b.chat->pairing_secret(kA);
  const auto good = *seal_line(secret, kA, kB, 42, "good");
  const auto as_array = *seal_line(secret, kA, kB, 45, "as an array");
  const auto for_other = *seal_line(secret, kA, "cccc000000000003", 43, "elsewhere");
  // B offered a pairing to C at a session, which C never acknowledged: C holds the secret, the
  // pairing is pending, and nothing from C is opened.
  const std::string kC = "cccc000000000003";
  b.event(EngineEvent::SessionEstablished{"s-c", kC});
  const std::string pending_secret = offered_secret(b.command());
  ASSERT_FALSE(pending_secret.empty());
  const auto from_pending = *seal_line(pending_secret, kC, kB, 44, "pending");
  const auto fields = [](const ChatEnvelope& e) {
    return json{{"v", e.v}, {"from", e.from}, {"nonce_hex", e.nonce_hex}, {"ct_hex", e.ct_hex}, {"ts_ms", e.ts_ms}};
  };
  struct Row {
    const char* name;
    json envelope;
  };
  const Row rows[] = {
      {"not an envelope", json("x")},
      {"a nonce of 11 bytes", json{{"v", 1}, {"from", kA}, {"nonce_hex", good.nonce_hex.substr(2)}, {"ct_hex", good.ct_hex}, {"ts_ms", 42}}},
      {"no nonce", json{{"v", 1}, {"from", kA}, {"ct_hex", good.ct_hex}, {"ts_ms", 42}}},
      {"a sender without a pairing", json{{"v", 1}, {"from", "dddd000000000004"}, {"nonce_hex", good.nonce_hex}, {"ct_hex", good.ct_hex}, {"ts_ms", 42}}},
      {"a sender with only a pending pairing", fields(from_pending)},
      {"sealed for another recipient", fields(for_other)},
      {"version 2", json{{"v", 2}, {"from", kA}, {"nonce_hex", good.nonce_hex}, {"ct_hex", good.ct_hex}, {"ts_ms", 42}}},
  };
  for (const Row& row : rows) svc.accounts().inject_envelope(std::string(kB), jsonio::compact_text(row.envelope));
  json extra = fields(good);
  extra["extra"] = true;
  svc.accounts().inject_envelope(std::string(kB), jsonio::compact_text(extra));
  svc.accounts().inject_envelope(std::string(kB), jsonio::compact_text(json::array({1, kA, as_array.nonce_hex, as_array.ct_hex, 45})));
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 2u);
  const auto history = b.chat->load_chat_history(kA);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].body, "good");
  EXPECT_EQ(history[1].body, "as an array");
  EXPECT_TRUE(b.chat->load_chat_history(kC).empty()) << "a line from a pending pairing was recorded";

  // A reply nested past the bound is refused before it is parsed, even with a good line in it.
  const json good_envelope{{"v", 1}, {"from", kA}, {"nonce_hex", good.nonce_hex}, {"ct_hex", good.ct_hex}, {"ts_ms", 42}};
  const std::string deep = R"({"envelopes":[)" + jsonio::compact_text(good_envelope) + R"(],"extra":)" + std::string(300'000, '[') +
                           std::string(300'000, ']') + "}";
  for (const std::string& body : {std::string("not json"), std::string(R"({"envelopes":{}})"),
                                  std::string(R"({"other":[]})"), deep}) {
    SCOPED_TRACE(body.substr(0, 40));
    svc.accounts().fail_next_chat(dev_server::HttpResponse{200, body});
    EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 0u);
  }
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 2u) << "the next poll reads again";
  svc.accounts().fail_next_chat(dev_server::HttpResponse{503, "busy", "text/plain"});
  EXPECT_EQ(a.app.error("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "x"}}}})), "inbox send: HTTP 503");
  // An unbound token is refused by the service.
  app_core::InboxMessage message{svc.base_url(), "", std::string(kA), std::string(kB), "y"};
  EXPECT_EQ(a.chat->send_inbox(message).error().message, "inbox send: HTTP 401");
  message.base_url = "  ";
  EXPECT_TRUE(a.chat->send_inbox(message).error().message.starts_with("inbox send: ")) ;
  message.base_url = "http://chat.example";
  EXPECT_TRUE(a.chat->send_inbox(message).error().message.starts_with("inbox send: Plain http://"));
}

// A stranger that floods B's inbox pushes no line of A's out of it; a sender past its own bound is
// refused, and its chat says so.
TEST_F(Inbox, AFloodPushesNoLineOutAndAFullInboxIsReported) {
  pair();
  a.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "from A"}}}}));
  const auto post_raw = [&](const std::string& token, const std::string& from) {
    node::HttpPostRequest request;
    request.url = svc.base_url() + "/api/chat";
    request.headers = {{"authorization", "Bearer " + token}};
    request.body = jsonio::compact_text(json{{"to", kB}, {"envelope", {{"v", 1}, {"from", from}, {"nonce_hex", std::string(24, '0')},
                                                  {"ct_hex", "00"}, {"ts_ms", 1}}}});
    request.fail_on_status = false;
    return node::http_post(request).value_or(node::HttpPostResponse{}).status;
  };
  ASSERT_TRUE(svc.bind_device("cccc000000000003", "tok-c"));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(post_raw("tok-c", "cccc000000000003"), 200) << i;
  EXPECT_EQ(post_raw("tok-c", "cccc000000000003"), 429);
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 1u);
  EXPECT_EQ(b.chat->load_chat_history(kA).back().body, "from A");

  for (int i = 1; i < 256; ++i) ASSERT_EQ(post_raw("tok-a", std::string(kA)), 200) << i;
  EXPECT_EQ(a.app.error("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "one too many"}}}})),
            "inbox send: HTTP 429");
}

// A stranger's long lines hide no line of a paired machine, whether it came before the flood or after
// it: the service answers in pages and the client reads them (an answer of 9 MB was past what the
// client reads, and it read nothing then, for as long as the stranger's lines stayed).
TEST_F(Inbox, AFloodOfLongLinesHidesNoPairedLine) {
  pair();
  const std::string kC = "cccc000000000003";
  ASSERT_TRUE(svc.bind_device(kC, "tok-c"));
  const auto send = [&](const std::string& text) {
    a.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", text}}}}));
  };
  send("before the flood");
  for (std::uint64_t i = 0; i < 70; ++i) {
    node::HttpPostRequest request;
    request.url = svc.base_url() + "/api/chat";
    request.headers = {{"authorization", "Bearer tok-c"}};
    request.body = jsonio::compact_text(json{{"to", kB}, {"envelope", {{"v", 1}, {"from", kC}, {"nonce_hex", std::string(24, '0')},
                                                  {"ct_hex", std::string(128u << 10, 'a')}, {"ts_ms", 100 + i}}}});
    request.fail_on_status = false;
    ASSERT_EQ(node::http_post(request).value_or(node::HttpPostResponse{}).status, 200) << i;
  }
  send("after the flood");
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 2u);
  const auto history = b.chat->load_chat_history(kA);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].body, "before the flood");
  EXPECT_EQ(history[1].body, "after the flood");
}

// The inbox hands a line out again at every poll for as long as it keeps it (a day), while a peer's
// history keeps only its newest lines: a line the history let go does not come back as new, also not
// after a restart. Long lines pushed the oldest out of the history, and every poll took those again
// as new, showed them again and rewrote the whole file for each, for as long as the inbox kept them.
TEST_F(Inbox, ALineTheHistoryLetGoIsNotTakenAgain) {
  pair();
  const std::string secret = *a.chat->pairing_secret(kB);
  constexpr std::size_t kLines = 40;  // of 60 000 characters: about 35 fit the history's bytes
  for (std::uint64_t ts = 1; ts <= kLines; ++ts) {
    const ChatEnvelope sealed = *seal_line(secret, kA, kB, ts, std::string(60'000, 'x') + std::to_string(ts));
    node::HttpPostRequest request;
    request.url = svc.base_url() + "/api/chat";
    request.headers = {{"authorization", "Bearer tok-a"}};
    request.body = jsonio::compact_text(json{{"to", kB}, {"envelope", {{"v", sealed.v}, {"from", sealed.from}, {"nonce_hex", sealed.nonce_hex},
                                                  {"ct_hex", sealed.ct_hex}, {"ts_ms", sealed.ts_ms}}}});
    request.fail_on_status = false;
    ASSERT_EQ(node::http_post(request).value_or(node::HttpPostResponse{}).status, 200) << ts;
  }
  const auto lines_shown = [&] {
    const auto events = b.app.events->all();
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "engine://chat"; });
  };
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), kLines);
  ASSERT_EQ(lines_shown(), static_cast<std::ptrdiff_t>(kLines));
  const auto history = b.chat->load_chat_history(kA);
  ASSERT_LT(history.size(), kLines) << "the history kept every line";
  EXPECT_EQ(history.back().ts_ms, kLines);
  for (int poll = 0; poll < 2; ++poll) EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), kLines);
  EXPECT_EQ(lines_shown(), static_cast<std::ptrdiff_t>(kLines));
  EXPECT_EQ(b.chat->load_chat_history(kA), history);

  ChatServiceOptions options;
  options.folder = [&] { return b.folder(); };
  options.start_poller = false;
  ChatServiceImpl restarted(b.app.keyring, app_core::make_engine_slot(), options);
  EXPECT_EQ(restarted.poll_once(*b.app.app, svc.base_url(), "tok-b", kB), kLines);
  EXPECT_EQ(lines_shown(), static_cast<std::ptrdiff_t>(kLines));
  EXPECT_EQ(restarted.load_chat_history(kA), history);
}

// One poll reads a bounded number of pages; a walk cut short goes on from there at the next poll, and
// a walk that reached the end starts again from the oldest line.
TEST(InboxPages, AWalkCutShortGoesOnAtTheNextPoll) {
  dev_server::AccountServiceOptions options;
  options.inbox_page_bytes = 1;  // one envelope per page
  dev_server::testing::RunningAccounts svc(options);
  const std::string kC = "cccc000000000003";
  for (const auto& [id, token] : {std::pair{std::string(kA), "tok-a"}, std::pair{std::string(kB), "tok-b"}, std::pair{kC, "tok-c"}}) {
    ASSERT_TRUE(svc.bind_device(id, token));
  }
  Machine a{kA, svc.base_url(), "tok-a"};
  Machine b{kB, svc.base_url(), "tok-b", "", std::nullopt, 2};
  a.event(EngineEvent::SessionEstablished{"s", std::string(kB)});
  b.event(EngineEvent::PairingOfferReceived{std::string(kA), offered_secret(a.command())});
  a.event(EngineEvent::PairingAckReceived{std::string(kB)});
  for (std::uint64_t ts = 1; ts <= 3; ++ts) {
    svc.accounts().inject_envelope(std::string(kB), jsonio::compact_text(json{{"v", 1}, {"from", kC}, {"nonce_hex", std::string(24, '0')},
                                                                               {"ct_hex", "00"}, {"ts_ms", ts}}));
  }
  a.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "fourth"}}}}));
  std::vector<std::size_t> opened;
  for (int poll = 0; poll < 4; ++poll) opened.push_back(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB));
  EXPECT_EQ(opened, (std::vector<std::size_t>{0, 1, 0, 1}));
  const auto history = b.chat->load_chat_history(kA);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].body, "fourth");
}

// The cursor that a page names goes into the URL of the request for the page after it, so only a
// cursor of the service's own kind goes there: a "next" that would change that request (another
// parameter, a path, a fragment, a blank, escaped bytes, line breaks) ends the walk, as a page without
// one does, and the next poll starts from the first page again.
TEST(InboxPages, AHostileNextStaysOutOfTheNextRequest) {
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> queries;  // of every GET, in order; guarded by mutex
  json next;                                                // what a first page names; guarded by mutex
  dev_server::HttpServer server(dev_server::ServerOptions{});
  server.add_route(
      "/api/chat",
      [&](const dev_server::HttpRequest& request) {
        std::lock_guard lock(mutex);
        queries.push_back(request.query);
        json page{{"envelopes", json::array()}};
        if (request.query.empty()) page["next"] = next;  // a following page ends the walk
        return dev_server::HttpResponse{200, page.dump()};
      },
      {"GET"});
  const auto port = server.start();
  ASSERT_TRUE(port.ok()) << port.error().message;
  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  Machine b{kB, url, "tok-b"};
  using Queries = std::vector<std::map<std::string, std::string>>;
  const auto poll = [&](const json& named) {
    {
      std::lock_guard lock(mutex);
      next = named;
      queries.clear();
    }
    b.chat->poll_once(*b.app.app, url, "tok-b", kB);
    std::lock_guard lock(mutex);
    return queries;
  };

  // The service's own cursors are followed.
  for (const std::string& cursor : std::vector<std::string>{"12", "a-Z_9", std::string(64, 'c')}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(poll(cursor), (Queries{{}, {{"after", cursor}}}));
  }
  const json hostile[] = {
      "1&to=cccc000000000003", "1&after=2", "../../api/account", "/api/account", "1#x",  "1?x=2",
      "%31",                   "1 2",       "1\r\nX-Evil: 1",    "1\n2",         "é",    std::string(65, 'c'),
      "",                      12,          true,                json::array({"1"}),
  };
  for (const json& row : hostile) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(poll(row), (Queries{{}})) << "the walk went on";
    EXPECT_EQ(poll(nullptr), (Queries{{}})) << "the next poll did not start from the first page";
  }
}

// The poller that set-up starts brings the line in by itself, and it is owned by the services: when
// they go it ends with them, from the middle of its wait too (the machines' teardown checks that no
// thread still holds the application).
TEST(InboxPoller, BringsLinesInAndEndsWithTheServices) {
  dev_server::testing::RunningAccounts svc;
  ASSERT_TRUE(svc.bind_device(std::string(kA), "tok-a"));
  ASSERT_TRUE(svc.bind_device(std::string(kB), "tok-b"));
  Machine a{kA, svc.base_url(), "tok-a"};
  Machine b{kB, svc.base_url(), "tok-b", "", std::chrono::milliseconds(20)};
  a.event(EngineEvent::SessionEstablished{"s", std::string(kB)});
  b.event(EngineEvent::PairingOfferReceived{std::string(kA), offered_secret(a.command())});
  a.event(EngineEvent::PairingAckReceived{std::string(kB)});
  const std::size_t before = b.app.events->all().size();
  a.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "polled"}}}}));
  ASSERT_TRUE(b.app.events->wait_for(before + 1));
  EXPECT_EQ(b.app.events->all().back().name, "engine://chat");
  EXPECT_EQ(b.app.events->all().back().thread, "chat-inbox");
  EXPECT_EQ(b.chat->load_chat_history(kA).back().body, "polled");

  Machine waiting{kA, svc.base_url(), "tok-a", "", std::chrono::hours(1)};
}

// Over TLS with the test certificate as CA.
TEST(InboxTls, ALineGoesOverHttps) {
  const std::string fixtures = ORVELLO_DEV_SERVER_FIXTURES;
  const std::string ca = fixtures + "/test_cert.pem";
  dev_server::ServerOptions server_options;
  server_options.cert_file = ca;
  server_options.key_file = fixtures + "/test_key.pem";
  dev_server::testing::RunningAccounts svc({}, server_options);
  ASSERT_TRUE(svc.bind_device(std::string(kA), "tok-a"));
  ASSERT_TRUE(svc.bind_device(std::string(kB), "tok-b"));
  Machine a{kA, svc.base_url(), "tok-a", ca};
  Machine b{kB, svc.base_url(), "tok-b", ca};
  a.event(EngineEvent::SessionEstablished{"s", std::string(kB)});
  b.event(EngineEvent::PairingOfferReceived{std::string(kA), offered_secret(a.command())});
  a.event(EngineEvent::PairingAckReceived{std::string(kB)});
  a.app.ok("chat_send", jsonio::compact_text(json{{"args", {{"code", kB}, {"text", "over tls"}}}}));
  EXPECT_EQ(b.chat->poll_once(*b.app.app, svc.base_url(), "tok-b", kB), 1u);
  EXPECT_EQ(b.chat->load_chat_history(kA).back().body, "over tls");
}

}  // namespace
}  // namespace chat
