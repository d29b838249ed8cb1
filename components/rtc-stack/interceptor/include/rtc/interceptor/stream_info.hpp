// The description of an RTP stream that is bound to the interceptors: SSRCs, payload types, codec
// and the negotiated header extensions and RTCP feedback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc::interceptor {

// URI of the transport-wide sequence number extension (draft-holmer-rmcat-transport-wide-cc-extensions-01).
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct HeaderExtension {
  std::string uri;
  std::uint8_t id = 0;
};

struct RtcpFeedback {
  std::string type;       // "nack", "transport-cc", "ccm", ...
  std::string parameter;  // "", "pli", "fir", ...
};

struct StreamInfo {
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint32_t> fec_ssrc;
  std::uint8_t payload_type = 0;
  std::optional<std::uint8_t> rtx_payload_type;
  std::optional<std::uint8_t> fec_payload_type;
  std::vector<HeaderExtension> header_extensions;
  std::string mime_type;
  std::uint32_t clock_rate = 90000;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;

  // extension_id() is the negotiated id of the header extension with this URI, or none.
  std::optional<std::uint8_t> extension_id(std::string_view uri) const {
    for (const auto& e : header_extensions) {
      if (e.uri == uri) return e.id;
    }
    return std::nullopt;
  }
  // has_feedback() says whether the RTCP feedback entry (type, parameter) was negotiated.
  bool has_feedback(std::string_view type, std::string_view parameter = {}) const {
    for (const auto& f : rtcp_feedback) {
      if (f.type == type && f.parameter == parameter) return true;
    }
    return false;
  }
};

}  // namespace rtc::interceptor
