// RTCP packets (RFC 3550, RFC 4585, RFC 5104, RFC 8888, draft-holmer-rmcat-transport-wide-cc-
// extensions-01) and compound packets of any mix of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace rtc::rtcp {

inline constexpr std::uint8_t kSenderReportType = 200;
inline constexpr std::uint8_t kReceiverReportType = 201;
inline constexpr std::uint8_t kSourceDescriptionType = 202;
inline constexpr std::uint8_t kGoodbyeType = 203;
inline constexpr std::uint8_t kTransportFeedbackType = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedbackType = 206;    // PSFB
inline constexpr std::uint8_t kNackFormat = 1;               // RTPFB generic NACK
inline constexpr std::uint8_t kCcfbFormat = 11;              // RTPFB RFC 8888 feedback
inline constexpr std::uint8_t kTwccFormat = 15;              // RTPFB transport-wide feedback
inline constexpr std::uint8_t kPliFormat = 1;                // PSFB
inline constexpr std::uint8_t kFirFormat = 4;                // PSFB

// One report block of a sender or receiver report (RFC 3550 section 6.4.1).
struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;        // of 256
  std::int32_t total_lost = 0;           // 24-bit signed cumulative loss
  std::uint32_t last_sequence_number = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;              // in RTP timestamp units
  std::uint32_t last_sender_report = 0;  // middle 32 bits of the last SR's NTP time, 0 when none
  std::uint32_t delay = 0;               // since that SR, in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;  // at most 31 are written
  base::Bytes profile_extensions;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;  // at most 31 are written
  base::Bytes profile_extensions;
  bool operator==(const ReceiverReport&) const = default;
};

struct SdesItem {
  std::uint8_t type = 1;  // 1 CNAME
  std::string text;       // at most 255 bytes are written
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  std::uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<std::uint32_t> sources;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// Generic NACK item: packet_id is lost, and bit i of lost_bitmask marks packet_id + i + 1 lost.
struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_bitmask = 0;
  bool operator==(const NackPair&) const = default;
};
struct TransportLayerNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;
  // sequence_numbers() lists every packet the items name, in item order.
  std::vector<std::uint16_t> sequence_numbers() const;
  // pairs_from() packs ascending sequence numbers (with wrap-around) into items.
  static std::vector<NackPair> pairs_from(std::span<const std::uint16_t> sequence_numbers);
  bool operator==(const TransportLayerNack&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};
struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Transport-wide feedback, one status per sequence number from base_sequence_number on.
struct TwccStatus {
  bool received = false;
  std::int32_t delta = 0;  // receive-time delta to the previous received packet, in 250 us ticks
  bool operator==(const TwccStatus&) const = default;
};
inline constexpr std::int64_t kTwccDeltaTickUs = 250;
inline constexpr std::int64_t kTwccReferenceTickUs = 64000;
struct TransportLayerCc {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence_number = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, in 64 ms ticks
  std::uint8_t feedback_count = 0;
  // At most 65535 entries. A delta outside -32768..32767 is written clamped; generators keep within.
  std::vector<TwccStatus> packets;
  bool operator==(const TransportLayerCc&) const = default;
};

// RFC 8888 congestion-control feedback, parsed far enough to be recognised and counted.
struct CcfbReportBlock {
  std::uint32_t media_ssrc = 0;
  std::uint16_t begin_sequence = 0;
  std::vector<std::uint16_t> metrics;  // R, ECN and arrival time offset per packet, as on the wire
  bool operator==(const CcfbReportBlock&) const = default;
};
struct CongestionControlFeedback {
  std::uint32_t sender_ssrc = 0;
  std::vector<CcfbReportBlock> blocks;
  std::uint32_t report_timestamp = 0;
  bool operator==(const CongestionControlFeedback&) const = default;
};

// Any other packet type or feedback format, kept as its body (after the 4-byte header, padding
// removed) so that it passes through unchanged.
struct RawPacket {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // the 5-bit count or format field
  base::Bytes body;
  bool operator==(const RawPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, TransportLayerNack,
                            PictureLossIndication, FullIntraRequest, TransportLayerCc, CongestionControlFeedback,
                            RawPacket>;

// unmarshal() parses a compound packet. Fails with invalid_input on empty input, a version other
// than 2, a length that overruns the datagram, or a malformed body of a known type; nothing of a
// failed compound is returned. Allocations are bounded by the input size.
base::Result<std::vector<Packet>> unmarshal(base::ByteView data);

// marshal() writes the packets back to back as one compound packet.
base::Bytes marshal(std::span<const Packet> packets);
base::Bytes marshal(const Packet& packet);

// destination_ssrcs() are the media sources a packet is about: the report blocks' SSRCs (and a
// sender report's own), the SDES and BYE sources, the media SSRC of feedback, the FIR entries.
std::vector<std::uint32_t> destination_ssrcs(const Packet& packet);

// packet_type() is the PT field of the packet's wire header.
std::uint8_t packet_type(const Packet& packet);

// compact_ntp() is the middle 32 bits of a 64-bit NTP time stamp (the LSR value of RFC 3550).
inline std::uint32_t compact_ntp(std::uint64_t ntp) { return static_cast<std::uint32_t>(ntp >> 16); }

}  // namespace rtc::rtcp
