#include "stats_accumulator.hpp"

#include <set>

#include "base/clock.hpp"

namespace peerlink {

std::string to_string(RTCStatsType type) {
  static const char* const kTexts[] = {"codec",       "inbound-rtp",     "outbound-rtp",     "remote-inbound-rtp",
                                       "remote-outbound-rtp", "media-source", "media-playout", "peer-connection",
                                       "data-channel", "transport",      "candidate-pair",   "local-candidate",
                                       "remote-candidate", "certificate"};
  const auto v = static_cast<std::uint8_t>(type);
  return v < std::size(kTexts) ? kTexts[v] : "unknown(" + std::to_string(v) + ")";
}

RTCStatsType StatsReportEntry::type() const {
  static constexpr RTCStatsType kByTag[] = {
      RTCStatsType::PeerConnection,    RTCStatsType::Transport,        RTCStatsType::CandidatePair,
      RTCStatsType::LocalCandidate,    RTCStatsType::RemoteCandidate,  RTCStatsType::Certificate,
      RTCStatsType::Codec,             RTCStatsType::DataChannel,      RTCStatsType::InboundRtp,
      RTCStatsType::OutboundRtp,       RTCStatsType::RemoteInboundRtp, RTCStatsType::RemoteOutboundRtp,
      RTCStatsType::MediaSource,       RTCStatsType::MediaPlayout};
  return kByTag[data.index()];
}

void StatsReport::add(StatsReportEntry entry) {
  ids_.push_back(entry.id);
  std::string id = entry.id;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

const StatsReportEntry* StatsReport::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string inbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc) {
  return "RTCInboundRTPStream_" + to_string(kind) + "_" + std::to_string(ssrc);
}
std::string outbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc) {
  return "RTCOutboundRTPStream_" + to_string(kind) + "_" + std::to_string(ssrc);
}
std::string remote_inbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc) {
  return "RTCRemoteInboundRTPStream_" + to_string(kind) + "_" + std::to_string(ssrc);
}
std::string remote_outbound_rtp_id(RTPCodecType kind, std::uint32_t ssrc) {
  return "RTCRemoteOutboundRTPStream_" + to_string(kind) + "_" + std::to_string(ssrc);
}

void StatsAccumulator::register_codec(Direction direction, std::uint32_t ssrc, const RTCRtpCodecParameters& codec,
                                      std::uint8_t payload_type) {
  const std::string id = "RTCCodec_" + transport.id + (direction == Direction::Receive ? "_recv" : "_send") + "_PT" +
                         std::to_string(payload_type);
  if (!codecs.contains(id)) {
    codecs[id] = CodecStats{transport.id, codec.mime_type, codec.sdp_fmtp_line, codec.clock_rate, codec.channels,
                            payload_type};
  }
  if (direction == Direction::Receive) {
    if (auto it = inbound.find(ssrc); it != inbound.end()) {
      it->second.local.codec_id = id;
      it->second.remote.codec_id = id;
    }
  } else if (auto it = outbound.find(ssrc); it != outbound.end()) {
    it->second.local.codec_id = id;
    it->second.remote.codec_id = id;
  }
}

DataChannelStats& StatsAccumulator::data_channel_entry(std::uint64_t key, const std::string& label,
                                                       const std::string& protocol) {
  auto it = data_channels.find(key);
  if (it != data_channels.end()) return it->second;
  DataChannelStats record;
  record.label = label;
  record.protocol = protocol;
  return data_channels.emplace(key, std::move(record)).first->second;
}

std::string StatsAccumulator::candidate_pair_id(const std::string& local_id, const std::string& remote_id) {
  return "RTCIceCandidatePair_" + local_id + "_" + remote_id;
}

CandidatePairStats& StatsAccumulator::candidate_pair_entry(const std::string& local_id, const std::string& remote_id) {
  const std::string id = candidate_pair_id(local_id, remote_id);
  auto it = candidate_pairs.find(id);
  if (it != candidate_pairs.end()) return it->second;
  CandidatePairStats record;
  record.transport_id = transport.id;
  record.local_candidate_id = local_id;
  record.remote_candidate_id = remote_id;
  return candidate_pairs.emplace(id, std::move(record)).first->second;
}

void StatsAccumulator::retain_referenced_codecs() {
  std::set<std::string> referenced;
  for (const auto& [ssrc, s] : inbound) {
    if (!s.local.codec_id.empty()) referenced.insert(s.local.codec_id);
  }
  for (const auto& [ssrc, s] : outbound) {
    if (!s.local.codec_id.empty()) referenced.insert(s.local.codec_id);
  }
  std::erase_if(codecs, [&](const auto& item) { return !referenced.contains(item.first); });
}

InboundRtpStats& StatsAccumulator::inbound_entry(std::uint32_t ssrc, RTPCodecType kind, const std::string& track_id,
                                                 const std::string& mid, std::optional<std::uint32_t> rtx_ssrc,
                                                 std::optional<std::uint32_t> fec_ssrc, std::size_t transceiver_index) {
  if (rtx_ssrc) rtx_aliases[*rtx_ssrc] = ssrc;
  if (fec_ssrc) fec_aliases[*fec_ssrc] = ssrc;
  auto it = inbound.find(ssrc);
  if (it != inbound.end()) return it->second.local;
  Inbound record;
  record.local.ssrc = ssrc;
  record.local.kind = kind;
  record.local.mid = mid;
  record.local.track_id = track_id;
  record.local.transport_id = transport.id;
  record.local.remote_id = remote_outbound_rtp_id(kind, ssrc);
  record.local.transceiver_index = transceiver_index;
  record.remote.kind = kind;
  record.remote.ssrc = ssrc;
  record.remote.transport_id = transport.id;
  record.remote.local_id = inbound_rtp_id(kind, ssrc);
  return inbound.emplace(ssrc, std::move(record)).first->second.local;
}

