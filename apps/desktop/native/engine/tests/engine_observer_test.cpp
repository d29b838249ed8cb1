// The session observer: what each received message does on each channel, on each side of a session.
#include "engine_observer.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "engine_handle/session_end_text.hpp"

namespace engine {
namespace {

using protocol::ControlMessage;
using Channel = node::ChannelKind;
using node::MachineRole;

// Everything a call on the observer can change is held here by shared pointer, so a test calls one
// method and then reads the result from the event channel, the pending changes or the records. The
// pump and the cursor slot are not passed to the constructor: a test that expects input or a
// cursor to land must first hand them over with set_input_pump and set_cursor_slot.
struct ObserverFixture : ::testing::Test {
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(kEventCapacity);
  SharedPending pending = std::make_shared<base::Guarded<PendingChanges>>("observer flags");
  std::shared_ptr<EngineRecords> records = std::make_shared<EngineRecords>("me", QualityPreset::Balanced, false);
  // Must stay below events, pending and records: members are initialised in declaration order, and
  // the observer is built from those three.
  EngineObserver observer{events, pending, records};
  SharedInputPump pump = std::make_shared<base::Guarded<InputPump>>("input pump", std::make_unique<RecordingSink>());
  std::shared_ptr<CursorSlot> cursor = std::make_shared<CursorSlot>();

