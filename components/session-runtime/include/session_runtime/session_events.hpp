// The events fed to the host and controller session machines.
//
// Each event is a small record with its display name (kName, used in reports of illegal transitions).
// HostEvent and ControllerEvent list them in their fixed order: the variant index is the event number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/capabilities.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node::events {

struct Start {
  static constexpr std::string_view kName = "Start";
  protocol::Capabilities capabilities;  // of this machine
};
struct Registered { static constexpr std::string_view kName = "Registered"; };
struct RegistrationFailed { static constexpr std::string_view kName = "RegistrationFailed"; };
struct HeartbeatDue { static constexpr std::string_view kName = "HeartbeatDue"; };

// Host events.
struct IncomingRequest {
  static constexpr std::string_view kName = "IncomingRequest";
  std::string message_id;
  std::string from_device_id;
  std::string session_id;  // empty when the request carried none
  protocol::Capabilities capabilities;  // of the requester
};
struct ConsentAccepted {
  static constexpr std::string_view kName = "ConsentAccepted";
  std::string session_secret;
};
struct ConsentRejected { static constexpr std::string_view kName = "ConsentRejected"; };
struct ConsentTimeout { static constexpr std::string_view kName = "ConsentTimeout"; };
struct OfferReceived {
  static constexpr std::string_view kName = "OfferReceived";
  std::string message_id;
  std::string sdp;
};
struct AnswerComposed {
  static constexpr std::string_view kName = "AnswerComposed";
  std::string sdp;
};
struct CancelReceived {
  static constexpr std::string_view kName = "CancelReceived";
  std::string message_id;
};
struct Stop { static constexpr std::string_view kName = "Stop"; };

// Controller events.
struct Connect {
  static constexpr std::string_view kName = "Connect";
  std::string target_device_id;
};
struct AcceptReceived {
  static constexpr std::string_view kName = "AcceptReceived";
  std::string message_id;
  std::string session_secret;
};
struct RejectReceived {
  static constexpr std::string_view kName = "RejectReceived";
  std::string message_id;
  protocol::SignalingRejectReason reason = protocol::SignalingRejectReason::Busy;
};
struct OfferComposed {
  static constexpr std::string_view kName = "OfferComposed";
  std::string sdp;
};
struct AnswerReceived {
  static constexpr std::string_view kName = "AnswerReceived";
  std::string message_id;
  std::string sdp;  // already applied to the transport by the node
};
struct RequestTimeout { static constexpr std::string_view kName = "RequestTimeout"; };
struct Cancel { static constexpr std::string_view kName = "Cancel"; };
struct CollisionDetected {
  static constexpr std::string_view kName = "CollisionDetected";
  std::string peer_device_id;
};
struct Disconnect { static constexpr std::string_view kName = "Disconnect"; };

// Events of both machines.
struct IceCandidateReceived {
  static constexpr std::string_view kName = "IceCandidateReceived";
  std::string message_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
};
struct ConnectTimeout { static constexpr std::string_view kName = "ConnectTimeout"; };
struct DataChannelOpen { static constexpr std::string_view kName = "DataChannelOpen"; };
struct DisconnectReceived {
  static constexpr std::string_view kName = "DisconnectReceived";
  std::string message_id;
  protocol::ControlDisconnectReason reason = protocol::ControlDisconnectReason::User;
};
struct TransportFailed {
  static constexpr std::string_view kName = "TransportFailed";
  std::string reason;  // what broke, for people (free of SDP material): the detail of the end
};

}  // namespace node::events

namespace node {

using HostEvent = std::variant<events::Start, events::Registered, events::RegistrationFailed,
                               events::HeartbeatDue, events::IncomingRequest, events::ConsentAccepted,
                               events::ConsentRejected, events::ConsentTimeout, events::OfferReceived,
                               events::AnswerComposed, events::CancelReceived, events::IceCandidateReceived,
                               events::ConnectTimeout, events::DataChannelOpen, events::DisconnectReceived,
                               events::TransportFailed, events::Stop>;

using ControllerEvent =
    std::variant<events::Start, events::Registered, events::RegistrationFailed, events::HeartbeatDue,
                 events::Connect, events::AcceptReceived, events::RejectReceived, events::OfferComposed,
                 events::AnswerReceived, events::RequestTimeout, events::ConnectTimeout, events::Cancel,
                 events::CollisionDetected, events::IceCandidateReceived, events::DataChannelOpen,
                 events::DisconnectReceived, events::TransportFailed, events::Disconnect>;

// event_name(): the display name of the event ("IncomingRequest").
std::string_view event_name(const HostEvent& event);
std::string_view event_name(const ControllerEvent& event);

// inbound_message_id(): the message id of an event that came from a received envelope (checked against
// the machine's history of seen ids), or none for every other event.
std::optional<std::string_view> inbound_message_id(const HostEvent& event);
std::optional<std::string_view> inbound_message_id(const ControllerEvent& event);

}  // namespace node
