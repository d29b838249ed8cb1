/*
 * Converts the connection enums to their text forms and reads directions and media kinds back from
 * SDP words. Each to_string holds a table indexed by the enumerator's numeric value and passes it
 * to pick, which handles values beyond the table. The order of the texts must therefore follow the
 * enumerators exactly. A few helpers answer questions about a direction, such as whether it
 * includes sending.
 */
#include "peerlink/enums.hpp"

#include "peerlink/codec.hpp"

namespace peerlink {

namespace {

std::string unknown(unsigned value) { return "unknown(" + std::to_string(value) + ")"; }

// N is deduced from the table, so the bounds check follows its length by itself. With five texts,
// value 4 gives the last one and value 5 gives "unknown(5)" instead of reading past the end.
template <std::size_t N>
std::string pick(const char* const (&texts)[N], std::uint8_t value) {
  return value < N ? std::string(texts[value]) : unknown(value);
}

}  // namespace

std::string to_string(RTCSdpType type) {
  static const char* const kTexts[] = {"Unspecified", "offer", "pranswer", "answer", "rollback"};
  return pick(kTexts, static_cast<std::uint8_t>(type));
}

std::string to_string(RTCSignalingState state) {
  static const char* const kTexts[] = {"Unspecified",         "stable",
                                       "have-local-offer",    "have-remote-offer",
                                       "have-local-pranswer", "have-remote-pranswer",
                                       "closed"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

std::string to_string(RTCRtpTransceiverDirection direction) {
  static const char* const kTexts[] = {"Unspecified", "sendrecv", "sendonly", "recvonly", "inactive"};
  return pick(kTexts, static_cast<std::uint8_t>(direction));
}

// Matching is exact and case-sensitive. Other text, the empty string included, gives Unspecified,
// so a caller must test for that value to notice bad input.
RTCRtpTransceiverDirection direction_from_text(std::string_view text) {
  if (text == "sendrecv") return RTCRtpTransceiverDirection::Sendrecv;
  if (text == "sendonly") return RTCRtpTransceiverDirection::Sendonly;
  if (text == "recvonly") return RTCRtpTransceiverDirection::Recvonly;
  if (text == "inactive") return RTCRtpTransceiverDirection::Inactive;
  return RTCRtpTransceiverDirection::Unspecified;
}

// Gives the direction as the other side sees it. Sendrecv, Inactive and Unspecified read the same
// from both ends and come back unchanged, so applying this twice restores the input.
RTCRtpTransceiverDirection reverse_direction(RTCRtpTransceiverDirection direction) {
  switch (direction) {
    case RTCRtpTransceiverDirection::Sendonly: return RTCRtpTransceiverDirection::Recvonly;
    case RTCRtpTransceiverDirection::Recvonly: return RTCRtpTransceiverDirection::Sendonly;
    default: return direction;
  }
}

// Inactive and Unspecified both count as not sending, so false does not tell them apart.
bool has_send(RTCRtpTransceiverDirection direction) {
  return direction == RTCRtpTransceiverDirection::Sendrecv || direction == RTCRtpTransceiverDirection::Sendonly;
}

bool has_recv(RTCRtpTransceiverDirection direction) {
  return direction == RTCRtpTransceiverDirection::Sendrecv || direction == RTCRtpTransceiverDirection::Recvonly;
}

std::string to_string(RTPCodecType kind) {
  static const char* const kTexts[] = {"Unspecified", "audio", "video", "application"};
  return pick(kTexts, static_cast<std::uint8_t>(kind));
}

// As with directions, the comparison is exact, and an unknown media word becomes Unspecified
// rather than an error.
RTPCodecType codec_type_from_media(std::string_view media) {
  if (media == "audio") return RTPCodecType::Audio;
  if (media == "video") return RTPCodecType::Video;
  if (media == "application") return RTPCodecType::Application;
  return RTPCodecType::Unspecified;
}

std::string to_string(ConnectionRole role) {
  static const char* const kTexts[] = {"Unspecified", "active", "passive", "actpass", "holdconn"};
  return pick(kTexts, static_cast<std::uint8_t>(role));
}

std::string to_string(RTCPeerConnectionState state) {
  static const char* const kTexts[] = {"Unspecified",  "new",    "connecting", "connected",
                                       "disconnected", "failed", "closed"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

// This table has "checking" and "completed", which the peer connection table lacks, so the same
// number can mean different states: 4 is "connected" here but "disconnected" there.
std::string to_string(RTCIceConnectionState state) {
  static const char* const kTexts[] = {"Unspecified",  "new",          "checking", "connected",
                                       "completed",    "disconnected", "failed",   "closed"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

std::string to_string(RTCIceGatheringState state) {
  static const char* const kTexts[] = {"Unspecified", "new", "gathering", "complete"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

// "closed" precedes "failed" here, the reverse of the peer connection and ICE tables; copying the
// order from one of those would swap the two texts.
std::string to_string(RTCDtlsTransportState state) {
  static const char* const kTexts[] = {"Unspecified", "new", "connecting", "connected", "closed", "failed"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

std::string to_string(RTCIceRole role) {
  static const char* const kTexts[] = {"Unspecified", "controlling", "controlled"};
  return pick(kTexts, static_cast<std::uint8_t>(role));
}

std::string to_string(RTCSctpTransportState state) {
  static const char* const kTexts[] = {"Unspecified", "connecting", "connected", "closed"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

std::string to_string(RTCDataChannelState state) {
  static const char* const kTexts[] = {"Unspecified", "connecting", "open", "closing", "closed"};
  return pick(kTexts, static_cast<std::uint8_t>(state));
}

// Index 0 is "None", a real result meaning that no codec matched, where the other tables have
// "Unspecified".
std::string to_string(MatchQuality quality) {
  static const char* const kTexts[] = {"None", "Partial", "Exact"};
  return pick(kTexts, static_cast<std::uint8_t>(quality));
}

}  // namespace peerlink
