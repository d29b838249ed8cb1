/*
 * Collects connection statistics in maps keyed by SSRC, id or channel key, and turns them into
 * timestamped reports. The entry methods find or create a record and hand back a reference for the
 * caller to update, while the find methods never create one. Stream records hold a local and a
 * remote half that name each other by id, so the id functions must give the same text when a
 * record is created and when it is reported. Building a report copies from the store and leaves it
 * unchanged.
 */
#include "stats_accumulator.hpp"

#include <set>

#include "base/clock.hpp"

namespace peerlink {

// The enum value is the index into the table, so the texts must keep the enum's order. There are
// 14 texts, for values 0 to 13; a value of 14 gives "unknown(14)".
std::string to_string(RTCStatsType type) {
  static const char* const kTexts[] = {"codec",       "inbound-rtp",     "outbound-rtp",     "remote-inbound-rtp",
                                       "remote-outbound-rtp", "media-source", "media-playout", "peer-connection",
                                       "data-channel", "transport",      "candidate-pair",   "local-candidate",
                                       "remote-candidate", "certificate"};
  const auto v = static_cast<std::uint8_t>(type);
  return v < std::size(kTexts) ? kTexts[v] : "unknown(" + std::to_string(v) + ")";
}

// The index of the alternative held in data selects the type, so this table must follow the order
// of the StatsData alternatives. That order differs from the text table in to_string(), and the
// two can't be swapped.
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
  // The key is copied out first because the entry, with its own id, is moved in the same call. An
  // entry whose id is already present replaces the earlier one.
  std::string id = entry.id;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

const StatsReportEntry* StatsReport::find(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

// The four stream ids are built from kind and SSRC alone, which lets either half of a stream name
// the other before any report exists.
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

// The stream must already have its record: for an unknown SSRC the codec is stored but no stream
// points to it, and the next retain_referenced_codecs() drops it unless another stream uses the
// same id.
void StatsAccumulator::register_codec(Direction direction, std::uint32_t ssrc, const RTCRtpCodecParameters& codec,
                                      std::uint8_t payload_type) {
  // The direction is part of the id, so payload type 96 received and 96 sent are separate records,
  // ending in "_recv_PT96" and "_send_PT96".
  const std::string id = "RTCCodec_" + transport.id + (direction == Direction::Receive ? "_recv" : "_send") + "_PT" +
                         std::to_string(payload_type);
  // The first registration of an id wins; later parameters for the same direction and payload type
  // are ignored.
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

// Label and protocol are used only when the key is new; an existing channel keeps what it was
// created with.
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

// The order of the two ids matters, since swapping local and remote names another pair. The
// transport id is copied at creation, so it must be set before the first pair is made.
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

// Drops codecs that no stream uses any more. Reading the local halves is enough, because
// register_codec() writes the same id to both halves.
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
  // Aliases are written before the lookup, so a repair SSRC learned after the record was created
  // is still linked. With ssrc 1000 and rtx_ssrc 2000, rtx_primary(2000) then gives 1000. The
  // other arguments have no effect on an existing record.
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
  // What the peer reports about a stream we receive is its outbound side, hence the crossed names:
  // the local half points to the remote-outbound id, and the remote half points back to the
  // inbound id.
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
  // Sent and received streams share this one alias map, so rtx_primary() does not tell which
  // direction the primary belongs to.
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

// Null means the SSRC has no record yet. The SRTP handler relies on this: a replayed packet of an
// unknown stream can't be counted, so its error is passed on.
InboundRtpStats* StatsAccumulator::find_inbound(std::uint32_t ssrc) {
  auto it = inbound.find(ssrc);
  return it == inbound.end() ? nullptr : &it->second.local;
}

OutboundRtpStats* StatsAccumulator::find_outbound(std::uint32_t ssrc) {
  auto it = outbound.find(ssrc);
  return it == outbound.end() ? nullptr : &it->second.local;
}

// Gives the media SSRC that a retransmission SSRC repairs, or nothing when the SSRC was never
// registered as one.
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

namespace {

// ReportWriter: the entries of one report, all with the report's timestamp, in the order they are
// added. Records whose time was never set show the report's time.
class ReportWriter {
 public:
  // The wall clock is read once here, so all entries of a report carry the same pair of times. The
  // writer keeps a reference to the store and must not outlive it.
  ReportWriter(const StatsAccumulator& stats, base::Instant now)
      : stats_(stats), now_(now), stamp_{now, base::unix_time_ms()} {}

  void add(std::string id, StatsData data) { report_.add(StatsReportEntry{std::move(id), stamp_, std::move(data)}); }
  // The candidate pairs, the candidates and the certificates.
  void add_transport_side() {
    for (const auto& [id, p] : stats_.candidate_pairs) add(id, pair_entry(p));
    for (const auto& [id, c] : stats_.local_candidates) add(id, LocalCandidateStats{c});
    for (const auto& [id, c] : stats_.remote_candidates) add(id, RemoteCandidateStats{c});
    for (const auto& [id, c] : stats_.certificates) add(id, c);
  }
  // A received stream and what the peer's sender reports say of it.
  void add_inbound(std::uint32_t ssrc, const StatsAccumulator::Inbound& s) {
    add(inbound_rtp_id(s.local.kind, ssrc), s.local);
    // Works on a copy, so the filled-in time reaches the report but not the store. A default
    // Instant marks a time that was never set.
    RemoteOutboundRtpStats r = s.remote;
    if (r.remote_timestamp == base::Instant{}) r.remote_timestamp = now_;
    add(remote_outbound_rtp_id(s.local.kind, ssrc), r);
  }
  // A sent stream and what the peer's receiver reports say of it.
  void add_outbound(std::uint32_t ssrc, const StatsAccumulator::Outbound& s) {
    add(outbound_rtp_id(s.local.kind, ssrc), s.local);
    RemoteInboundRtpStats r = s.remote;
    // Derived at report time from the round trip time and the number of measurements: 0.05 with 4
    // measurements gives 0.2, and no measurements give 0.
    r.total_round_trip_time = r.round_trip_time * static_cast<double>(r.round_trip_time_measurements);
    add(remote_inbound_rtp_id(s.local.kind, ssrc), r);
  }
  // Moves the report out, so it is called once, after the last add.
  StatsReport take() { return std::move(report_); }

 private:
  // Takes the pair by value so that the fallback times stay out of the store.
  CandidatePairStats pair_entry(CandidatePairStats p) const {
    if (!p.last_packet_sent_timestamp) p.last_packet_sent_timestamp = now_;
    if (!p.last_packet_received_timestamp) p.last_packet_received_timestamp = now_;
    return p;
  }

  const StatsAccumulator& stats_;
  base::Instant now_;
  StatsTimestamp stamp_;
  StatsReport report_;
};

// The whole store: the peer connection, the transport side, codecs, channels, streams, sources and
// playouts.
void write_full_report(const StatsAccumulator& stats, ReportWriter& w) {
  w.add("RTCPeerConnection", PeerConnectionStats{stats.data_channels_opened, stats.data_channels_closed});
  w.add(stats.transport.id, stats.transport);
  w.add_transport_side();
  for (const auto& [id, c] : stats.codecs) w.add(id, c);
  for (const auto& [key, d] : stats.data_channels) w.add("RTCDataChannel_" + std::to_string(key), d);
  for (const auto& [ssrc, s] : stats.inbound) w.add_inbound(ssrc, s);
  for (const auto& [ssrc, s] : stats.outbound) w.add_outbound(ssrc, s);
  for (const auto& [id, m] : stats.media_sources) {
    // Sources of any other kind are left out of the report.
    if (m.kind == RTPCodecType::Audio || m.kind == RTPCodecType::Video) w.add(id, m);
  }
  for (const auto& [id, m] : stats.media_playouts) w.add(id, m);
}

// One transceiver's sender or receiver: its streams, then (when it has any) the transport, their
// codecs and the transport side.
void write_selected_report(const StatsAccumulator& stats, const StatsSelector& selector, ReportWriter& w) {
  std::set<std::string> noted_codecs;
  bool matched = false;
  if (selector.side == StatsSelector::Side::Sender) {
    // One transceiver can own several SSRCs, such as simulcast layers, so the scan goes on after
    // the first match.
    for (const auto& [ssrc, s] : stats.outbound) {
      if (s.local.transceiver_index != selector.transceiver_index) continue;
      matched = true;
      w.add_outbound(ssrc, s);
      // The id is empty while no codec is registered for the stream; that matches none of the ids
      // register_codec() makes, so nothing is added for it.
      noted_codecs.insert(s.local.codec_id);
    }
  } else {
    for (const auto& [ssrc, s] : stats.inbound) {
      if (s.local.transceiver_index != selector.transceiver_index) continue;
      matched = true;
      w.add_inbound(ssrc, s);
      noted_codecs.insert(s.local.codec_id);
    }
  }
  // A selector that matches no stream gives an empty report, without even the transport.
  if (!matched) return;
  w.add(stats.transport.id, stats.transport);
  // Walking the store rather than the noted ids adds a codec once even when several streams share
  // it, and skips ids with no record.
  for (const auto& [id, c] : stats.codecs) {
    if (noted_codecs.contains(id)) w.add(id, c);
  }
  w.add_transport_side();
}

}  // namespace

// Without a selector the whole store is reported; with one, only the chosen side of that
// transceiver and what its streams refer to, plus the transport side in full.
StatsReport StatsAccumulator::build_report(base::Instant now, std::optional<StatsSelector> selector) const {
  ReportWriter writer(*this, now);
  if (selector) {
    write_selected_report(*this, *selector, writer);
  } else {
    write_full_report(*this, writer);
  }
  return writer.take();
}

}  // namespace peerlink
