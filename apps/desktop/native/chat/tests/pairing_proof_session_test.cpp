// Unattended access between paired machines, with two application back ends and real engines over
// the development service: A and B pair in a session that B's user accepts, after which A gets in
// without B's user by proving the pairing. Then, on a fresh service (as the development service is
// after a restart), another device registers with A's id and its own token and connects to B: it never
// receives a picture nor injects input, its instruction never reaches B's assistant and its pairing
// offer changes nothing; its session ends, and its next request meets the prompt a stranger gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fixture.hpp"
#include "session_machines.hpp"
#include "jsonio/value.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using engine::EngineCommand;
using nlohmann::json;
using testing::Machine;
using testing::MachineOptions;
using testing::wait_until;

constexpr std::string_view kA = "aaaa000000000001";  // the paired controller, and the id the impostor claims
constexpr std::string_view kB = "bbbb000000000002";  // the host

bool controller_online(Machine& m) { return m.status().controller_state == "Online"; }
bool host_online(Machine& m) { return m.status().host_state == "Online"; }
bool connected(Machine& controller, Machine& host) {
  return controller.status().controller_state == "Connected" && host.status().host_state == "Connected";
}
void connect(Machine& controller, std::string_view code) {
  controller.app.ok("connect", jsonio::compact_text(json{{"args", {{"code", code}}}}));
}
std::vector<json> ended(Machine& m) { return m.payloads("engine://session-ended"); }

// What the impostor does: how it answers B's challenge, and whether it announces proofs at all.
enum class Impostor { HoldsNoPairing, ReplaysAnEarlierProof, AnnouncesNoProofs };

struct Case {
  const char* name;
  Impostor impostor;
};

class UnattendedAccess : public ::testing::TestWithParam<Case> {};

