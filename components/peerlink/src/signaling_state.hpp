// The offer/answer signaling-state check (W3C WebRTC) and the remote DTLS role of a description.
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "peerlink/enums.hpp"
#include "rtc/dtls/dtls_role.hpp"
#include "rtc/sdp/session_description.hpp"

namespace peerlink {

enum class StateChangeOp : std::uint8_t { SetLocal = 0, SetRemote = 1 };

// proposed_signaling_state(): what setting a description of a type proposes (local offer:
// have-local-offer, local pranswer: have-local-pranswer, answers and rollbacks: stable, and the
// remote forms likewise); Unspecified for an unspecified type.
RTCSignalingState proposed_signaling_state(StateChangeOp op, RTCSdpType type);

// check_next_signaling_state() returns `next` when the move is allowed; a rollback in stable fails
// with "can't rollback from stable state", any other move outside the table with "invalid proposed
// signaling state transition: from <state> applying <flag> <type>" (state, type, flag when the
// current state is Unspecified or closed).
base::Result<RTCSignalingState> check_next_signaling_state(RTCSignalingState current, RTCSignalingState next,
                                                           StateChangeOp op, RTCSdpType type);

// remote_dtls_role(): the first "setup" attribute of any section: active gives Client, passive
// Server, anything else (or none) Auto.
rtc::dtls::DtlsRole remote_dtls_role(const rtc::sdp::SessionDescription& description);

}  // namespace peerlink
