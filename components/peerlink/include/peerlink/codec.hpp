// Codec records as the media engine, transceivers and session descriptions exchange them, and the
// header-extension records of negotiated RTP parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peerlink {

// One RTCP feedback entry of a codec: ("nack", ""), ("nack", "pli"), ("transport-cc", "").
struct RTCRtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RTCRtcpFeedback&) const = default;
};

// One codec: the media type as written ("video/H264"), clock rate, channels (0 for video), the fmtp
// text (empty when none), its feedback and its payload type. The empty record has empty texts and zeros.
struct RTCRtpCodecParameters {
  std::string mime_type;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RTCRtcpFeedback> rtcp_feedback;
  std::uint8_t payload_type = 0;
  bool operator==(const RTCRtpCodecParameters&) const = default;
};

// How well a codec search matched: None, Partial (same media type) or Exact (compatible parameters).
enum class MatchQuality : std::uint8_t { None = 0, Partial = 1, Exact = 2 };
std::string to_string(MatchQuality quality);  // "None", "Partial", "Exact"

// One header extension as offered or negotiated.
struct RTCRtpHeaderExtensionParameters {
  std::string uri;
  std::uint16_t id = 0;
  bool operator==(const RTCRtpHeaderExtensionParameters&) const = default;
};

struct RTCRtpParameters {
  std::vector<RTCRtpHeaderExtensionParameters> header_extensions;
  std::vector<RTCRtpCodecParameters> codecs;
  bool operator==(const RTCRtpParameters&) const = default;
};

// The codec search of offer/answer: the first haystack entry whose format parameters are compatible
// with the needle's (Exact), else the first with the same media type ignoring case (Partial), else the
// empty record (None). The copy keeps the haystack entry's payload type, fmtp text and feedback.
struct CodecMatch {
  RTCRtpCodecParameters codec;
  MatchQuality quality = MatchQuality::None;
};
CodecMatch codec_parameters_fuzzy_search(const RTCRtpCodecParameters& needle,
                                         const std::vector<RTCRtpCodecParameters>& haystack);

}  // namespace peerlink
