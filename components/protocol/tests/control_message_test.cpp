// The channel table, the sender roles and the diagnostic prints of control messages.
#include "protocol/control_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/data_channel.hpp"

namespace protocol {
namespace {

using M = ControlMessage;

// Each row is checked two ways: channel_for gives the one channel a message goes out on, and
// is_accepted_on is asked about all five channels. The two answers differ on purpose. Reserved2
// and Reserved3 still map to Control for sending, yet their empty list means a receiver refuses
// them everywhere, while Goodbye goes out on Control and is accepted on any channel.
TEST(ControlMessageChannels, EachKindTravelsAndIsAcceptedOnItsOwnChannel) {
  struct Case {
    const char* name;
    ControlMessage message;
    DataChannel sent_on;
    // Channels left out of this list are asserted to be refused, not skipped, so the list must be
    // complete for its message.
    std::vector<DataChannel> accepted_on;
  };
  const std::vector<DataChannel> control = {DataChannel::Control};
  // This serves both as the accepted set of Goodbye and as the list of channels the loops walk, so
  // a channel not listed here gets no check at all.
  const std::vector<DataChannel> all = {DataChannel::Control, DataChannel::InputFast, DataChannel::InputReliable,
                                        DataChannel::Cursor, DataChannel::Chat};
  // The receiver does not tell the two input channels apart: a MouseMove is sent on InputFast but
  // must also be accepted on InputReliable, and a Key the other way round.
  const std::vector<DataChannel> inputs = {DataChannel::InputFast, DataChannel::InputReliable};
  const std::vector<Case> cases = {
      {"hello", M::Hello{}, DataChannel::Control, control},
      {"capabilities update", M::CapabilitiesUpdate{}, DataChannel::Control, control},
      {"reserved2", M::Reserved2{1}, DataChannel::Control, {}},
      {"reserved3", M::Reserved3{1}, DataChannel::Control, {}},
      {"keyframe request", M::KeyframeRequest{}, DataChannel::Control, control},
      {"set quality", M::SetQuality{}, DataChannel::Control, control},
      {"select monitor", M::SelectMonitor{"m"}, DataChannel::Control, control},
      {"goodbye", M::Goodbye{}, DataChannel::Control, all},
      {"mouse move", M::Input{InputEvent::MouseMove{}}, DataChannel::InputFast, inputs},
      {"key", M::Input{InputEvent::Key{}}, DataChannel::InputReliable, inputs},
      {"all keys up", M::Input{InputEvent::AllKeysUp{}}, DataChannel::InputReliable, inputs},
      {"cursor", M::Cursor{CursorMessage::Hidden{}}, DataChannel::Cursor, {DataChannel::Cursor}},
      {"chat", M::Chat{}, DataChannel::Chat, {DataChannel::Chat}},
      {"pairing offer", M::PairingOffer{"x"}, DataChannel::Control, control},
      {"pairing ack", M::PairingAck{}, DataChannel::Control, control},
      {"pairing challenge", M::PairingChallenge{{1}}, DataChannel::Control, control},
      {"pairing proof", M::PairingProof{{1}}, DataChannel::Control, control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channel_for(c.message), c.sent_on);
    for (auto channel : all) {
      // For the cursor row this is true once and false four times, so accepting a message too
      // widely fails just as refusing it does.
      bool expected = std::find(c.accepted_on.begin(), c.accepted_on.end(), channel) != c.accepted_on.end();
      EXPECT_EQ(is_accepted_on(c.message, channel), expected) << to_string(channel);
    }
  }
  // Labels must survive a round trip for each channel, and the lookup is case-sensitive: "Control"
  // finds nothing.
  for (auto channel : all) EXPECT_EQ(data_channel_from_label(to_string(channel)), channel);
  EXPECT_EQ(data_channel_from_label("Control"), std::nullopt);
  EXPECT_EQ(to_string(DataChannel::InputReliable), "input-reliable");
}

TEST(ControlMessageChannels, OnlyTheRoleThatSendsAKindMayHaveSentIt) {
  using K = ControlMessageKind;
  using Role = ControlSenderRole;
  struct Case {
    K kind;
    bool from_host;
    bool from_controller;
  };
  const Case cases[] = {{K::Hello, true, true},          {K::Reserved2, false, false}, {K::KeyframeRequest, false, true},
                        {K::SetQuality, false, true},    {K::SelectMonitor, false, true}, {K::Goodbye, true, true},
                        {K::Input, false, true},         {K::Cursor, true, false},   {K::Chat, true, true},
                        {K::PairingOffer, true, true},   {K::PairingAck, true, true},
                        {K::PairingChallenge, true, false}, {K::PairingProof, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.kind));
    EXPECT_EQ(may_be_sent_by(c.kind, Role::Host), c.from_host);
    EXPECT_EQ(may_be_sent_by(c.kind, Role::Controller), c.from_controller);
    // Either is not a sender, so the answer is false even for Hello, Goodbye and Chat, which both
    // real roles may send.
    EXPECT_FALSE(may_be_sent_by(c.kind, Role::Either));
  }
}

TEST(ControlMessageText, NamesAndPrintsNeverShowSecretsOrTypedText) {
  EXPECT_EQ(to_string(QualityPreset::Balanced), "balanced");
  EXPECT_EQ(quality_preset_from_string("high"), QualityPreset::High);
  EXPECT_EQ(quality_preset_from_string("High"), std::nullopt);
  EXPECT_EQ(to_string(ControlDisconnectReason::TransportError), "transport_error");
  EXPECT_EQ(to_string(MouseButton::X1), "X1");
  // A value outside the enum prints its number instead of failing, so a bad value stays visible in
  // a log.
  EXPECT_EQ(to_string(static_cast<QualityPreset>(9)), "unknown(9)");
  EXPECT_EQ(to_string(ChatSender::Agent), "agent");

  EXPECT_EQ(fmt_debug(M::PairingOffer{"c0ffee"}), "PairingOffer { secret: \"<redacted>\" }");
  // Typed text is replaced by its length in bytes: "hunter2" gives 7, and the 13 bytes of "private
  // words" below are treated alike. The sequence number and the other fields stay readable.
  EXPECT_EQ(fmt_debug(M::Input{InputEvent::Text{3, "hunter2"}}), "Input { event: Text { seq: 3, text: <7 bytes> } }");
  EXPECT_EQ(fmt_debug(M::Chat{ChatMessage{1, 2, ChatSender::User, "private words"}}),
            "Chat { id: 1, ts_ms: 2, sender: user, body: <13 bytes> }");
  EXPECT_EQ(fmt_debug(M::KeyframeRequest{}), "KeyframeRequest");
  EXPECT_EQ(fmt_debug(M::Hello{Capabilities{{}, {MonitorInfo{"D1", 1, 2, true}}, 50000, FeatureFlags{7}}}),
            "Hello { capabilities: Capabilities { encoders: [], monitors: [MonitorInfo { monitor_id: \"D1\", "
            "width_px: 1, height_px: 2, is_primary: true }], max_bitrate_kbps: 50000, features: 7 } }");
  EXPECT_EQ(InputEvent(InputEvent::Wheel{9, 1, 2}).seq(), 9u);
  // AllKeysUp carries a reason but no sequence number, so seq() answers 0 for it, whereas Wheel
  // returns its own 9.
  EXPECT_EQ(InputEvent(InputEvent::AllKeysUp{}).seq(), 0u);
}

}  // namespace
}  // namespace protocol
