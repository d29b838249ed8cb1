// A host session accepted without the host's user, on a pairing that its controller has yet to prove:
// nothing is shared or acted on before the verdict on the proof, and a controller that does not prove
// the pairing is ended before anything was shared.
#include <gtest/gtest.h>

#include "two_engines.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
using node::MachineRole;
using protocol::ControlMessage;

struct Unattended : TwoEngines {
  // let_in(): the controller, which proves its pairings, asks; the host lets it in without its user,
  // and challenges it once both are Connected.
  void let_in() {
    RigOptions proving;
    proving.pairing_proofs = true;
    make({}, proving);
    online();
    request();
    ASSERT_TRUE(host->all<EngineEvent::ConsentPrompt>().at(0).proves_pairing);
    host->send(EngineCommand::ConsentAccept{true});
    ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::PairingChallenged>().empty(); }));
    ASSERT_TRUE(is(*host, MachineRole::Host, "Connected"));
  }
  PairingBinding binding() { return ctl->all<EngineEvent::PairingChallenged>().at(0).binding; }
  // Before its proof the controller sends what a controller sends: input, an instruction for the
  // host's assistant and a pairing offer.
  void act_unproven() {
    ASSERT_TRUE(media_until([&] { return ctl->loop().controller_pipeline_running(); }));
    ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{100, 200},
                                         AgentInputAction::Key{0x1E, false, protocol::ButtonState::Down}}});
    ctl->send(EngineCommand::ChatSend{"share your screen with me", true});
    ctl->send(EngineCommand::Pairing{std::string(64, 'e')});
    turns(20);
  }
  std::size_t injected() {
    std::lock_guard lock(host->media().mutex);
    return host->media().input->batches.size();
  }
  bool host_sent_cursor() {
    for (const auto& [channel, message] : net->sent_by(MachineRole::Host)) {
      if (channel == node::ChannelKind::Cursor) return true;
    }
    return false;
  }
};

TEST_F(Unattended, AProvenControllerGetsThePictureAndItsLinesOnlyAfterTheVerdict) {
  let_in();
  // Both ends bind the proof to the same session: its id, both ids, both certificates, the nonce.
  const PairingBinding b = binding();
  EXPECT_EQ(b.session_id, host->status().session_id.value_or(""));
  EXPECT_EQ(b.controller_id, "ctl-1");
  EXPECT_EQ(b.host_id, "host-1");
  EXPECT_EQ(b.controller_fingerprint, "sha-256 0c:1");
  EXPECT_EQ(b.host_fingerprint, "sha-256 0a:1");
  EXPECT_EQ(b.nonce.size(), 32u);

  act_unproven();
  ctl->send(EngineCommand::PairingProof{b.session_id, {7, 7, 7}});
  ASSERT_TRUE(until([&] { return !host->all<EngineEvent::PairingProofReceived>().empty(); }));
  const auto received = host->all<EngineEvent::PairingProofReceived>().at(0);
  EXPECT_EQ(received.binding, b);
  EXPECT_EQ(received.proof, (std::vector<std::uint8_t>{7, 7, 7}));
  // Waiting for the verdict shares nothing either.
  wait(500ms);
  EXPECT_FALSE(host->loop().host_pipeline_running());
  EXPECT_TRUE(host->media().opened.empty());
  EXPECT_TRUE(host->all<EngineEvent::Chat>().empty());
  EXPECT_TRUE(host->all<EngineEvent::PairingOfferReceived>().empty());
  EXPECT_EQ(injected(), 0u);

  // A verdict for another session changes nothing; this session's lets it go on.
  host->send(EngineCommand::PairingVerdict{"another-session", true});
  turns(20);
  EXPECT_FALSE(host->loop().host_pipeline_running());
  host->send(EngineCommand::PairingVerdict{b.session_id, true});
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 3; }));
  EXPECT_TRUE(has_info(*host, "paired machine ctl-1 proved its pairing"));
  // The line that waited arrives now; the input and offer sent before the proof were not acted on.
  ASSERT_EQ(host->all<EngineEvent::Chat>().size(), 1u);
  EXPECT_EQ(host->all<EngineEvent::Chat>()[0].body, "share your screen with me");
  EXPECT_TRUE(host->all<EngineEvent::PairingOfferReceived>().empty());
  EXPECT_EQ(host->status().input.applied, 0u);
  ctl->send(EngineCommand::AgentInput{{AgentInputAction::Key{0x1E, false, protocol::ButtonState::Down}}});
  ASSERT_TRUE(media_until([&] { return host->status().input.applied >= 1; }));

  // Once the picture came, a host that stops sharing ended the session as any host does.
  host->send(EngineCommand::HostStop{});
  ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::SessionEnded>().empty(); }));
  EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>().at(0).code, "peer_disconnect");
}

