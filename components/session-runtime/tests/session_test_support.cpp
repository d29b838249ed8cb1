/*
 * Renders signaling bodies and session actions as one-line strings that can be compared with plain
 * literals. A list of actions goes through the single-action overload one by one, and that
 * overload hands the body of a sent envelope to describe_body. Both dispatch with std::visit over
 * a set of lambdas that has no catch-all, so a new alternative in either variant needs its own
 * lambda here. Nothing is stored between calls.
 */
#include "session_test_support.hpp"

#include <type_traits>

namespace node::testing {
namespace {

// Inherits the call operator of each lambda it is built from; the using declaration puts them in
// one overload set, so std::visit picks by argument type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string opt(const std::optional<std::string>& value) { return value ? *value : "-"; }

}  // namespace

std::string describe_body(const protocol::SignalingBody& body) {
  using B = protocol::SignalingBody;
  // std::visit needs one return type from all lambdas, hence the explicit std::string on those
  // that return a bare literal.
  return std::visit(
      Overloaded{
          [](const B::Register&) -> std::string { return "register"; },
          [](const B::Heartbeat&) -> std::string { return "heartbeat"; },
          [](const B::ConnectRequest& b) -> std::string {
            return "connect_request{features=" + std::to_string(b.capabilities.features.bits) + "}";
          },
          [](const B::Accept& b) -> std::string { return "accept{" + b.session_secret + "}"; },
          [](const B::Reject& b) -> std::string { return "reject{" + protocol::to_string(b.reason) + "}"; },
          [](const B::Offer& b) -> std::string { return "offer{" + b.sdp + "}"; },
          [](const B::Answer& b) -> std::string { return "answer{" + b.sdp + "}"; },
          [](const B::IceCandidate& b) -> std::string {
            // A missing mid or line index prints as "-", which keeps it apart from index 0:
            // candidate "c" with neither gives "ice_candidate{c,-,-}".
            return "ice_candidate{" + b.candidate + "," + opt(b.sdp_mid) + "," +
                   (b.sdp_mline_index ? std::to_string(*b.sdp_mline_index) : "-") + "}";
          },
          [](const B::IceComplete&) -> std::string { return "ice_complete"; },
          [](const B::Cancel& b) -> std::string { return "cancel{" + protocol::to_string(b.reason) + "}"; },
          [](const B::Disconnect& b) -> std::string { return "disconnect{" + protocol::to_string(b.reason) + "}"; },
          [](const B::Error& b) -> std::string { return "error{" + std::to_string(b.code) + "}"; },
      },
      body.value);
}

std::string describe(const SessionAction& action) {
  return std::visit(
      Overloaded{
          [](const actions::SendEnvelope& a) {
            // The message id and sender are left out, so two sends that differ only there give the
            // same text.
            return "send " + describe_body(a.envelope.body) + " to " + a.envelope.to_device_id + " in " +
                   opt(a.envelope.session_id);
          },
          [](const actions::ArmTimer& a) {
            return "arm " + std::string(to_string(a.kind)) + " at " + std::to_string(a.deadline_ms);
          },
          [](const actions::CancelTimer& a) { return "cancel " + std::string(to_string(a.kind)); },
          [](const actions::PromptConsent& a) {
            // " proves" is appended only when the flag is set, whereas ai= is printed as 0 or 1
            // either way.
            return "prompt " + a.controller_device_id + " " + a.session_id + " ai=" + (a.ai_session ? "1" : "0") +
                   (a.proves_pairing ? " proves" : "");
          },
          [](const actions::ComposeAnswer& a) { return "compose_answer " + a.offer_sdp; },
          [](const actions::ComposeOffer&) { return std::string("compose_offer"); },
          [](const actions::AddRemoteCandidate& a) {
            return "add_candidate " + a.candidate + " " + opt(a.sdp_mid) + " " +
                   (a.sdp_mline_index ? std::to_string(*a.sdp_mline_index) : "-");
          },
          [](const actions::HostMediaStart&) { return std::string("host_media_start"); },
          [](const actions::HostMediaStop&) { return std::string("host_media_stop"); },
          [](const actions::ViewerMediaStart&) { return std::string("viewer_media_start"); },
          [](const actions::ViewerMediaStop&) { return std::string("viewer_media_stop"); },
          [](const actions::SessionEstablished& a) { return "established " + a.session_id; },
          [](const actions::SessionEnded& a) {
            // The detail follows in parentheses only when it is not empty.
            return "ended " + to_string(a.cause) + (a.cause.detail.empty() ? "" : " (" + a.cause.detail + ")");
          },
      },
      action);
}

// Keeps the order and length of the input; an empty list gives an empty result.
std::vector<std::string> describe(const std::vector<SessionAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(describe(a));
  return out;
}

}  // namespace node::testing
