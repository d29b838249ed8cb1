// SessionAction: what a machine step asks the node to do, and the result of one step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session_runtime/session_roles.hpp"
#include "session_runtime/session_state.hpp"
#include "protocol/signaling_envelope.hpp"

namespace node::actions {

struct SendEnvelope { protocol::SignalingEnvelope envelope; bool operator==(const SendEnvelope&) const = default; };
struct ArmTimer {
  TimerKind kind = TimerKind::HostConsent;
  std::uint64_t deadline_ms = 0;
  bool operator==(const ArmTimer&) const = default;
};
struct CancelTimer { TimerKind kind = TimerKind::HostConsent; bool operator==(const CancelTimer&) const = default; };
struct PromptConsent {
  std::string controller_device_id;
  std::string session_id;
  bool ai_session = false;
  bool proves_pairing = false;  // the request's capabilities carry FeatureFlags::kPairingProof
  bool operator==(const PromptConsent&) const = default;
};
struct ComposeAnswer { std::string offer_sdp; bool operator==(const ComposeAnswer&) const = default; };
struct ComposeOffer { bool operator==(const ComposeOffer&) const = default; };
struct AddRemoteCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const AddRemoteCandidate&) const = default;
};
struct HostMediaStart { bool operator==(const HostMediaStart&) const = default; };
struct HostMediaStop { bool operator==(const HostMediaStop&) const = default; };
struct ViewerMediaStart { bool operator==(const ViewerMediaStart&) const = default; };
struct ViewerMediaStop { bool operator==(const ViewerMediaStop&) const = default; };
struct SessionEstablished { std::string session_id; bool operator==(const SessionEstablished&) const = default; };
struct SessionEnded { SessionEndCause cause; bool operator==(const SessionEnded&) const = default; };

}  // namespace node::actions

namespace node {

// The variant index is the action's number.
using SessionAction =
    std::variant<actions::SendEnvelope, actions::ArmTimer, actions::CancelTimer, actions::PromptConsent,
                 actions::ComposeAnswer, actions::ComposeOffer, actions::AddRemoteCandidate,
                 actions::HostMediaStart, actions::HostMediaStop, actions::ViewerMediaStart,
                 actions::ViewerMediaStop, actions::SessionEstablished, actions::SessionEnded>;

// IllegalTransition: the machine refused the event in its current state (display names of both).
struct IllegalTransition {
  std::string state;
  std::string event;
  bool operator==(const IllegalTransition&) const = default;
};

// StepResult: the actions of one step, in the order the node carries them out, or the refusal. A
// refused step changes nothing (except that the event's message id has been remembered).
struct StepResult {
  std::vector<SessionAction> actions;
  std::optional<IllegalTransition> illegal;

  bool ok() const { return !illegal.has_value(); }
  static StepResult refused(std::string_view state, std::string_view event) {
    return StepResult{{}, IllegalTransition{std::string(state), std::string(event)}};
  }
};

}  // namespace node