OutboundRtpStats& StatsAccumulator::outbound_entry(std::uint32_t ssrc, RTPCodecType kind, const std::string& rid,
                                                   const std::string& mid, std::optional<std::uint32_t> rtx_ssrc,
                                                   std::size_t transceiver_index) {
  if (rtx_ssrc) rtx_aliases[*rtx_ssrc] = ssrc;
  auto it = outbound.find(ssrc);
  if (it != outbound.end()) return it->second.local;
  Outbound record;
  record.local.ssrc = ssrc;
  record.local.kind = kind;
  record.local.rid = rid;
  record.local.mid = mid;
  record.local.transport_id = transport.id;
  record.local.remote_id = remote_inbound_rtp_id(kind, ssrc);
  record.local.transceiver_index = transceiver_index;
  record.remote.kind = kind;
  record.remote.ssrc = ssrc;
  record.remote.transport_id = transport.id;
  record.remote.local_id = outbound_rtp_id(kind, ssrc);
  return outbound.emplace(ssrc, std::move(record)).first->second.local;
}

InboundRtpStats* StatsAccumulator::find_inbound(std::uint32_t ssrc) {
  auto it = inbound.find(ssrc);
  return it == inbound.end() ? nullptr : &it->second.local;
}

OutboundRtpStats* StatsAccumulator::find_outbound(std::uint32_t ssrc) {
  auto it = outbound.find(ssrc);
  return it == outbound.end() ? nullptr : &it->second.local;
}

std::optional<std::uint32_t> StatsAccumulator::rtx_primary(std::uint32_t ssrc) const {
  auto it = rtx_aliases.find(ssrc);
  if (it == rtx_aliases.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> StatsAccumulator::fec_primary(std::uint32_t ssrc) const {
  auto it = fec_aliases.find(ssrc);
  if (it == fec_aliases.end()) return std::nullopt;
  return it->second;
}

StatsReport StatsAccumulator::build_report(base::Instant now, std::optional<StatsSelector> selector) const {
  const StatsTimestamp stamp{now, base::unix_time_ms()};
  StatsReport report;
  auto add = [&](std::string id, StatsData data) { report.add(StatsReportEntry{std::move(id), stamp, std::move(data)}); };
  auto pair_entry = [&](CandidatePairStats p) {
    if (!p.last_packet_sent_timestamp) p.last_packet_sent_timestamp = now;
    if (!p.last_packet_received_timestamp) p.last_packet_received_timestamp = now;
    return p;
  };
  auto add_transport_side = [&]() {
    for (const auto& [id, p] : candidate_pairs) add(id, pair_entry(p));
    for (const auto& [id, c] : local_candidates) add(id, LocalCandidateStats{c});
    for (const auto& [id, c] : remote_candidates) add(id, RemoteCandidateStats{c});
    for (const auto& [id, c] : certificates) add(id, c);
  };
  auto remote_outbound = [&](const Inbound& s) {
    RemoteOutboundRtpStats r = s.remote;
    if (r.remote_timestamp == base::Instant{}) r.remote_timestamp = now;
    return r;
  };
  auto remote_inbound = [&](const Outbound& s) {
    RemoteInboundRtpStats r = s.remote;
    r.total_round_trip_time = r.round_trip_time * static_cast<double>(r.round_trip_time_measurements);
    return r;
  };

  if (!selector) {
    add("RTCPeerConnection", PeerConnectionStats{data_channels_opened, data_channels_closed});
    add(transport.id, transport);
    add_transport_side();
    for (const auto& [id, c] : codecs) add(id, c);
    for (const auto& [key, d] : data_channels) add("RTCDataChannel_" + std::to_string(key), d);
    for (const auto& [ssrc, s] : inbound) {
      add(inbound_rtp_id(s.local.kind, ssrc), s.local);
      add(remote_outbound_rtp_id(s.local.kind, ssrc), remote_outbound(s));
    }
    for (const auto& [ssrc, s] : outbound) {
      add(outbound_rtp_id(s.local.kind, ssrc), s.local);
      add(remote_inbound_rtp_id(s.local.kind, ssrc), remote_inbound(s));
    }
    for (const auto& [id, m] : media_sources) {
      if (m.kind == RTPCodecType::Audio || m.kind == RTPCodecType::Video) add(id, m);
    }
    for (const auto& [id, m] : media_playouts) add(id, m);
    return report;
  }

  std::set<std::string> noted_codecs;
  bool matched = false;
  if (selector->side == StatsSelector::Side::Sender) {
    for (const auto& [ssrc, s] : outbound) {
      if (s.local.transceiver_index != selector->transceiver_index) continue;
      matched = true;
      add(outbound_rtp_id(s.local.kind, ssrc), s.local);
      add(remote_inbound_rtp_id(s.local.kind, ssrc), remote_inbound(s));
      noted_codecs.insert(s.local.codec_id);
    }
  } else {
    for (const auto& [ssrc, s] : inbound) {
      if (s.local.transceiver_index != selector->transceiver_index) continue;
      matched = true;
      add(inbound_rtp_id(s.local.kind, ssrc), s.local);
      add(remote_outbound_rtp_id(s.local.kind, ssrc), remote_outbound(s));
      noted_codecs.insert(s.local.codec_id);
    }
  }
  if (!matched) return report;
  add(transport.id, transport);
  for (const auto& [id, c] : codecs) {
    if (noted_codecs.contains(id)) add(id, c);
  }
  add_transport_side();
  return report;
}

}  // namespace peerlink
