// StatsAccumulator: the statistics store that the handler stages update as traffic passes and that
// the peer connection fills when candidates arrive and when it builds a report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "peerlink/codec.hpp"
#include "peerlink/stats.hpp"

namespace peerlink {

class StatsAccumulator {
 public:
  explicit StatsAccumulator(std::string transport_id = "RTCTransport") { transport.id = std::move(transport_id); }

  enum class Direction : std::uint8_t { Receive, Send };

  void put_certificate(const std::string& id, CertificateStats record) { certificates[id] = std::move(record); }
  // register_codec() adds "RTCCodec_<transport>_<recv|send>_PT<pt>" once and points the SSRC's
  // stream record of that direction at it (a missing stream record is no error).
  void register_codec(Direction direction, std::uint32_t ssrc, const RTCRtpCodecParameters& codec,
                      std::uint8_t payload_type);
  DataChannelStats& data_channel_entry(std::uint64_t key, const std::string& label, const std::string& protocol);
  // candidate_pair_entry() returns the record "RTCIceCandidatePair_<local>_<remote>", made when missing.
  CandidatePairStats& candidate_pair_entry(const std::string& local_id, const std::string& remote_id);
  static std::string candidate_pair_id(const std::string& local_id, const std::string& remote_id);
  // retain_referenced_codecs() drops codec records that no stream record refers to.
  void retain_referenced_codecs();

  // The inbound record of a remote SSRC, made when missing (RTX and FEC SSRCs become aliases).
  InboundRtpStats& inbound_entry(std::uint32_t ssrc, RTPCodecType kind, const std::string& track_id,
                                 const std::string& mid, std::optional<std::uint32_t> rtx_ssrc,
                                 std::optional<std::uint32_t> fec_ssrc, std::size_t transceiver_index);
  // The outbound record of a local SSRC, made when missing (an RTX SSRC becomes an alias).
  OutboundRtpStats& outbound_entry(std::uint32_t ssrc, RTPCodecType kind, const std::string& rid, const std::string& mid,
                                   std::optional<std::uint32_t> rtx_ssrc, std::size_t transceiver_index);
  InboundRtpStats* find_inbound(std::uint32_t ssrc);
  OutboundRtpStats* find_outbound(std::uint32_t ssrc);
  // Primary SSRC of a registered RTX or FEC alias.
  std::optional<std::uint32_t> rtx_primary(std::uint32_t ssrc) const;
  std::optional<std::uint32_t> fec_primary(std::uint32_t ssrc) const;

  StatsReport build_report(base::Instant now, std::optional<StatsSelector> selector) const;

  // The store, in its order.
  TransportStats transport;
  std::map<std::string, CandidatePairStats> candidate_pairs;
  std::map<std::string, CandidateStats> local_candidates;
  std::map<std::string, CandidateStats> remote_candidates;
  std::map<std::string, CertificateStats> certificates;
  std::map<std::string, CodecStats> codecs;
  std::map<std::uint64_t, DataChannelStats> data_channels;
  struct Inbound {
    InboundRtpStats local;
    RemoteOutboundRtpStats remote;
  };
  struct Outbound {
    OutboundRtpStats local;
    RemoteInboundRtpStats remote;
  };
  std::map<std::uint32_t, Inbound> inbound;    // by remote SSRC
  std::map<std::uint32_t, Outbound> outbound;  // by local SSRC
  std::map<std::string, MediaSourceStats> media_sources;
  std::map<std::string, MediaPlayoutStats> media_playouts;
  std::uint32_t data_channels_opened = 0;
  std::uint32_t data_channels_closed = 0;
  std::map<std::uint32_t, std::uint32_t> rtx_aliases;  // RTX SSRC -> primary
  std::map<std::uint32_t, std::uint32_t> fec_aliases;  // FEC SSRC -> primary
};

std::string inbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc);
std::string outbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc);
std::string remote_inbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc);
std::string remote_outbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc);

}  // namespace peerlink
