// The sender of a transceiver: the local track it sends, its encodings, its codec copy and cached
// parameters, the checks on every outgoing RTP packet, and its local streams as the interceptors see
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peerlink/media_engine.hpp"
#include "peerlink/rtp_parameters.hpp"
#include "rtc/interceptor/chain.hpp"
#include "rtc/rtp/packet.hpp"

namespace peerlink {

// stream_info() describes one stream for the interceptors: SSRC, repair SSRCs, the payload types of
// the codec and of its RTX and FEC codecs, the header extensions and the codec itself.
rtc::interceptor::StreamInfo stream_info(std::uint32_t ssrc, std::optional<std::uint32_t> rtx_ssrc,
                                         std::optional<std::uint32_t> fec_ssrc, const RTCRtpCodecParameters& codec,
                                         const std::vector<RTCRtpCodecParameters>& codecs,
                                         const std::vector<RTCRtpHeaderExtensionParameters>& extensions);
// remote_stream_infos(): a remote stream with `codec`, then its RTX and FEC streams (each when its SSRC
// is given and `params` has a codec for it, with that codec's payload type), as the interceptors
// bind and unbind them.
std::vector<rtc::interceptor::StreamInfo> remote_stream_infos(std::uint32_t ssrc, std::optional<std::uint32_t> rtx_ssrc,
                                                              std::optional<std::uint32_t> fec_ssrc,
                                                              const RTCRtpCodecParameters& codec,
                                                              const RTCRtpParameters& params);

struct RtpSender {
  // create(): an empty stream-id list becomes the track's stream id alone.
  static RtpSender create(RTPCodecType kind, MediaStreamTrack track, std::vector<std::string> stream_ids,
                          std::vector<RTCRtpEncodingParameters> encodings);

  // get_parameters() fills the cache when empty: the engine's parameters of the kind for sendonly
  // with the codecs replaced by the sender's, a fresh transaction id and the encodings.
  const RTCRtpSendParameters& get_parameters(const MediaEngine& engine);
  base::Status set_parameters(std::vector<RTCRtpEncodingParameters> new_encodings);
  base::Status replace_track(MediaStreamTrack new_track);
  void set_streams(std::vector<std::string> ids);
  void set_codecs(std::vector<RTCRtpCodecParameters> preferences);
  // check_rtp() runs the write_rtp checks (see RTCRtpSender::write_rtp).
  base::Status check_rtp(const rtc::rtp::Packet& packet, const MediaEngine& engine);
  // bind_interceptor_streams() binds or unbinds every encoding with an SSRC whose codec matches.
  void bind_interceptor_streams(const MediaEngine& engine, rtc::interceptor::Chain& chain, bool bind);

  MediaStreamTrack track;
  std::vector<std::string> stream_ids;
  std::vector<RTCRtpEncodingParameters> encodings;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::vector<RTCRtpCodecParameters> codecs;
  std::optional<RTCRtpSendParameters> parameters;
  bool sending = false;       // sending started
  bool streams_bound = false; // local streams are bound to the interceptors
  bool negotiated = false;    // a description section was planned for it
  std::uint64_t id = 0;
};

}  // namespace peerlink
