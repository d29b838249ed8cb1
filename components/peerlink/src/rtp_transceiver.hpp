// A transceiver: one media section's sender and receiver, with its kind, mid, wanted and negotiated
// directions and codec preferences; how a remote section narrows the preferences; and how it stops.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peerlink/media_engine.hpp"
#include "peerlink/rtp_parameters.hpp"
#include "rtc/interceptor/chain.hpp"
#include "rtc/sdp/session_description.hpp"
#include "rtp_receiver.hpp"
#include "rtp_sender.hpp"

namespace peerlink {

// filter_codecs_by_preferences(): the engine's codecs of the kind; with preferences, the engine's
// entry for each preference that matches (in preference order), then the repair codecs whose
// primary is in the result (or that name none).
std::vector<RTCRtpCodecParameters> filter_codecs_by_preferences(const std::vector<RTCRtpCodecParameters>& preferences,
                                                                RTPCodecType kind, const MediaEngine& engine);

struct RtpTransceiver {
  // create(): a sender only with a track; a receiver only for sendrecv or recvonly.
  static RtpTransceiver create(RTPCodecType kind, std::optional<MediaStreamTrack> track,
                               const RTCRtpTransceiverInit& init);

  // set_direction() returns whether the direction changed.
  bool set_direction(RTCRtpTransceiverDirection next);
  void set_current_direction(RTCRtpTransceiverDirection next);
  // set_codec_preferences(): every codec must match one of the engine's codecs of the kind
  // ("unsupported codec type by this transceiver"); then sender and receiver take a copy.
  base::Status set_codec_preferences(std::vector<RTCRtpCodecParameters> preferences, const MediaEngine& engine);
  // apply_remote_media() makes the preferences follow the remote section's codecs under the local
  // payload types (exact matches first, then partial ones, then the local RTX of each matched pair).
  base::Status apply_remote_media(const rtc::sdp::MediaDescription& section, const MediaEngine& engine);
  // stop() once: unbinds the sender's and receiver's streams and makes both directions inactive.
  void stop(const MediaEngine& engine, rtc::interceptor::Chain& chain);
  // codecs_for_sdp(): the codecs a description section lists.
  std::vector<RTCRtpCodecParameters> codecs_for_sdp(const MediaEngine& engine) const {
    return filter_codecs_by_preferences(codecs, kind, engine);
  }

  std::optional<std::string> mid;
  RTPCodecType kind = RTPCodecType::Unspecified;
  RTCRtpTransceiverDirection direction = RTCRtpTransceiverDirection::Unspecified;
  RTCRtpTransceiverDirection current_direction = RTCRtpTransceiverDirection::Unspecified;
  std::optional<RtpSender> sender;
  std::optional<RtpReceiver> receiver;
  std::vector<RTCRtpCodecParameters> codecs;  // preferences; empty: none
  bool stopped = false;
  bool created_by_remote_offer = false;
};

}  // namespace peerlink