  // Takes events until the channel is empty and returns them oldest first. Each call therefore
  // yields only what was posted since the one before, and a call whose result is dropped serves to
  // clear the channel.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

// The sizes and flags are spelled out again in the labelled-entries test, so a change here needs
// the same change there.
protocol::Capabilities two_monitors() {
  protocol::Capabilities caps;
  caps.monitors = {{"DP-1", 2560, 1440, true}, {"HDMI-1", 1920, 1080, false}};
  return caps;
}

// One row: a message on a channel, received on one side; what changes.
struct Effects {
  // Each default means "no change", so a row that gives no Effects at all asserts that the message
  // is ignored, and other rows name only the fields that differ.
  bool peer_caps = false;
  bool keyframe = false;
  bool quality = false;
  bool monitor = false;
  std::uint64_t input_applied = 0;
  bool cursor = false;
  std::size_t chats = 0;
  bool pairing = false;
  bool challenge = false;
  bool proof = false;
  // Counted apart from the flags because the two do not go together: a key-frame request sets its
  // flag without an event, while a pairing acknowledgement posts an event and leaves no pending
  // change.
  std::size_t events = 0;
};
struct Row {
  const char* name;
  MachineRole side;
  Channel channel;
  ControlMessage message;
  Effects want;
};

TEST_F(ObserverFixture, MessagesActOnlyOnTheirChannelAndOnTheSideThatUsesThem) {
  const protocol::InputEvent key = protocol::InputEvent::Key{1, 0x1E, false, protocol::ButtonState::Down};
  const protocol::CursorMessage pos{protocol::CursorMessage::Position{1, 5, 6}};
  const protocol::ChatMessage chat{7, 8, protocol::ChatSender::Agent, "hi"};
  // Most messages appear once where they are taken and again on the wrong side or channel, where
  // nothing may happen. The goodbye row expects no effect because held input is released through
  // on_peer_goodbye, a separate call.
  const Row rows[] = {
      {"hello to the controller", MachineRole::Controller, Channel::Control, ControlMessage::Hello{two_monitors()}, {.peer_caps = true, .events = 1}},
      {"hello to the host", MachineRole::Host, Channel::Control, ControlMessage::Hello{two_monitors()}},
      {"caps update on input-fast", MachineRole::Controller, Channel::InputFast,
       ControlMessage::CapabilitiesUpdate{two_monitors()}},
      {"keyframe request to the host", MachineRole::Host, Channel::Control, ControlMessage::KeyframeRequest{}, {.keyframe = true}},
      {"keyframe request to the controller", MachineRole::Controller, Channel::Control,
       ControlMessage::KeyframeRequest{}},
      {"quality to the host", MachineRole::Host, Channel::Control,
       ControlMessage::SetQuality{protocol::QualityPreset::High}, {.quality = true}},
      {"quality to the controller", MachineRole::Controller, Channel::Control,
       ControlMessage::SetQuality{protocol::QualityPreset::High}},
      {"monitor to the host", MachineRole::Host, Channel::Control, ControlMessage::SelectMonitor{"DP-1"}, {.monitor = true, .events = 1}},
      {"monitor on the chat channel", MachineRole::Host, Channel::Chat, ControlMessage::SelectMonitor{"DP-1"}},
      {"input to the host", MachineRole::Host, Channel::InputReliable, ControlMessage::Input{key}, {.input_applied = 1}},
      {"input on control", MachineRole::Host, Channel::Control, ControlMessage::Input{key}},
      {"input on cursor", MachineRole::Host, Channel::Cursor, ControlMessage::Input{key}},
      {"input to the controller", MachineRole::Controller, Channel::InputReliable, ControlMessage::Input{key}},
      {"cursor to the controller", MachineRole::Controller, Channel::Cursor, ControlMessage::Cursor{pos}, {.cursor = true}},
      {"cursor on control", MachineRole::Controller, Channel::Control, ControlMessage::Cursor{pos}},
      {"cursor to the host", MachineRole::Host, Channel::Cursor, ControlMessage::Cursor{pos}},
      {"chat on chat", MachineRole::Host, Channel::Chat, ControlMessage::Chat{chat}, {.chats = 1}},
      {"chat on control", MachineRole::Controller, Channel::Control, ControlMessage::Chat{chat}},
      {"pairing offer", MachineRole::Controller, Channel::Control, ControlMessage::PairingOffer{"secret"}, {.pairing = true, .events = 1}},
      {"pairing ack", MachineRole::Host, Channel::Control, ControlMessage::PairingAck{}, {.events = 1}},
      {"pairing ack on chat", MachineRole::Host, Channel::Chat, ControlMessage::PairingAck{}},
      {"challenge to the controller", MachineRole::Controller, Channel::Control, ControlMessage::PairingChallenge{{1}},
       {.challenge = true}},
      {"challenge to the host", MachineRole::Host, Channel::Control, ControlMessage::PairingChallenge{{1}}},
      {"proof to the host", MachineRole::Host, Channel::Control, ControlMessage::PairingProof{{2}}, {.proof = true}},
      {"proof to the controller", MachineRole::Controller, Channel::Control, ControlMessage::PairingProof{{2}}},
      {"proof on chat", MachineRole::Host, Channel::Chat, ControlMessage::PairingProof{{2}}},
      {"reserved", MachineRole::Host, Channel::Control, ControlMessage::Reserved2{9}},
      {"goodbye", MachineRole::Host, Channel::Control, ControlMessage::Goodbye{}},
  };
  // One observer runs through all the rows, so whatever a row can leave behind is replaced or
  // cleared before the next message.
  for (const Row& r : rows) {
    // A failed EXPECT does not stop the loop; the trace tells which row it belongs to.
    SCOPED_TRACE(r.name);
    *pending->lock() = PendingChanges{};
    // The applied count belongs to the pump. With one pump for all rows, those after "input to the
    // host" would read 1 where they expect 0.
    pump = std::make_shared<base::Guarded<InputPump>>("input pump", std::make_unique<RecordingSink>());
    cursor = std::make_shared<CursorSlot>();
    // The observer has to be given the new objects as well, or it would go on feeding those of the
    // previous row while the checks read the new ones.
    observer.set_input_pump(pump);
    observer.set_cursor_slot(cursor);
    observer.set_session_side(r.side);
    // Comes after the setup calls so that the event count below covers the message alone.
    drain();

    observer.on_control_message(r.channel, r.message);
    // Copies the changes under the lock, which is released at the end of the statement, so the
    // checks run on a snapshot without holding it.
    const PendingChanges p = *pending->lock();
    EXPECT_EQ(p.peer_caps.has_value(), r.want.peer_caps);
    EXPECT_EQ(p.keyframe_requested, r.want.keyframe);
    EXPECT_EQ(p.quality.has_value(), r.want.quality);
    EXPECT_EQ(p.monitor_selection.has_value(), r.want.monitor);
    EXPECT_EQ(input_stats(pump).applied, r.want.input_applied);
    EXPECT_EQ(cursor->take().has_value(), r.want.cursor);
    EXPECT_EQ(p.chats.size(), r.want.chats);
    EXPECT_EQ(p.pairing_offer.has_value(), r.want.pairing);
    EXPECT_EQ(p.pairing_challenge.has_value(), r.want.challenge);
    EXPECT_EQ(p.pairing_proof.has_value(), r.want.proof);
    EXPECT_EQ(drain().size(), r.want.events);
  }

  // While the host's peer has yet to prove the pairing that let it in, only its proof is taken; its
  // lines wait, a bounded number of them; its input, quality, monitor, key-frame requests, pairing
  // offers and acknowledgements go nowhere.
  observer.set_session_side(MachineRole::Host);
  observer.set_peer_hearing(PeerHearing::ProofOnly);
  *pending->lock() = PendingChanges{};
  drain();
  // The pump is still the one made for the last table row, which applied nothing, so its count
  // starts from 0 here.
  observer.on_control_message(Channel::InputReliable, ControlMessage::Input{key});
  observer.on_control_message(Channel::Control, ControlMessage::PairingOffer{"secret"});
  observer.on_control_message(Channel::Control, ControlMessage::PairingAck{});
  observer.on_control_message(Channel::Control, ControlMessage::SetQuality{protocol::QualityPreset::High});
  observer.on_control_message(Channel::Control, ControlMessage::SelectMonitor{"DP-1"});
  observer.on_control_message(Channel::Control, ControlMessage::KeyframeRequest{});
  for (int i = 0; i < 100; ++i) observer.on_control_message(Channel::Chat, ControlMessage::Chat{chat});
  // Sent after the flood of chat lines on purpose: a full chat queue must not keep the proof out.
  observer.on_control_message(Channel::Control, ControlMessage::PairingProof{{3}});
  EXPECT_EQ(input_stats(pump).applied, 0u);
  EXPECT_TRUE(drain().empty());
  const PendingChanges held = *pending->lock();
  EXPECT_FALSE(held.pairing_offer);
  EXPECT_FALSE(held.quality);
  EXPECT_FALSE(held.monitor_selection);
  EXPECT_FALSE(held.keyframe_requested);
  // Of the 100 lines sent, 64 are kept and 36 are dropped. The lines are identical, so this fixes
  // the bound but not which of them survive.
  EXPECT_EQ(held.chats.size(), 64u);
  // Compares the bytes, not just the presence, so the proof must arrive unaltered.
  EXPECT_EQ(held.pairing_proof, (std::vector<std::uint8_t>{3}));

  // Once its session ended unproven, nothing of it is taken, not even a line or a proof.
  observer.set_peer_hearing(PeerHearing::Nothing);
  *pending->lock() = PendingChanges{};
  // A chat line and a proof were both accepted under ProofOnly; the same two messages are now
  // refused, and only the hearing has changed.
  observer.on_control_message(Channel::Chat, ControlMessage::Chat{chat});
  observer.on_control_message(Channel::Control, ControlMessage::PairingProof{{3}});
  observer.on_control_message(Channel::Control, ControlMessage::PairingOffer{"secret"});
  observer.on_control_message(Channel::InputReliable, ControlMessage::Input{key});
  EXPECT_EQ(input_stats(pump).applied, 0u);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(pending->lock()->chats.empty());
  EXPECT_FALSE(pending->lock()->pairing_proof);
  EXPECT_FALSE(pending->lock()->pairing_offer);
}

// A peer's monitor list goes to two places, the shared records and a PeerCaps event, and both must
// hold the same entries.
TEST_F(ObserverFixture, PeerCapabilitiesBecomeLabelledMonitorEntries) {
  observer.set_session_side(MachineRole::Controller);
  observer.on_control_message(Channel::Control, ControlMessage::Hello{two_monitors()});
  // The label is built from width and height: 2560 and 1440 give "2560x1440". The last two fields
  // have no counterpart in the capabilities set up above and come out as 0.
  const std::vector<MonitorEntry> expected = {{"DP-1", "2560x1440", 2560, 1440, true, 0, 0},
                                              {"HDMI-1", "1920x1080", 1920, 1080, false, 0, 0}};
  EXPECT_EQ(records->shared.peer_monitors(), expected);
  auto e = drain();
  // ASSERT rather than EXPECT, because indexing an empty vector on the next line would be
  // undefined behaviour.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].get_if<EngineEvent::PeerCaps>()->monitors, expected);
  // A peer that reports no monitors gives an empty list, not a placeholder entry.
  EXPECT_TRUE(peer_monitor_entries({}).empty());
}

// The requests form one sequence: the observer and the records remember earlier ones, so each
// result depends on those before it and the order of the lines matters.
TEST_F(ObserverFixture, PeerQualityRequestsQueueOnlyRealChanges) {
  observer.set_session_side(MachineRole::Host);
  // Clears the pending changes first, so the returned copy shows only what this one request
  // queued.
  const auto ask = [&](protocol::QualityPreset preset) {
    *pending->lock() = PendingChanges{};
    observer.on_control_message(Channel::Control, ControlMessage::SetQuality{preset});
    return *pending->lock();
  };
  // The first auto queues nothing but still names the quality.
  EXPECT_FALSE(ask(QualityPreset::Auto).quality);
  // The recorded name changes even though nothing was queued, so the status can say "auto" without
  // a pending change to apply.
  EXPECT_EQ(records->shared.quality(), "auto");
  PendingChanges high = ask(QualityPreset::High);
  EXPECT_EQ(high.quality, QualityPreset::High);
  // The parameters are queued along with the preset, so whoever applies the change gets both from
  // one snapshot.
  EXPECT_EQ(high.quality_params, (QualityParams{60, 12000, 2560, 1440}));
  // Auto after High is a real change and is queued with its own parameters: 12000 goes back to
  // 6000, and 2560x1440 to 1920x1080. The same request repeated right after it queues nothing.
  PendingChanges back = ask(QualityPreset::Auto);
  EXPECT_EQ(back.quality, QualityPreset::Auto);
  EXPECT_EQ(back.quality_params, (QualityParams{60, 6000, 1920, 1080}));
  EXPECT_FALSE(ask(QualityPreset::Auto).quality);
  // Unlike a repeated Auto, a repeated Low is queued both times.
  EXPECT_EQ(ask(QualityPreset::Low).quality, QualityPreset::Low);
  EXPECT_EQ(ask(QualityPreset::Low).quality, QualityPreset::Low);
}

TEST_F(ObserverFixture, SessionReportsCarryThePeerAndTheEndTexts) {
  observer.on_session_ended(node::SessionEndCause::of(node::SessionEndCause::Kind::User));
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);  // no peer known: no PeerOffline
  EXPECT_EQ(first[0].get_if<EngineEvent::SessionEnded>()->code, "user_disconnect");

