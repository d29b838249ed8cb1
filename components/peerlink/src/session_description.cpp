/*
 * Builds session descriptions that hold the SDP text beside its parsed form; offer, answer and
 * pranswer share one parsing helper.
 */
#include "peerlink/session_description.hpp"

namespace peerlink {

namespace {

base::Result<RTCSessionDescription> make(RTCSdpType type, std::string sdp) {
  // Parsing must come before the return, which moves the text away; on failure the error goes to
  // the caller.
  ORV_ASSIGN_OR_RETURN(auto parsed, rtc::sdp::parse(sdp));
  return RTCSessionDescription{type, std::move(sdp), std::move(parsed)};
}

}  // namespace

base::Result<RTCSessionDescription> RTCSessionDescription::offer(std::string sdp) {
  return make(RTCSdpType::Offer, std::move(sdp));
}
base::Result<RTCSessionDescription> RTCSessionDescription::answer(std::string sdp) {
  return make(RTCSdpType::Answer, std::move(sdp));
}
base::Result<RTCSessionDescription> RTCSessionDescription::pranswer(std::string sdp) {
  return make(RTCSdpType::Pranswer, std::move(sdp));
}
RTCSessionDescription RTCSessionDescription::rollback() { return RTCSessionDescription{RTCSdpType::Rollback, {}, {}}; }

// Parses the text afresh instead of returning the stored form.
base::Result<rtc::sdp::SessionDescription> RTCSessionDescription::unmarshal() const { return rtc::sdp::parse(sdp); }

}  // namespace peerlink
