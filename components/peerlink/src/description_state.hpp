// DescriptionState: the offer/answer half of a peer connection: the signaling state, the current and
// pending local and remote descriptions, the last offer and answer this side created, and the origin
// line every later description repeats. It checks and applies a description under the signaling-state
// rules and reports each applied description's state as an event; it never touches transports or
// transceivers (its owner sequences those around it).
//
// Drain rule: after handle_apply(), the owner polls poll_event() until it is empty, so the state change
// lands among the connection's other events in the order it happened.
//
// Called only from the peer connection's owner thread.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "peerlink/events.hpp"
#include "peerlink/session_description.hpp"
#include "signaling_state.hpp"

namespace peerlink::detail {

class DescriptionState {
 public:
  // The four description slots: an offer or provisional answer waits in `pending_*` until the answer
  // makes both sides current.
  struct Slots {
    std::optional<RTCSessionDescription> current_local;
    std::optional<RTCSessionDescription> pending_local;
    std::optional<RTCSessionDescription> current_remote;
    std::optional<RTCSessionDescription> pending_remote;
  };

  RTCSignalingState signaling_state() const { return state_; }
  const Slots& slots() const { return slots_; }
  Slots& slots_for_test() { return slots_; }
  const std::optional<RTCSessionDescription>& current_local() const { return slots_.current_local; }
  const std::optional<RTCSessionDescription>& current_remote() const { return slots_.current_remote; }
  // The description each side negotiates with now: the pending one while there is one.
  const std::optional<RTCSessionDescription>& local_in_effect() const {
    return slots_.pending_local ? slots_.pending_local : slots_.current_local;
  }
  const std::optional<RTCSessionDescription>& remote_in_effect() const {
    return slots_.pending_remote ? slots_.pending_remote : slots_.current_remote;
  }
  bool has_local() const { return slots_.current_local || slots_.pending_local; }

  // handle_created(): a description this side composed: stamps the origin rule (the first one keeps its
  // session id and version, each later one repeats that id with a version one higher), writes and
  // reparses it, and remembers its text as the last offer or answer. Errors: the reparse's.
  base::Result<RTCSessionDescription> handle_created(RTCSdpType type, rtc::sdp::SessionDescription description);
  // last_created(): the text of the last offer (or answer, for answers and provisional answers).
  const std::string& last_created(RTCSdpType type) const {
    return type == RTCSdpType::Offer ? last_offer_ : last_answer_;
  }

  // handle_apply(): applies `description` as the local or remote one, moving to `next`. Refused
  // without a change: an unspecified type, a local offer or answer whose text differs from the last
  // one created, and a move the signaling-state rules do not allow. Every applied description queues a
  // SignalingStateChange, also one that leaves the state as it was.
  base::Status handle_apply(const RTCSessionDescription& description, StateChangeOp op, RTCSignalingState next);
  // handle_close(): the state becomes closed; no event (the connection reports its own close).
  void handle_close() { set_state(RTCSignalingState::Closed, "peer connection closed"); }

  std::optional<SignalingStateChange> poll_event();

 private:
  // set_state(): every transition goes through here and is logged as old -> new with its reason.
  void set_state(RTCSignalingState next, std::string_view reason);

  RTCSignalingState state_ = RTCSignalingState::Stable;
  Slots slots_;
  std::string last_offer_;
  std::string last_answer_;
  std::uint64_t origin_session_id_ = 0;
  std::uint64_t origin_session_version_ = 0;
  std::deque<SignalingStateChange> events_;
};

}  // namespace peerlink::detail
