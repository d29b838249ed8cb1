// TransceiverSet: a peer connection's transceivers in creation order and the matching of description
// sections to them: mids for new transceivers, a remote offer's sections to free transceivers of the
// kind (or new ones), an answer's negotiated directions, and a rollback of what a remote offer made.
// It holds no description itself: its owner hands each one in, and reads the outcome from the set
// (each handle_* call has no other output).
//
// Called only from the peer connection's owner thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peerlink/media_engine.hpp"
#include "peerlink/session_description.hpp"
#include "rtc/interceptor/chain.hpp"
#include "rtp_transceiver.hpp"

namespace peerlink::detail {

class TransceiverSet {
 public:
  std::size_t size() const { return items_.size(); }
  RtpTransceiver& operator[](std::size_t i) { return items_[i]; }
  const RtpTransceiver& operator[](std::size_t i) const { return items_[i]; }
  RtpTransceiver& at(std::size_t i) { return items_.at(i); }
  const RtpTransceiver& at(std::size_t i) const { return items_.at(i); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  // items(): the list the handler stages see (they look transceivers up by mid and SSRC).
  std::vector<RtpTransceiver>& items() { return items_; }

  void add(RtpTransceiver transceiver) { items_.push_back(std::move(transceiver)); }
  RtpTransceiver* find_by_mid(const std::string& mid);

  // assign_mids(): every transceiver without a mid gets the next number above the highest numeric mid
  // seen so far, in this set, in `current_remote` or in `pending_remote` (a remote offer not yet
  // answered may hold mids no transceiver has, such as its data section's).
  void assign_mids(const std::optional<RTCSessionDescription>& current_remote,
                   const std::optional<RTCSessionDescription>& pending_remote = std::nullopt);

  // handle_remote_repair(): after the engine took a remote description's codecs, senders drop the RTX
  // and FEC streams the engine no longer negotiates.
  void handle_remote_repair(const MediaEngine& engine);
  // handle_remote_description(): each media section of `in_effect` (the remote description now in
  // effect) meets its transceiver. An answer's sections must name a known mid ("cannot find
  // transceiver with mid") and set the negotiated direction; an offer's (or provisional answer's)
  // take the transceiver with the mid, else a free one of the kind in the preferred direction, else a
  // new one, and stop the one an inactive section names.
  base::Status handle_remote_description(const rtc::sdp::SessionDescription& in_effect, RTCSdpType type,
                                         const MediaEngine& engine, rtc::interceptor::Chain& interceptors);
  // handle_local_answer(): the answer this side applied sets each section's negotiated direction (a
  // sendonly one without a sender is inactive). Error: a section whose mid no transceiver has.
  base::Status handle_local_answer(const rtc::sdp::SessionDescription& answer);
  // handle_rollback(): transceivers a remote offer created without a sender are stopped and removed;
  // mids neither current description names are released.
  void handle_rollback(const std::optional<RTCSessionDescription>& current_local,
                       const std::optional<RTCSessionDescription>& current_remote, const MediaEngine& engine,
                       rtc::interceptor::Chain& interceptors);
  // handle_stable(): back in stable, no transceiver counts as made by a remote offer any longer.
  void handle_stable();

 private:
  base::Status match_offer_section(const rtc::sdp::MediaDescription& section, RTPCodecType kind,
                                   RTCRtpTransceiverDirection direction, const std::string& mid,
                                   const MediaEngine& engine, rtc::interceptor::Chain& interceptors);
  RtpTransceiver* free_transceiver_for(RTPCodecType kind, RTCRtpTransceiverDirection remote);

  std::vector<RtpTransceiver> items_;
  std::int64_t greater_mid_ = -1;  // the highest numeric mid seen
};

}  // namespace peerlink::detail
