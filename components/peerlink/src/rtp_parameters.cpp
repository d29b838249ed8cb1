/*
 * Finds the RID or codec of a track's encoding by SSRC; a matching encoding whose value is empty
 * is passed over and the search continues.
 */
#include "peerlink/rtp_parameters.hpp"

namespace peerlink {

std::optional<std::string> MediaStreamTrack::rid_for_ssrc(std::uint32_t ssrc) const {
  for (const auto& e : encodings) {
    if (e.ssrc == ssrc && !e.rid.empty()) return e.rid;
  }
  return std::nullopt;
}

std::optional<RTCRtpCodecParameters> MediaStreamTrack::codec_for_ssrc(std::uint32_t ssrc) const {
  for (const auto& e : encodings) {
    if (e.ssrc == ssrc && !e.codec.mime_type.empty()) return e.codec;
  }
  return std::nullopt;
}

}  // namespace peerlink