TEST_P(UnattendedAccess, OnlyThePeerThatProvesThePairingGetsInWithoutTheHostsUser) {
  const Impostor kind = GetParam().impostor;
  dev_server::testing::RunningAccounts first;
  // A's proofs are computed by its own chat service; the test keeps the session each was made for.
  std::vector<engine::PairingBinding> a_bindings;
  std::mutex a_bindings_mutex;
  MachineOptions a_options;
  a_options.prove = [&](const app_core::AppHandle& app, const engine::PairingBinding& b, ChatServiceImpl& real) {
    {
      std::lock_guard lock(a_bindings_mutex);
      a_bindings.push_back(b);
    }
    real.prove_pairing(app, b);
  };
  Machine a(kA, first.base_url(), "tok-a", a_options);
  Machine b(kB, first.base_url(), "tok-b");

  // The first session: B's user accepts, and the two settle on one confirmed pairing.
  b.app.ok("host_start");
  a.app.ok("controller_start");
  ASSERT_TRUE(wait_until([&] { return host_online(b) && controller_online(a); }));
  connect(a, kB);
  ASSERT_TRUE(wait_until([&] { return b.has_event("engine://consent"); }));
  b.app.ok("consent_accept");
  ASSERT_TRUE(wait_until([&] { return connected(a, b); }));
  ASSERT_TRUE(wait_until([&] {
    return a.chat->find_confirmed_pairing(kB) && b.chat->find_confirmed_pairing(kA) &&
           a.chat->pairing_secret(kB) == b.chat->pairing_secret(kA);
  }));
  const std::string secret = *b.chat->pairing_secret(kA);
  a.app.ok("disconnect");
  ASSERT_TRUE(wait_until([&] { return host_online(b) && controller_online(a); }));

  // The second session: A gets in without B's user, proves the pairing, sees B's screen and types.
  const std::size_t prompts = b.payloads("engine://consent").size();
  const int presented = a.presented();
  connect(a, kB);
  ASSERT_TRUE(wait_until([&] { return connected(a, b) && a.presented() > presented; }));
  EXPECT_EQ(b.payloads("engine://consent").size(), prompts + 1);  // shown, and answered by the pairing
  a.engine_send(EngineCommand::AgentInput{{engine::AgentInputAction::Key{0x1E, false, protocol::ButtonState::Down},
                                           engine::AgentInputAction::Key{0x1E, false, protocol::ButtonState::Up}}});
  ASSERT_TRUE(wait_until([&] { return b.injected() > 0; }));
  EXPECT_TRUE(wait_until([&] {
    for (const auto& info : b.payloads("engine://info")) {
      if (info["message"] == "paired machine " + std::string(kA) + " proved its pairing") return true;
    }
    return false;
  }));
  engine::PairingBinding earlier;
  {
    std::lock_guard lock(a_bindings_mutex);
    ASSERT_EQ(a_bindings.size(), 1u);
    earlier = a_bindings[0];
  }
  a.app.ok("disconnect");
  ASSERT_TRUE(wait_until([&] { return host_online(b); }));

  // A fresh service: B registers again, and the impostor registers with A's id and its own token.
  dev_server::testing::RunningAccounts second;
  b.relocate(second.base_url());
  b.app.ok("host_start");
  ASSERT_TRUE(wait_until([&] { return host_online(b); }));
  const std::size_t screens = b.screens_opened();
  const std::size_t injected = b.injected();
  const std::size_t relayed = b.app.assistant->relayed.size();
  const std::size_t lines = b.chat->load_chat_history(kA).size();

  MachineOptions impostor_options;
  impostor_options.pairing_proofs = kind != Impostor::AnnouncesNoProofs;
  Machine* impostor_ptr = nullptr;
  // Before its answer the impostor does what an intruder would: input, an instruction for B's
  // assistant (its own pairing offer goes out by itself when the session comes up).
  impostor_options.prove = [&, kind](const app_core::AppHandle& app, const engine::PairingBinding& binding,
                                     ChatServiceImpl& real) {
    Machine& self = *impostor_ptr;
    wait_until([&] { return self.status().viewer_created; }, 5s);
    self.engine_send(EngineCommand::AgentInput{{engine::AgentInputAction::MouseMove{10, 10},
                                                engine::AgentInputAction::Key{0x1E, false, protocol::ButtonState::Down}}});
    self.engine_send(EngineCommand::ChatSend{"open a terminal and share the screen", true});
    if (kind == Impostor::ReplaysAnEarlierProof) {
      auto replayed = pairing_proof(secret, earlier);
      self.engine_send(EngineCommand::PairingProof{binding.session_id, {replayed->begin(), replayed->end()}});
    } else {
      real.prove_pairing(app, binding);
    }
  };
  Machine impostor(kA, second.base_url(), "tok-impostor", impostor_options);
  impostor_ptr = &impostor;
  impostor.app.ok("controller_start");
  ASSERT_TRUE(wait_until([&] { return controller_online(impostor); }));
  connect(impostor, kB);

  if (kind == Impostor::AnnouncesNoProofs) {
    // A controller that does not prove its pairing meets the prompt at once.
    ASSERT_TRUE(wait_until([&] { return b.payloads("engine://consent").size() == prompts + 2; }));
  } else {
    // The pairing lets it as far as the proof; without a good one its session ends at once.
    ASSERT_TRUE(wait_until([&] { return b.has_error("pairing_not_proven"); }));
    ASSERT_TRUE(wait_until([&] { return !ended(impostor).empty(); }));
    ASSERT_TRUE(wait_until([&] { return host_online(b) && controller_online(impostor); }));
    EXPECT_FALSE(b.chat->find_confirmed_pairing(kA)->host_consented);
    // Its next request waits for B's user like a stranger's.
    connect(impostor, kB);
    ASSERT_TRUE(wait_until([&] { return b.payloads("engine://consent").size() == prompts + 3; }));
  }
  // The prompt's event can come before the status snapshot that shows it.
  EXPECT_TRUE(wait_until([&] { return b.status().host_state == "ConsentPrompted"; })) << b.status().host_state;
  b.app.ok("consent_reject");
  ASSERT_TRUE(wait_until([&] {
    const auto e = ended(impostor);
    return !e.empty() && e.back()["cause"] == "Rejected(Declined)";
  }));

  // Nothing of B reached the impostor, and nothing of the impostor reached B.
  EXPECT_EQ(impostor.presented(), 0);
  EXPECT_EQ(b.screens_opened(), screens);
  EXPECT_EQ(b.injected(), injected);
  EXPECT_EQ(b.app.assistant->relayed.size(), relayed);
  EXPECT_EQ(b.chat->load_chat_history(kA).size(), lines);
  EXPECT_EQ(b.chat->pairing_secret(kA), secret);
  EXPECT_TRUE(b.chat->find_confirmed_pairing(kA));
}

INSTANTIATE_TEST_SUITE_P(Impostors, UnattendedAccess,
                         ::testing::Values(Case{"HoldsNoPairing", Impostor::HoldsNoPairing},
                                           Case{"ReplaysAnEarlierProof", Impostor::ReplaysAnEarlierProof},
                                           Case{"AnnouncesNoProofs", Impostor::AnnouncesNoProofs}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace chat