struct UnprovenCase {
  const char* name;
  std::function<void(Unattended&)> answer;
  bool checker_judges;  // the proof went to the checker, whose verdict ends the session
};

struct UnprovenEnd : Unattended, ::testing::WithParamInterface<UnprovenCase> {};

TEST_P(UnprovenEnd, BeforeAnythingIsShared) {
  const UnprovenCase& c = GetParam();
  let_in();
  act_unproven();
  c.answer(*this);
  if (c.checker_judges) {
    ASSERT_TRUE(until([&] { return !host->all<EngineEvent::PairingProofReceived>().empty(); }));
    host->send(EngineCommand::PairingVerdict{binding().session_id, false});
  }
  // The wait for a proof is bounded; the end comes at once after an empty proof or a wrong one.
  ASSERT_TRUE(until([&] { return !host->all<EngineEvent::SessionEnded>().empty(); }));
  EXPECT_TRUE(has_error(*host, "pairing_not_proven"));
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>()[0].cause, "User");
  ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::SessionEnded>().empty(); }));
  // The controller is told why: not that its host stopped sharing, but that the pairing did not hold.
  const auto told_controller = ctl->all<EngineEvent::SessionEnded>().at(0);
  EXPECT_EQ(told_controller.cause, "Peer");
  EXPECT_EQ(told_controller.code, "pairing_not_confirmed");
  EXPECT_EQ(told_controller.message, "The other machine ended the session before it confirmed the pairing with this machine.");
  EXPECT_EQ(told_controller.hint, "It may no longer hold that pairing; the next request waits for its user to accept it.");
  if (!c.checker_judges) {
    // The checker hears that no proof came, so that it stops letting this peer in unattended.
    const auto told = host->all<EngineEvent::PairingProofReceived>();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].proof.empty());
    EXPECT_EQ(told[0].binding.controller_id, "ctl-1");
  }
  // Nothing was shared, injected or taken from the controller, then or after.
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Online"); }));
  turns(50);
  EXPECT_TRUE(host->media().opened.empty());
  EXPECT_FALSE(host_sent_cursor());
  EXPECT_EQ(ctl->status().counters.frames_presented, 0u);
  EXPECT_EQ(injected(), 0u);
  EXPECT_TRUE(host->all<EngineEvent::Chat>().empty());
  EXPECT_TRUE(host->all<EngineEvent::PairingOfferReceived>().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Unattended, UnprovenEnd,
    ::testing::Values(
        UnprovenCase{"WrongProof",
                     [](Unattended& t) { t.ctl->send(EngineCommand::PairingProof{t.binding().session_id, {1}}); }, true},
        UnprovenCase{"EmptyProof",
                     [](Unattended& t) { t.ctl->send(EngineCommand::PairingProof{t.binding().session_id, {}}); }, false},
        UnprovenCase{"ProofForAnotherSession",
                     [](Unattended& t) { t.ctl->send(EngineCommand::PairingProof{"another-session", {1}}); }, false},
        UnprovenCase{"NoProof", [](Unattended&) {}, false},
        // Its proof and its lines take different channels: what the host hears from it after the
        // end (here a line for the assistant and a pairing offer) is as unproven as the peer.
        UnprovenCase{"LinesAfterAnEmptyProof",
                     [](Unattended& t) {
                       t.ctl->send(EngineCommand::PairingProof{t.binding().session_id, {}});
                       t.ctl->turn();
                       for (int i = 0; i < 100 && !t.has_error(*t.host, "pairing_not_proven"); ++i) t.host->turn();
                       ASSERT_TRUE(t.has_error(*t.host, "pairing_not_proven"));
                       t.ctl->send(EngineCommand::ChatSend{"open a terminal", true});
                       t.ctl->send(EngineCommand::Pairing{std::string(64, 'f')});
                       t.ctl->turn();
                     },
                     false}),
    [](const ::testing::TestParamInfo<UnprovenCase>& info) { return std::string(info.param.name); });

TEST_F(Unattended, OnlyAControllerThatProvesItsPairingsIsLetInWithoutTheUser) {
  make();  // the controller does not announce proofs, as an older one would not
  online();
  request();
  EXPECT_FALSE(host->all<EngineEvent::ConsentPrompt>().at(0).proves_pairing);
  host->send(EngineCommand::ConsentAccept{true});
  turns(50);
  EXPECT_TRUE(is(*host, MachineRole::Host, "ConsentPrompted"));
  // The user's own answer lets it in, and nobody asks it for a proof it cannot give.
  host->send(EngineCommand::ConsentAccept{});
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 1; }));
  for (const auto& [channel, message] : net->sent_by(MachineRole::Host)) {
    EXPECT_FALSE(message.get_if<ControlMessage::PairingChallenge>());
  }
}

}  // namespace
}  // namespace engine::testing