  observer.on_state_changed(MachineRole::Host, "ConsentPrompted");
  // The prompt also makes its controller the known peer; that is where the PeerOffline at the end
  // of the session gets its device id.
  observer.on_consent_prompt("ctl-9", "ctl-9-ctrl-1", true, true);
  EXPECT_EQ(records->shared.pending_consent(), "ctl-9");
  observer.on_session_ended(node::SessionEndCause::rejected(protocol::SignalingRejectReason::Timeout));
  auto e = drain();
  // The prompt posts two events, ConsentPrompt and PeerOnline, and the end posts two, PeerOffline
  // before SessionEnded. With the state change in front, that makes five, and the indexes below
  // rely on this order.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[1].get_if<EngineEvent::ConsentPrompt>()->ai_session, true);
  EXPECT_EQ(e[1].get_if<EngineEvent::ConsentPrompt>()->proves_pairing, true);
  // Asked after the session has ended: the answer from the last prompt is still kept, whereas the
  // pending consent is cleared by the end.
  EXPECT_TRUE(observer.prompt_proves_pairing());
  EXPECT_EQ(e[2].get_if<EngineEvent::PeerOnline>()->device_id, "ctl-9");
  EXPECT_EQ(e[3].get_if<EngineEvent::PeerOffline>()->device_id, "ctl-9");
  const auto* ended = e[4].get_if<EngineEvent::SessionEnded>();
  // The cause text joins the kind and the reject reason, so a rejection for Timeout reads
  // "Rejected(Timeout)".
  EXPECT_EQ(ended->cause, "Rejected(Timeout)");
  EXPECT_EQ(ended->message, "Nobody at the host answered the connection request in time.");
  EXPECT_FALSE(records->shared.pending_consent());
}

// The key goes down and no release follows, as when a peer leaves with a key pressed. Without the
// release on goodbye it would stay down on the host.
TEST_F(ObserverFixture, GoodbyeReleasesHeldInput) {
  observer.set_session_side(MachineRole::Host);
  // Without this call the observer has no pump from this fixture, and the key would never show up
  // in its statistics.
  observer.set_input_pump(pump);
  observer.on_control_message(Channel::InputReliable,
                              ControlMessage::Input{protocol::InputEvent::Key{1, 0x1E, false, protocol::ButtonState::Down}});
  EXPECT_EQ(input_stats(pump).held, 1u);
  observer.on_peer_goodbye(protocol::ControlDisconnectReason::User);
  EXPECT_EQ(input_stats(pump).held, 0u);
  // The release is made with a single all-keys-up, counted apart from the applied events.
  EXPECT_EQ(input_stats(pump).all_keys_up, 1u);
}

// The service's reachability reaches the page: an error that names the URL and the reason when it is
// lost, a notice when it is back.
TEST_F(ObserverFixture, TheSignalingServicesReachabilityIsAnErrorThenANotice) {
  // The reason is passed on unchanged as the error's message, while the code and the hint are
  // added by the observer.
  observer.on_signaling_status(false, "cannot reach the signaling service at http://svc: connect: Connection refused");
  observer.on_signaling_status(true, "");
  const auto e = drain();
  ASSERT_EQ(e.size(), 2u);
  const auto* error = e[0].get_if<EngineEvent::Error>();
  // get_if gives null for an event of another kind, so this has to stop the test before the
  // pointer is used.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "signaling_unreachable");
  EXPECT_EQ(error->message, "cannot reach the signaling service at http://svc: connect: Connection refused");
  EXPECT_EQ(error->hint, std::string(kServiceUnreachableHint));
  ASSERT_TRUE(e[1].get_if<EngineEvent::Info>());
  EXPECT_EQ(e[1].get_if<EngineEvent::Info>()->message, std::string(kServiceReachableText));
}

TEST_F(ObserverFixture, AFullEventChannelLosesEventsButNotState) {
  // Room for one event and no reader: the first state change fills it, and later events must be
  // dropped without waiting, or this single-threaded test would hang.
  auto tiny = std::make_shared<EventChannel>(1);
  // A second observer with its own channel but the fixture's records, so the state can be checked
  // there although its events were lost.
  EngineObserver o(tiny, pending, records);
  o.on_state_changed(MachineRole::Host, "Registering");
  o.on_state_changed(MachineRole::Host, "Online");
  o.on_consent_prompt("c", "s", false, false);
  EXPECT_EQ(tiny->size(), 1u);
  // The records hold the latest state, not the one whose event got through: "Registering" came
  // first, yet "Online" is what a reader sees.
  EXPECT_EQ(records->shared.machine_state(MachineRole::Host), "Online");
  EXPECT_EQ(records->shared.peer(), "c");
}

TEST_F(ObserverFixture, AnIllegalTransitionWritesOneLineAndChangesNothing) {
  // Has to exist before the call, since it can only collect lines written during its lifetime.
  base::DiagCapture capture;
  observer.on_illegal_transition(MachineRole::Host, "Disconnected", "HeartbeatDue");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[engine] tolerated illegal transition: HeartbeatDue in host::Disconnected"});
  // The refused transition goes to the diagnostics only; no event is posted for it.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace engine
