/*
 * Decides signaling moves with pure functions that keep no state. One maps an operation and
 * description type to a target state, and the other accepts that target only if a fixed table
 * lists the whole move from the current state. The caller stores the result. A separate scan reads
 * the DTLS role from a description's media sections.
 */
#include "signaling_state.hpp"

namespace peerlink {

RTCSignalingState proposed_signaling_state(StateChangeOp op, RTCSdpType type) {
  const bool local = op == StateChangeOp::SetLocal;
  switch (type) {
    case RTCSdpType::Offer: return local ? RTCSignalingState::HaveLocalOffer : RTCSignalingState::HaveRemoteOffer;
    case RTCSdpType::Pranswer:
      return local ? RTCSignalingState::HaveLocalPranswer : RTCSignalingState::HaveRemotePranswer;
    case RTCSdpType::Answer:
    case RTCSdpType::Rollback: return RTCSignalingState::Stable;
    case RTCSdpType::Unspecified: break;
  }
  return RTCSignalingState::Unspecified;
}

base::Result<RTCSignalingState> check_next_signaling_state(RTCSignalingState current, RTCSignalingState next,
                                                           StateChangeOp op, RTCSdpType type) {
  using S = RTCSignalingState;
  using T = RTCSdpType;
  constexpr auto L = StateChangeOp::SetLocal;
  constexpr auto R = StateChangeOp::SetRemote;
  // Tested before the table, which has no rollback row from Stable; without this, the general
  // error below would be returned instead.
  if (type == T::Rollback && current == S::Stable) return base::state_error("can't rollback from stable state");
  struct Move {
    S from;
    StateChangeOp op;
    T type;
    S to;
  };
  static constexpr Move kAllowed[] = {
      {S::Stable, L, T::Offer, S::HaveLocalOffer},
      {S::Stable, R, T::Offer, S::HaveRemoteOffer},
      {S::HaveLocalOffer, L, T::Offer, S::HaveLocalOffer},
      {S::HaveLocalOffer, L, T::Rollback, S::Stable},
      {S::HaveLocalOffer, R, T::Answer, S::Stable},
      {S::HaveLocalOffer, R, T::Pranswer, S::HaveRemotePranswer},
      {S::HaveRemoteOffer, L, T::Answer, S::Stable},
      {S::HaveRemoteOffer, L, T::Pranswer, S::HaveLocalPranswer},
      {S::HaveRemoteOffer, R, T::Rollback, S::Stable},
      {S::HaveLocalPranswer, L, T::Answer, S::Stable},
      {S::HaveRemotePranswer, R, T::Answer, S::Stable},
  };
  // All four fields must match: HaveLocalOffer, SetRemote and Answer pass with next Stable, but
  // fail with any other next. No row starts at Unspecified or Closed, so those states end in the
  // error.
  for (const auto& m : kAllowed) {
    if (m.from == current && m.op == op && m.type == type && m.to == next) return next;
  }
  // The flag tells whether the operation was SetLocal.
  const std::string flag = op == L ? "true" : "false";
  std::string detail;
  if (current == S::Unspecified || current == S::Closed) {
    detail = "from " + to_string(current) + " applying " + to_string(type) + " " + flag;
  } else {
    detail = "from " + to_string(current) + " applying " + flag + " " + to_string(type);
  }
  return base::state_error("invalid proposed signaling state transition: " + detail);
}

// The first setup attribute ends the search, even if its value is missing or a later section
// differs; session-level attributes are not consulted.
rtc::dtls::DtlsRole remote_dtls_role(const rtc::sdp::SessionDescription& description) {
  for (const auto& section : description.media) {
    for (const auto& a : section.attributes) {
      if (a.key != "setup") continue;
      if (a.value == "active") return rtc::dtls::DtlsRole::Client;
      if (a.value == "passive") return rtc::dtls::DtlsRole::Server;
      return rtc::dtls::DtlsRole::Auto;
    }
  }
  return rtc::dtls::DtlsRole::Auto;
}

}  // namespace peerlink
