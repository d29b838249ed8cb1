// Which channel each control message travels on, where it is accepted, and which role sends it.
#include "protocol/data_channel.hpp"

namespace protocol {

// Picks the channel to send on. Kinds without a case go to Control, and that includes Goodbye and
// the two reserved kinds, although is_accepted_on() treats those differently.
DataChannel channel_for(const ControlMessage& message) {
  switch (message.kind()) {
    case ControlMessageKind::Input: {
      // The pointer is used without a null test, relying on kind() being Input exactly when the
      // message holds an Input.
      const auto& input = message.get_if<ControlMessage::Input>()->event;
      return input.get_if<InputEvent::MouseMove>() ? DataChannel::InputFast : DataChannel::InputReliable;
    }
    case ControlMessageKind::Cursor:
      return DataChannel::Cursor;
    case ControlMessageKind::Chat:
      return DataChannel::Chat;
    default:
      return DataChannel::Control;
  }
}

// The receiving side is looser than channel_for() in two places: Goodbye is taken on any channel,
// and input on either input channel whatever the event, so a mouse move on InputReliable is
// accepted.
bool is_accepted_on(const ControlMessage& message, DataChannel channel) {
  switch (message.kind()) {
    // The reserved kinds are refused on all channels, even on Control, where channel_for() would
    // put them.
    case ControlMessageKind::Reserved2:
    case ControlMessageKind::Reserved3:
      return false;
    case ControlMessageKind::Goodbye:
      return true;
    case ControlMessageKind::Input:
      return channel == DataChannel::InputFast || channel == DataChannel::InputReliable;
    case ControlMessageKind::Cursor:
      return channel == DataChannel::Cursor;
    case ControlMessageKind::Chat:
      return channel == DataChannel::Chat;
    default:
      return channel == DataChannel::Control;
  }
}

ControlSenderRole sender_role(ControlMessageKind kind) {
  switch (kind) {
    case ControlMessageKind::Reserved2:
    case ControlMessageKind::Reserved3:
      return ControlSenderRole::Nobody;
    case ControlMessageKind::Cursor:
    case ControlMessageKind::PairingChallenge:
      return ControlSenderRole::Host;
    case ControlMessageKind::PairingProof:
    case ControlMessageKind::KeyframeRequest:
    case ControlMessageKind::SetQuality:
    case ControlMessageKind::SelectMonitor:
    case ControlMessageKind::Input:
      return ControlSenderRole::Controller;
    // Covers Hello, CapabilitiesUpdate, Goodbye, Chat, PairingOffer and PairingAck. A new kind
    // lands here too, so one that belongs to a single side needs its own case.
    default:
      return ControlSenderRole::Either;
  }
}

bool may_be_sent_by(ControlMessageKind kind, ControlSenderRole peer_role) {
  ControlSenderRole expected = sender_role(kind);
  if (expected == ControlSenderRole::Nobody) return false;
  // The peer must be one concrete side. Without this test, a peer_role of Either would pass for
  // the kinds that either side may send.
  if (peer_role != ControlSenderRole::Host && peer_role != ControlSenderRole::Controller) return false;
  return expected == ControlSenderRole::Either || expected == peer_role;
}

}  // namespace protocol
