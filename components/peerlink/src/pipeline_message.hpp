// The records that travel between the handler stages of a peer connection: messages on the read and
// write paths and events on the event path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "peerlink/events.hpp"
#include "peerlink/pipeline.hpp"
#include "rtc/rtcp/packet.hpp"
#include "rtc/rtp/packet.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace peerlink {

// A whole datagram: before the demultiplexer on the read path, after it on the write path.
struct RawPacket { base::Bytes bytes; };
// A datagram for or from the ICE agent.
struct StunPacket { base::Bytes bytes; };
// DTLS records (read: as received; write: one datagram) or, between DTLS and SCTP, one SCTP packet.
struct DtlsRecord { base::Bytes bytes; };
// One SCTP user message between the SCTP and data-channel stages. On the write path a DCEP ppid
// carries an OPEN, an ACK or one of the two internal control messages (THRESHOLD, CLOSE).
struct DataChannelMessage {
  std::uint64_t association_handle = 0;
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;
  base::Bytes payload;
  bool negotiated = false;  // write side, OPEN only: configure the stream, send nothing
};
// A data-channel notification or message between the data-channel stage and the endpoint.
enum class DataChannelEventKind : std::uint8_t { Open, Message, Close };
struct ApplicationMessage {
  RTCDataChannelId data_channel_id = 0;
  DataChannelEventKind kind = DataChannelEventKind::Message;
  RTCDataChannelMessage message;
};
// An SRTP or SRTCP datagram (read), or bytes that go out unchanged (write).
struct SrtpPacket { base::Bytes bytes; };
// One RTP packet or one RTCP compound, decoded.
using MediaPacket = std::variant<rtc::rtp::Packet, std::vector<rtc::rtcp::Packet>>;
struct DecodedMedia { MediaPacket packet; };
// A decoded packet bound to a track.
struct TrackPacket {
  std::string track_id;
  MediaPacket packet;
};

using PipelineMessage = std::variant<RawPacket, StunPacket, DtlsRecord, DataChannelMessage, ApplicationMessage,
                                     SrtpPacket, DecodedMedia, TrackPacket>;

// kind_name() names a message kind for logs ("DtlsRecord"); never its content.
const char* kind_name(const PipelineMessage& message);
// message_length() is the byte length of a byte-level message, the payload length of an SCTP or
// data-channel message, the marshalled size of a decoded packet.
std::size_t message_length(const PipelineMessage& message);

struct TaggedMessage {
  TaggedMessage() = default;
  TaggedMessage(base::Instant now_in, TransportContext transport_in, PipelineMessage message_in,
                std::optional<std::uint64_t> departure_in = std::nullopt)
      : now(now_in), transport(std::move(transport_in)), message(std::move(message_in)), departure(departure_in) {}

  base::Instant now{};
  TransportContext transport;
  PipelineMessage message;
  std::optional<std::uint64_t> departure;  // write path: see TaggedDatagram::departure
};

// media_message() builds a decoded-media record in place (one RTP packet, or one RTCP compound).
TaggedMessage media_message(base::Instant now, const TransportContext& transport, rtc::rtp::Packet packet);
TaggedMessage media_message(base::Instant now, const TransportContext& transport, std::vector<rtc::rtcp::Packet> packets);
TaggedMessage media_message(base::Instant now, const TransportContext& transport, MediaPacket packet);

// Events between stages.
struct PeerConnectionEventRecord { RTCPeerConnectionEvent event; };
struct SelectedCandidatePairChange {};
// The handshake completed: the SRTP stage takes the contexts; the SCTP stage (client) opens the
// association; the interceptor stage starts.
struct DtlsHandshakeComplete {
  std::optional<rtc::srtp::SrtpContext> local;
  std::optional<rtc::srtp::SrtpContext> remote;
};
// The DTLS handshake or connection failed, or the peer closed it: the connection state follows.
struct DtlsTransportStateChange { RTCDtlsTransportState state; };
struct SctpAssociationConnected { std::uint64_t association_handle = 0; };
// The association ended (abort, shutdown, timeout, failed handshake): every channel closes.
struct SctpAssociationLost { std::uint64_t association_handle = 0; };
struct SctpStreamClosed { std::uint16_t stream_id = 0; std::uint64_t association_handle = 0; };
struct SctpBufferedAmountDecreased {
  std::uint16_t stream_id = 0;
  std::uint64_t association_handle = 0;
  std::uint64_t bytes = 0;
};
struct SctpBufferedAmountLow { std::uint16_t stream_id = 0; std::uint64_t association_handle = 0; };
struct SctpBufferedAmountHigh { std::uint16_t stream_id = 0; std::uint64_t association_handle = 0; };

using PipelineEventKind =
    std::variant<PeerConnectionEventRecord, SelectedCandidatePairChange, DtlsHandshakeComplete, DtlsTransportStateChange,
                 SctpAssociationConnected, SctpAssociationLost, SctpStreamClosed, SctpBufferedAmountDecreased,
                 SctpBufferedAmountLow, SctpBufferedAmountHigh>;

struct PipelineEvent {
  base::Instant now{};
  PipelineEventKind kind;
};

}  // namespace peerlink
