// The receiver of a transceiver: the remote track it receives, the SSRC bindings the negotiated
// description announced, and the encodings that the first packets of each stream fill in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peerlink/media_engine.hpp"
#include "peerlink/rtp_parameters.hpp"

namespace peerlink {

struct SsrcBinding {
  std::string rid;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint32_t> rtx_ssrc;
  std::optional<std::uint32_t> fec_ssrc;
  bool operator==(const SsrcBinding&) const = default;
};

struct RtpReceiver {
  explicit RtpReceiver(RTPCodecType k = RTPCodecType::Unspecified) : kind(k) {}

  // get_parameters() fills the cache when empty: the engine's parameters of the kind for recvonly
  // with the codecs filtered by the receiver's preferences.
  const RTCRtpParameters& get_parameters(const MediaEngine& engine);
  void set_codecs(std::vector<RTCRtpCodecParameters> preferences);
  void set_ssrc_bindings(std::vector<SsrcBinding> bindings) { ssrc_bindings = std::move(bindings); }
  const SsrcBinding* ssrc_binding_for_rid(const std::string& rid) const;
  // set_encoding_by_ssrc() / set_encoding_by_rid(): update the first matching encoding or append
  // one; true when one was appended.
  bool set_encoding_by_ssrc(const RTCRtpCodecParameters& codec, std::uint32_t ssrc);
  bool set_encoding_by_rid(const RTCRtpCodecParameters& codec, std::uint32_t ssrc, const std::string& rid);

  RTPCodecType kind;
  std::vector<RTCRtpCodecParameters> codecs;
  std::optional<RTCRtpParameters> parameters;
  std::vector<SsrcBinding> ssrc_bindings;
  std::vector<RTCRtpEncodingParameters> encodings;
  std::string track_id;
  std::string stream_id;
  std::string label;
};

}  // namespace peerlink
