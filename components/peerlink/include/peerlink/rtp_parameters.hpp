// Local tracks and the records of RTP senders and transceivers that callers fill or read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peerlink/codec.hpp"
#include "peerlink/enums.hpp"

namespace peerlink {

// One simulcast layer, or the only layer of a track.
struct RTCRtpEncodingParameters {
  std::string rid;  // empty for a single layer
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint32_t> fec_ssrc;
  // The layer's codec (payload type not needed). The interceptors (NACK, reports, TWCC) learn a
  // local stream only when this codec matches a negotiated one, so a track that is to be sent names
  // its codec here; an empty media type names none.
  RTCRtpCodecParameters codec;
  std::optional<double> scale_resolution_down_by;
  std::optional<double> max_framerate;  // video only
  bool operator==(const RTCRtpEncodingParameters&) const = default;
};

// A local media track: what a sender sends.
struct MediaStreamTrack {
  std::string stream_id;
  std::string id;
  std::string label;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::vector<RTCRtpEncodingParameters> encodings;
  // Codecs the track prefers; they become its transceiver's codec preferences.
  std::vector<RTCRtpCodecParameters> codecs;

  // rid_for_ssrc(): the rid of the first encoding with that SSRC and a non-empty rid.
  std::optional<std::string> rid_for_ssrc(std::uint32_t ssrc) const;
  // codec_for_ssrc(): the codec of the first encoding with that SSRC and a non-empty media type.
  std::optional<RTCRtpCodecParameters> codec_for_ssrc(std::uint32_t ssrc) const;
};

struct RTCRtpTransceiverInit {
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::Unspecified;
  std::vector<std::string> streams;
  std::vector<RTCRtpEncodingParameters> send_encodings;
  std::vector<RTCRtpCodecParameters> codecs;  // codec preferences, applied when not empty
};

// What a sender sends with: the negotiated header extensions and codecs of its kind, a transaction
// id of 16 letters (stable until the parameters change) and its encodings.
struct RTCRtpSendParameters {
  RTCRtpParameters rtp;
  std::string transaction_id;
  std::vector<RTCRtpEncodingParameters> encodings;
};

}  // namespace peerlink
