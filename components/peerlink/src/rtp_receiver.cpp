/*
 * Keeps a receiver's codec preferences, cached parameters and per-stream encodings. Parameters are
 * computed on first request and dropped when the preferences change, while the encoding setters
 * update an entry in place or append a new one.
 */
#include "rtp_receiver.hpp"

#include "rtp_transceiver.hpp"

namespace peerlink {

const RTCRtpParameters& RtpReceiver::get_parameters(const MediaEngine& engine) {
  // The engine is consulted only while the cache is empty; the returned reference points into that
  // cache, so set_codecs() invalidates it.
  if (!parameters) {
    RTCRtpParameters p = engine.get_rtp_parameters_by_kind(kind, RTCRtpTransceiverDirection::Recvonly);
    p.codecs = filter_codecs_by_preferences(codecs, kind, engine);
    parameters = std::move(p);
  }
  return *parameters;
}

void RtpReceiver::set_codecs(std::vector<RTCRtpCodecParameters> preferences) {
  codecs = std::move(preferences);
  parameters.reset();
}

const SsrcBinding* RtpReceiver::ssrc_binding_for_rid(const std::string& rid) const {
  for (const auto& b : ssrc_bindings) {
    if (b.rid == rid) return &b;
  }
  return nullptr;
}

bool RtpReceiver::set_encoding_by_ssrc(const RTCRtpCodecParameters& codec, std::uint32_t ssrc) {
  for (auto& e : encodings) {
    if (e.ssrc == ssrc) {
      e.codec = codec;
      return false;
    }
  }
  RTCRtpEncodingParameters e;
  e.ssrc = ssrc;
  e.codec = codec;
  encodings.push_back(std::move(e));
  return true;
}

bool RtpReceiver::set_encoding_by_rid(const RTCRtpCodecParameters& codec, std::uint32_t ssrc, const std::string& rid) {
  for (auto& e : encodings) {
    // The RID is the key here, so a stream that returns with another SSRC overwrites the old one
    // instead of adding an entry.
    if (e.rid == rid) {
      e.codec = codec;
      e.ssrc = ssrc;
      return false;
    }
  }
  RTCRtpEncodingParameters e;
  e.rid = rid;
  e.ssrc = ssrc;
  e.codec = codec;
  encodings.push_back(std::move(e));
  return true;
}

}  // namespace peerlink
