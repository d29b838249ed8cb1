// Statistics reports: one entry per object of the peer connection (transport, candidate pairs,
// candidates, certificates, codecs, data channels, RTP streams), each with an id and a type of the W3C
// statistics identifiers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "peerlink/enums.hpp"

namespace peerlink {

// The W3C type list, in its order.
enum class RTCStatsType : std::uint8_t {
  Codec = 0,
  InboundRtp = 1,
  OutboundRtp = 2,
  RemoteInboundRtp = 3,
  RemoteOutboundRtp = 4,
  MediaSource = 5,
  MediaPlayout = 6,
  PeerConnection = 7,
  DataChannel = 8,
  Transport = 9,
  CandidatePair = 10,
  LocalCandidate = 11,
  RemoteCandidate = 12,
  Certificate = 13,
};
// "codec", "inbound-rtp", ... "certificate".
std::string to_string(RTCStatsType type);

struct StatsTimestamp {
  base::Instant monotonic{};
  std::uint64_t unix_ms = 0;  // wall clock when the entry was made
};

struct PeerConnectionStats {
  std::uint32_t data_channels_opened = 0;
  std::uint32_t data_channels_closed = 0;
};

struct TransportStats {
  std::string id;
  std::string ice_local_username_fragment;
  std::string tls_version;
  std::string dtls_cipher;
  std::string srtp_cipher;
  std::string selected_candidate_pair_id;
  std::string local_certificate_id;
  std::string remote_certificate_id;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint32_t selected_candidate_pair_changes = 0;
  std::uint32_t ccfb_messages_sent = 0;      // RFC 8888 feedback reports
  std::uint32_t ccfb_messages_received = 0;
  std::uint8_t ice_role = 0;    // RTCIceRole
  std::uint8_t dtls_role = 0;   // DtlsRole
  std::uint8_t dtls_state = 0;  // RTCDtlsTransportState
  std::uint8_t ice_state = 0;   // RTCIceConnectionState
};

struct CandidatePairStats {
  std::string transport_id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::optional<base::Instant> last_packet_sent_timestamp;      // in a report: its time stamp when absent
  std::optional<base::Instant> last_packet_received_timestamp;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  double current_round_trip_time = 0;  // seconds
  double total_round_trip_time = 0;
  std::uint64_t round_trip_time_measurements = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
  bool nominated = false;
  std::uint8_t state = 0;  // 4 failed, 5 succeeded
};

struct CandidateStats {
  std::string transport_id;
  std::optional<std::string> address;
  std::uint16_t port = 0;
  std::string protocol;  // "udp", "tcp" or "Unspecified"
  std::uint8_t candidate_type = 0;  // RTCIceCandidateType
  std::uint32_t priority = 0;
  std::optional<std::string> url;
  std::string foundation;
  std::string related_address;
  std::uint16_t related_port = 0;
  std::string username_fragment;
  std::uint8_t tcp_type = 0;  // RTCIceTcpType
};

struct CertificateStats {
  std::string fingerprint;
  std::string fingerprint_algorithm;
  std::string certificate;  // the DER as lower-case hexadecimal
  std::string issuer_certificate_id;
};

struct CodecStats {
  std::string transport_id;
  std::string mime_type;
  std::string sdp_fmtp_line;
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::uint8_t payload_type = 0;
};

struct DataChannelStats {
  std::string label;
  std::string protocol;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint32_t messages_sent = 0;
  std::uint32_t messages_received = 0;
  std::uint16_t data_channel_identifier = 0;
  std::uint8_t state = 0;  // 0 until open, 2 open, 4 closed
};

struct InboundRtpStats {
  std::uint32_t ssrc = 0;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::string mid;
  std::string rid;
  std::string track_id;
  std::string transport_id;
  std::string codec_id;
  std::string remote_id;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t header_bytes_received = 0;
  std::optional<base::Instant> last_packet_received_timestamp;
  std::int64_t packets_lost = 0;  // cumulative loss of the last receiver report this side sent
  double jitter = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t pli_count = 0;
  std::uint32_t fir_count = 0;
  std::uint64_t retransmitted_packets_received = 0;
  std::uint64_t retransmitted_bytes_received = 0;
  std::uint64_t fec_packets_received = 0;
  std::uint64_t fec_bytes_received = 0;
  // Copies of a packet that had come already, refused by SRTP's replay check before anything else saw
  // them: mostly resends that crossed the original or an earlier resend on the way.
  std::uint64_t packets_duplicated = 0;
  std::size_t transceiver_index = 0;
};

struct RemoteOutboundRtpStats {
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::uint32_t ssrc = 0;
  std::string transport_id;
  std::string codec_id;
  std::string local_id;
  std::uint64_t packets_sent = 0;  // from the peer's last sender report
  std::uint64_t bytes_sent = 0;
  base::Instant remote_timestamp{};
  std::uint64_t reports_sent = 0;
};

struct OutboundRtpStats {
  std::uint32_t ssrc = 0;
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::string mid;
  std::string rid;
  std::string transport_id;
  std::string codec_id;
  std::string remote_id;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t header_bytes_sent = 0;
  std::optional<base::Instant> last_packet_sent_timestamp;
  std::uint64_t retransmitted_packets_sent = 0;
  std::uint64_t retransmitted_bytes_sent = 0;
  std::uint32_t nack_count = 0;
  std::uint32_t pli_count = 0;
  std::uint32_t fir_count = 0;
  double interceptor_figure = 0;  // the interceptor chain's attribute of kind 3
  std::size_t transceiver_index = 0;
};

struct RemoteInboundRtpStats {
  RTPCodecType kind = RTPCodecType::Unspecified;
  std::uint32_t ssrc = 0;
  std::string transport_id;
  std::string codec_id;
  std::string local_id;
  std::uint64_t highest_sequence_number = 0;
  std::int64_t packets_lost = 0;
  double jitter = 0;
  double fraction_lost = 0;
  double round_trip_time = 0;  // seconds
  std::uint64_t round_trip_time_measurements = 0;
  double total_round_trip_time = 0;
  std::uint64_t reports_received = 0;
};

struct MediaSourceStats {
  std::string track_identifier;
  RTPCodecType kind = RTPCodecType::Unspecified;
};
struct MediaPlayoutStats {
  RTPCodecType kind = RTPCodecType::Unspecified;
};

// The variants in tag order; LocalCandidate and RemoteCandidate share CandidateStats, AudioSource and
// VideoSource share MediaSourceStats and are told apart by the entry's type and the source's kind.
struct LocalCandidateStats : CandidateStats {};
struct RemoteCandidateStats : CandidateStats {};

using StatsData =
    std::variant<PeerConnectionStats, TransportStats, CandidatePairStats, LocalCandidateStats, RemoteCandidateStats,
                 CertificateStats, CodecStats, DataChannelStats, InboundRtpStats, OutboundRtpStats,
                 RemoteInboundRtpStats, RemoteOutboundRtpStats, MediaSourceStats, MediaPlayoutStats>;

struct StatsReportEntry {
  std::string id;
  StatsTimestamp timestamp;
  StatsData data;
  RTCStatsType type() const;
};

class StatsReport {
 public:
  // add() inserts an entry; one with an id already present replaces it (the id is listed twice).
  void add(StatsReportEntry entry);
  const std::vector<std::string>& ids() const { return ids_; }
  const std::map<std::string, StatsReportEntry>& entries() const { return entries_; }
  const StatsReportEntry* find(const std::string& id) const;
  bool empty() const { return entries_.empty(); }

  // all_of<T>() lists the entries whose data is a T, in the order they were produced.
  template <class T>
  std::vector<const T*> all_of() const {
    std::vector<const T*> out;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (std::find(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(i), ids_[i]) != ids_.begin() + static_cast<std::ptrdiff_t>(i)) continue;
      if (const T* t = std::get_if<T>(&entries_.at(ids_[i]).data)) out.push_back(t);
    }
    return out;
  }

 private:
  std::vector<std::string> ids_;
  std::map<std::string, StatsReportEntry> entries_;
};

// A selector narrows a report to one sender's or one receiver's streams, by transceiver position.
struct StatsSelector {
  enum class Side : std::uint8_t { Sender, Receiver };
  Side side = Side::Sender;
  std::size_t transceiver_index = 0;
};

}  // namespace peerlink
