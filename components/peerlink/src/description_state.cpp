/*
 * Carries out the offer/answer steps on the stored descriptions. A description composed here first
 * passes through handle_created(), which fixes its origin and remembers its text; handle_apply()
 * later compares a local offer or answer with that text. Applying then checks the state move,
 * fills the slots, changes the state and queues an event for poll_event().
 */
#include "description_state.hpp"

#include "base/log.hpp"
#include "rtc/sdp/readers.hpp"

namespace peerlink::detail {

namespace {

constexpr std::string_view kLog = "peerlink::peer_connection::internal: ";

}  // namespace

base::Result<RTCSessionDescription> DescriptionState::handle_created(RTCSdpType type,
                                                                     rtc::sdp::SessionDescription d) {
  // Version 0 doubles as the mark that no origin has been kept yet. If the first description has
  // version 5, the next ones get 6 and 7 under the same session id.
  if (origin_session_version_ == 0) {
    origin_session_id_ = d.origin.session_id;
    origin_session_version_ = d.origin.session_version;
  } else {
    d.origin.session_id = origin_session_id_;
    d.origin.session_version = ++origin_session_version_;
  }
  std::string text = d.marshal();
  // A failed reparse returns before the remembered text changes, but the version counter has
  // already advanced.
  ORV_ASSIGN_OR_RETURN(auto parsed, rtc::sdp::parse(text));
  (type == RTCSdpType::Offer ? last_offer_ : last_answer_) = text;
  return RTCSessionDescription{type, std::move(text), std::move(parsed)};
}

base::Status DescriptionState::handle_apply(const RTCSessionDescription& d, StateChangeOp op,
                                            RTCSignalingState next) {
  if (d.sdp_type == RTCSdpType::Unspecified) {
    return base::invalid_input("provided value is not a valid enum value of type SDPType");
  }
  const bool local = op == StateChangeOp::SetLocal;
  if (local && d.sdp_type == RTCSdpType::Offer && d.sdp != last_offer_) {
    return base::invalid_input("new sdp does not match previous offer");
  }
  if (local && (d.sdp_type == RTCSdpType::Answer || d.sdp_type == RTCSdpType::Pranswer) && d.sdp != last_answer_) {
    return base::invalid_input("new sdp does not match previous answer");
  }
  // Every check that can refuse comes before the first slot is written, so a refused description
  // leaves the slots, state and events alone.
  ORV_ASSIGN_OR_RETURN(RTCSignalingState state, check_next_signaling_state(state_, next, op, d.sdp_type));
  auto& s = slots_;
  switch (d.sdp_type) {
    case RTCSdpType::Offer:
    case RTCSdpType::Pranswer: (local ? s.pending_local : s.pending_remote) = d; break;
    case RTCSdpType::Answer:
      if (local) {
        s.current_local = d;
        // A local answer settles the remote offer that was pending, so that offer becomes current
        // along with it; a remote answer does the reverse.
        s.current_remote = std::move(s.pending_remote);
      } else {
        s.current_remote = d;
        s.current_local = std::move(s.pending_local);
      }
      // Needed even for the slot moved from above: a moved-from optional still holds a value and
      // would count as pending.
      s.pending_local.reset();
      s.pending_remote.reset();
      break;
    case RTCSdpType::Rollback: (local ? s.pending_local : s.pending_remote).reset(); break;
    case RTCSdpType::Unspecified: break;
  }
  set_state(state, std::string(local ? "local " : "remote ") + to_string(d.sdp_type) + " applied");
  events_.push_back(SignalingStateChange{state});
  return {};
}

std::optional<SignalingStateChange> DescriptionState::poll_event() {
  if (events_.empty()) return std::nullopt;
  SignalingStateChange e = events_.front();
  events_.pop_front();
  return e;
}

void DescriptionState::set_state(RTCSignalingState next, std::string_view reason) {
  base::diag(kLog, "signaling state " + to_string(state_) + " -> " + to_string(next) + " (" + std::string(reason) + ")");
  state_ = next;
}

}  // namespace peerlink::detail
