/*
 * Validates SDP text by parsing it, then returns the caller's original text, not the parsed form.
 */
#include "peer_handle.hpp"

#include "rtc/sdp/session_description.hpp"

namespace transport {

base::Result<SessionDescription> parse_description(SdpType type, std::string_view sdp) {
  auto parsed = rtc::sdp::parse(sdp);
  if (!parsed.ok()) return parsed.error();
  return SessionDescription{type, std::string(sdp)};
}

}  // namespace transport
