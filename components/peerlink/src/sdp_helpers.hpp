// Helpers on session description values that the peer connection builds and reads: the data-channel
// section, candidate lines, and the codecs of a media section. The transport readers (fingerprint,
// ICE details, ICE lite, trickle, SCTP port and size, directions, sections by mid, extmap ids) are the
// SDP package's (rtc/sdp/readers.hpp). Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "peerlink/codec.hpp"
#include "peerlink/enums.hpp"
#include "peerlink/ice_candidate.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/sdp/session_description.hpp"

namespace peerlink {

struct DataMediaSectionParams {
  std::string mid;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::uint64_t max_message_size = 65536;
  bool add_candidates = false;
  RTCIceGatheringState gathering_state = RTCIceGatheringState::New;
  ConnectionRole role = ConnectionRole::Actpass;
};

// add_data_media_section() appends "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" with, in
// order: c=IN IP4 0.0.0.0, setup, mid, sendrecv, sctp-port:5000, max-message-size, ice-ufrag,
// ice-pwd, one fingerprint per entry (value upper-cased), then the candidates when asked.
base::Status add_data_media_section(rtc::sdp::SessionDescription& description,
                                    const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                    const std::vector<RTCIceCandidate>& candidates,
                                    const DataMediaSectionParams& params);

// add_candidates_to_media_description() writes every candidate twice (component 1 and 2), skipping
// a line already present, then "end-of-candidates" once when gathering is complete. A candidate that
// cannot be converted fails with its error.
base::Status add_candidates_to_media_description(const std::vector<RTCIceCandidate>& candidates,
                                                 rtc::sdp::MediaDescription& section,
                                                 RTCIceGatheringState gathering_state);

// codecs_from_media_description() reads the codecs of a section in its format order: media type as
// "<media>/<name>" as written, clock rate, channels (0 when absent or unreadable), fmtp text and
// feedback. Format 0 without rtpmap is skipped; other formats without one fail with the lookup's
// error; an unreadable format fails with "parse int: " and the standard text.
base::Result<std::vector<RTCRtpCodecParameters>> codecs_from_media_description(
    const rtc::sdp::MediaDescription& section);

// uppercase_fingerprint_line() is "<algorithm> <VALUE>" as fingerprint lines write it.
std::string fingerprint_line(const rtc::dtls::Fingerprint& fingerprint);

}  // namespace peerlink
