// MediaEngine: what a peer connection can send and receive (codecs of each kind with their RTCP
// feedback, and RTP header extensions), and what remote descriptions fixed of it.
//
// It is filled before the peer connection is built and then moved into the builder; from then on the
// peer connection is its only user. When a remote description is applied, the first section of each
// kind fixes that kind's codecs (the remote payload types and format texts, with the feedback both
// sides have) and every audio or video section adds its header-extension ids. Offers, answers,
// transceivers and senders then read the negotiated sets instead of the registered ones. Plain
// bookkeeping: no I/O, no clock, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peerlink/codec.hpp"
#include "peerlink/enums.hpp"
#include "rtc/sdp/session_description.hpp"

namespace peerlink {

struct MediaEngineHeaderExtension {
  std::string uri;
  bool is_audio = false;
  bool is_video = false;
  // Absent: used in every direction.
  std::optional<RTCRtpTransceiverDirection> allowed_direction;
  bool operator==(const MediaEngineHeaderExtension&) const = default;
};

class MediaEngine {
 public:
  // At most this many distinct URIs can be registered.
  static constexpr std::size_t kMaxHeaderExtensions = 16;

  // register_codec() appends a codec to its kind's list unless one with the same media type (byte
  // for byte) and payload type is there. Kind Unspecified fails with "Unknown type".
  base::Status register_codec(RTCRtpCodecParameters codec, RTPCodecType kind);
  // register_feedback() adds the entry to every audio or video codec of the kind registered so far
  // (once per codec); other kinds are ignored.
  void register_feedback(const RTCRtcpFeedback& feedback, RTPCodecType kind);
  // register_header_extension() offers a URI for a kind. Errors: "a header extension must be
  // registered with the same direction each time" (direction Unspecified or inactive), "no header
  // extension ID was free to use(this means the maximum of 15 extensions have been registered)" (a
  // 17th URI). A second registration of a URI reuses its entry with the last direction.
  base::Status register_header_extension(const std::string& uri, RTPCodecType kind,
                                         std::optional<RTCRtpTransceiverDirection> direction = std::nullopt);

  // get_codecs_by_kind() gives the negotiated codecs of a kind once it was negotiated, else the
  // registered ones; nothing for Unspecified.
  std::vector<RTCRtpCodecParameters> get_codecs_by_kind(RTPCodecType kind) const;
  // get_rtp_parameters_by_kind() gives the codecs and the header extensions (with negotiated or
  // proposed ids 1..14) of a kind that apply to a direction; extensions come in ascending id order.
  RTCRtpParameters get_rtp_parameters_by_kind(RTPCodecType kind, RTCRtpTransceiverDirection direction) const;
  // is_rtx_enabled(): a codec of those parameters is "video/rtx" (ignoring case).
  bool is_rtx_enabled(RTPCodecType kind, RTCRtpTransceiverDirection direction) const;
  // is_fec_enabled(): a codec's media type contains "video/flexfec" (case-sensitive).
  bool is_fec_enabled(RTPCodecType kind, RTCRtpTransceiverDirection direction) const;

  // update_from_remote_description() learns the codecs and header-extension ids of a parsed remote
  // description; the data-channel section is skipped. The first error stops it; what earlier steps
  // fixed stays fixed.
  base::Status update_from_remote_description(const rtc::sdp::SessionDescription& description);

  // The registered and negotiated state, for readers and tests.
  const std::vector<RTCRtpCodecParameters>& video_codecs() const { return video_codecs_; }
  const std::vector<RTCRtpCodecParameters>& audio_codecs() const { return audio_codecs_; }
  const std::vector<RTCRtpCodecParameters>& application_codecs() const { return application_codecs_; }
  const std::vector<MediaEngineHeaderExtension>& header_extensions() const { return header_extensions_; }
  const std::map<std::uint16_t, MediaEngineHeaderExtension>& negotiated_header_extensions() const {
    return negotiated_header_extensions_;
  }
  bool negotiated(RTPCodecType kind) const;

 private:
  base::Result<CodecMatch> match_remote_codec(const RTCRtpCodecParameters& remote, RTPCodecType kind,
                                              const std::vector<RTCRtpCodecParameters>& exact,
                                              const std::vector<RTCRtpCodecParameters>& partial) const;
  base::Status update_header_extensions(const rtc::sdp::MediaDescription& section);
  // negotiated_flag(): whether the kind's codecs are fixed by a remote description (null for none).
  bool* negotiated_flag(RTPCodecType kind);
  // take_remote_codecs(): the codecs of a remote section that match registered ones (the exact
  // matches, else the partial ones) become the kind's negotiated codecs; false when none matched.
  base::Result<bool> take_remote_codecs(const rtc::sdp::MediaDescription& section, RTPCodecType kind);
  void push_codecs(const std::vector<RTCRtpCodecParameters>& codecs, RTPCodecType kind);
  const std::vector<RTCRtpCodecParameters>& registered(RTPCodecType kind) const;

  std::vector<RTCRtpCodecParameters> video_codecs_;
  std::vector<RTCRtpCodecParameters> audio_codecs_;
  std::vector<RTCRtpCodecParameters> application_codecs_;
  std::vector<RTCRtpCodecParameters> negotiated_video_codecs_;
  std::vector<RTCRtpCodecParameters> negotiated_audio_codecs_;
  std::vector<RTCRtpCodecParameters> negotiated_application_codecs_;
  std::vector<MediaEngineHeaderExtension> header_extensions_;                      // registration order
  std::map<std::uint16_t, MediaEngineHeaderExtension> negotiated_header_extensions_;  // by negotiated id
  bool negotiated_video_ = false;
  bool negotiated_audio_ = false;
  bool negotiated_application_ = false;
};

}  // namespace peerlink
