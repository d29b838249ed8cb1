// The enumerations of the peer connection, stored as one byte each, with their display texts.
//
// Every to_string() is total: a value outside the list reads "unknown(<n>)". The texts are the ones
// session descriptions, error details and logs use ("have-local-offer", "sendrecv", "video").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace peerlink {

enum class RTCSdpType : std::uint8_t { Unspecified = 0, Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };
// "Unspecified", "offer", "pranswer", "answer", "rollback".
std::string to_string(RTCSdpType type);

enum class RTCSignalingState : std::uint8_t {
  Unspecified = 0,
  Stable = 1,
  HaveLocalOffer = 2,
  HaveRemoteOffer = 3,
  HaveLocalPranswer = 4,
  HaveRemotePranswer = 5,
  Closed = 6,
};
// "Unspecified", "stable", "have-local-offer", "have-remote-offer", "have-local-pranswer",
// "have-remote-pranswer", "closed".
std::string to_string(RTCSignalingState state);

enum class RTCRtpTransceiverDirection : std::uint8_t {
  Unspecified = 0,
  Sendrecv = 1,
  Sendonly = 2,
  Recvonly = 3,
  Inactive = 4,
};
// "Unspecified", "sendrecv", "sendonly", "recvonly", "inactive".
std::string to_string(RTCRtpTransceiverDirection direction);
// direction_from_text() reads the four SDP direction words; anything else is Unspecified.
RTCRtpTransceiverDirection direction_from_text(std::string_view text);
// reverse_direction() swaps sendonly and recvonly; the other values stay.
RTCRtpTransceiverDirection reverse_direction(RTCRtpTransceiverDirection direction);
// has_send() / has_recv(): sendrecv or sendonly / sendrecv or recvonly.
bool has_send(RTCRtpTransceiverDirection direction);
bool has_recv(RTCRtpTransceiverDirection direction);

// A media kind. Application means an application section that is not the data-channel section.
enum class RTPCodecType : std::uint8_t { Unspecified = 0, Audio = 1, Video = 2, Application = 3 };
// "Unspecified", "audio", "video", "application".
std::string to_string(RTPCodecType kind);
// codec_type_from_media() reads a media name ("audio", "video", "application"); anything else is
// Unspecified. The comparison is exact (case-sensitive).
RTPCodecType codec_type_from_media(std::string_view media);

// The value of the SDP setup attribute.
enum class ConnectionRole : std::uint8_t { Unspecified = 0, Active = 1, Passive = 2, Actpass = 3, Holdconn = 4 };
// "Unspecified", "active", "passive", "actpass", "holdconn".
std::string to_string(ConnectionRole role);

enum class RTCPeerConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string to_string(RTCPeerConnectionState state);

enum class RTCIceConnectionState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Disconnected = 5,
  Failed = 6,
  Closed = 7,
};
// "Unspecified", "new", "checking", "connected", "completed", "disconnected", "failed", "closed".
std::string to_string(RTCIceConnectionState state);

enum class RTCIceGatheringState : std::uint8_t { Unspecified = 0, New = 1, Gathering = 2, Complete = 3 };
// "Unspecified", "new", "gathering", "complete".
std::string to_string(RTCIceGatheringState state);

enum class RTCDtlsTransportState : std::uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Closed = 4,
  Failed = 5,
};
// "Unspecified", "new", "connecting", "connected", "closed", "failed".
std::string to_string(RTCDtlsTransportState state);

enum class RTCIceRole : std::uint8_t { Unspecified = 0, Controlling = 1, Controlled = 2 };
// "Unspecified", "controlling", "controlled".
std::string to_string(RTCIceRole role);

enum class RTCSctpTransportState : std::uint8_t { Unspecified = 0, Connecting = 1, Connected = 2, Closed = 3 };
// "Unspecified", "connecting", "connected", "closed".
std::string to_string(RTCSctpTransportState state);

enum class RTCDataChannelState : std::uint8_t { Unspecified = 0, Connecting = 1, Open = 2, Closing = 3, Closed = 4 };
// "Unspecified", "connecting", "open", "closing", "closed".
std::string to_string(RTCDataChannelState state);

}  // namespace peerlink
