// RTCSessionDescription: an SDP offer, answer, provisional answer or rollback with its parsed form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "peerlink/enums.hpp"
#include "rtc/sdp/session_description.hpp"

namespace peerlink {

struct RTCSessionDescription {
  RTCSdpType sdp_type = RTCSdpType::Unspecified;
  std::string sdp;
  std::optional<rtc::sdp::SessionDescription> parsed;  // absent until parsed

  // offer() / answer() / pranswer() parse the text; a parse failure gives the reader's error, which
  // names a line number and kind, never a line's content.
  static base::Result<RTCSessionDescription> offer(std::string sdp);
  static base::Result<RTCSessionDescription> answer(std::string sdp);
  static base::Result<RTCSessionDescription> pranswer(std::string sdp);
  // rollback() is a rollback description with no text.
  static RTCSessionDescription rollback();

  // unmarshal() parses the description's own text without changing it.
  base::Result<rtc::sdp::SessionDescription> unmarshal() const;
};

}  // namespace peerlink
