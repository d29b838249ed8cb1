// Candidates, tracks and transceivers with the operations on one of them, data channels,
// configuration changes and statistics.
#include <algorithm>

#include "base/random.hpp"
#include "peer_connection_core.hpp"
#include "rtc/datachannel/data_channel.hpp"

namespace peerlink::detail {

namespace {

// Manages what the application adds to a session: candidates, tracks, transceivers, data channels
// and configuration, and reports statistics on them. Tracks and transceivers are built completely,
// sender first, before they join the set, so a failure on the way leaves the set as it was; the
// index returned then names the transceiver in later calls. Changes that the current descriptions
// may not cover end in check_negotiation_needed(). Media and channel messages go into the
// pipeline, while refusals come back as a status. Statistics are partly gathered on the way and
// completed when a report is asked for.
CandidateStats candidate_stats(const std::string& transport_id, const RTCIceCandidate& c, const std::string& ufrag,
                               const std::optional<std::string>& url) {
  CandidateStats s;
  s.transport_id = transport_id;
  // An unknown address stays unset rather than being reported as empty text.
  if (!c.address.empty()) s.address = c.address;
  s.port = c.port;
  s.protocol = to_string(c.protocol);
  s.candidate_type = static_cast<std::uint8_t>(c.candidate_type);
  s.priority = c.priority;
  // Only these two types are obtained through a server, so only they have a server URL to report.
  if (c.candidate_type == RTCIceCandidateType::Srflx || c.candidate_type == RTCIceCandidateType::Relay) s.url = url;
  s.foundation = c.foundation;
  s.related_address = c.related_address;
  s.related_port = c.related_port;
  s.username_fragment = ufrag;
  s.tcp_type = static_cast<std::uint8_t>(c.tcp_type);
  return s;
}

}  // namespace

// Shared by trickled candidates and those found in a remote description. A relay candidate is
// reported as an event but returns success, so a description that contains one among others is
// still applied.
base::Status PeerConnectionCore::add_remote_candidate(const rtc::ice::Candidate& candidate) {
  const RTCIceCandidate record = RTCIceCandidate::from_ice_candidate(candidate);
  if (record.candidate_type == RTCIceCandidateType::Relay) {
    // Relays are refused: the session runs over direct paths only.
    queue(PeerConnectionError{"remote relay candidate ignored (relayed candidates are refused)"});
    return {};
  }
  const auto remote = ice_.get_remote_parameters();
  // The entry is keyed by the candidate's stats id, so recording the same id again replaces it.
  // The username fragment stays empty while no remote parameters are known.
  stats_.remote_candidates["RTCRemoteIceCandidate_" + record.stats_id] =
      candidate_stats(stats_.transport.id, record, remote ? remote->username_fragment : "", std::nullopt);
  return ice_.add_remote_candidate(candidate);
}

base::Status PeerConnectionCore::add_ice_candidate(const RTCIceCandidateInit& init) {
  // A candidate belongs to a remote description and cannot come before it.
  if (remote_in_effect() == nullptr) return base::state_error("remote description is not set");
  const std::string_view text = rtc::ice::strip_candidate_prefix(init.candidate);
  // Empty text marks the end of the remote candidates and is accepted without effect.
  if (text.empty()) return {};
  ORV_ASSIGN_OR_RETURN(auto candidate, rtc::ice::parse_candidate_line(text));
  return add_remote_candidate(candidate);
}

base::Status PeerConnectionCore::add_local_candidate(const RTCIceCandidateInit& init) {
  const std::string_view text = rtc::ice::strip_candidate_prefix(init.candidate);
  // For local candidates the empty text has an effect: it completes gathering and tells the
  // application.
  if (text.empty()) {
    ice_.gathering_state = RTCIceGatheringState::Complete;
    queue(IceGatheringStateChange{RTCIceGatheringState::Complete});
    return {};
  }
  ORV_ASSIGN_OR_RETURN(auto candidate, rtc::ice::parse_candidate_line(text));
  if (init.url) candidate.url = init.url;
  if (!ice_.agent.add_local_candidate(candidate).ok()) return {};  // refused by the agent's filters: not an error
  const auto all = ice_.agent.local_candidates();
  if (all.empty()) return base::internal_error("local candidate missing after registration");
  // The record is made from the agent's own entry and not from the parsed text. Taking the last
  // one relies on the agent appending new candidates.
  const RTCIceCandidate record = RTCIceCandidate::from_ice_candidate(all.back());
  stats_.local_candidates["RTCLocalIceCandidate_" + record.stats_id] =
      candidate_stats(stats_.transport.id, record, ice_.get_local_parameters().username_fragment, init.url);
  queue(LocalCandidate{record, init.url});
  return {};
}

// Fills in the SSRCs for RTX and FEC. A track without encodings gets one, and SSRCs that are
// already set are kept. With RTX on and FEC off, a bare track ends up with one encoding that has a
// random RTX SSRC and no FEC SSRC; its main SSRC is added later by new_sender_for_track().
std::vector<RTCRtpEncodingParameters> PeerConnectionCore::send_encodings_for(const MediaStreamTrack& track) {
  std::vector<RTCRtpEncodingParameters> encodings = track.encodings;
  if (encodings.empty()) encodings.emplace_back();
  const bool rtx = media_engine_.is_rtx_enabled(track.kind, RTCRtpTransceiverDirection::Sendonly);
  const bool fec = media_engine_.is_fec_enabled(track.kind, RTCRtpTransceiverDirection::Sendonly);
  for (auto& e : encodings) {
    if (rtx && !e.rtx_ssrc) e.rtx_ssrc = base::random_u32();
    if (!rtx) e.rtx_ssrc.reset();
    if (fec && !e.fec_ssrc) e.fec_ssrc = base::random_u32();
    if (!fec) e.fec_ssrc.reset();
  }
  return encodings;
}

// Prefers a transceiver that is already there: the first of the same kind that is not stopped and
// has no sender. After remove_track(0) on a Sendrecv transceiver, a new track of that kind takes
// index 0 again and turns Recvonly back into Sendrecv. Only if none is free does a new Sendrecv
// transceiver join the set.
base::Result<std::size_t> PeerConnectionCore::add_track(MediaStreamTrack track) {
  if (closed()) return base::state_error("connection closed");
  const std::vector<RTCRtpCodecParameters> track_codecs = track.codecs;
  ORV_ASSIGN_OR_RETURN(RtpSender sender, new_sender_for_track(track, send_encodings_for(track)));
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    auto& t = transceivers_[i];
    if (t.stopped || t.kind != track.kind || t.sender) continue;
    // The track's codecs count only if the transceiver has no preference yet. They are set before
    // the sender copies the transceiver's list in the next step, and a refusal returns while the
    // transceiver still has no sender.
    if (t.codecs.empty() && !track_codecs.empty()) ORV_TRY(t.set_codec_preferences(track_codecs, media_engine_));
    sender.set_codecs(t.codecs);
    t.sender = std::move(sender);
    // Only the send half is added; a direction that already sends is left as it is.
    if (t.direction == RTCRtpTransceiverDirection::Recvonly) {
      t.set_direction(RTCRtpTransceiverDirection::Sendrecv);
    } else if (t.direction == RTCRtpTransceiverDirection::Inactive ||
               t.direction == RTCRtpTransceiverDirection::Unspecified) {
      t.set_direction(RTCRtpTransceiverDirection::Sendonly);
    }
    check_negotiation_needed();
    return i;
  }
  RTCRtpTransceiverInit init;
  init.direction = RTCRtpTransceiverDirection::Sendrecv;
  ORV_ASSIGN_OR_RETURN(RtpTransceiver t, new_transceiver_for_track(std::move(sender), init));
  // Done before the transceiver joins the set, so refused codecs leave nothing behind.
  if (!track_codecs.empty()) ORV_TRY(t.set_codec_preferences(track_codecs, media_engine_));
  add_transceiver(std::move(t));
  return transceivers_.size() - 1;
}

// Takes the sender away but leaves the transceiver in its place, so the indices of the others stay
// valid and the slot can serve a later add_track().
base::Status PeerConnectionCore::remove_track(std::size_t index) {
  if (closed()) return base::state_error("connection closed");
  if (index >= transceivers_.size()) return base::not_found("RTPSender not existed");
  auto& t = transceivers_[index];
  const bool receives = t.direction == RTCRtpTransceiverDirection::Sendrecv || t.direction == RTCRtpTransceiverDirection::Recvonly;
  // Only the send half is dropped: Sendrecv becomes Recvonly and Sendonly becomes Inactive.
  t.set_direction(receives ? RTCRtpTransceiverDirection::Recvonly : RTCRtpTransceiverDirection::Inactive);
  if (t.sender) {
    // Unbinding needs the sender's streams, so it comes before the sender is destroyed, and only
    // if start_senders() bound them.
    if (t.sender->streams_bound) t.sender->bind_interceptor_streams(media_engine_, interceptors_, false);
    t.sender->sending = false;
    t.sender->streams_bound = false;
    check_negotiation_needed();
    transceivers_[index].sender.reset();
  }
  return {};
}

// A sending transceiver needs a sender, and since no track is given one is made up with random
// ids. Without init the transceiver only receives. Inactive and Unspecified are refused.
base::Result<std::size_t> PeerConnectionCore::add_transceiver_from_kind(RTPCodecType kind,
                                                                        const std::optional<RTCRtpTransceiverInit>& init) {
  if (closed()) return base::state_error("connection closed");
  using D = RTCRtpTransceiverDirection;
  RtpTransceiver t;
  if (!init) {
    RTCRtpTransceiverInit recvonly;
    recvonly.direction = D::Recvonly;
    t = RtpTransceiver::create(kind, std::nullopt, recvonly);
  } else if (init->direction == D::Sendrecv || init->direction == D::Sendonly) {
    // A kind alone says nothing of what to send, so the caller must supply at least one encoding.
    if (init->send_encodings.empty()) return base::invalid_input("invalid direction");
    MediaStreamTrack track;
    track.stream_id = base::random_letters(16);
    track.id = base::random_letters(16);
    track.label = base::random_letters(16);
    track.kind = kind;
    ORV_ASSIGN_OR_RETURN(RtpSender sender, new_sender_for_track(track, init->send_encodings));
    ORV_ASSIGN_OR_RETURN(t, new_transceiver_for_track(std::move(sender), *init));
    if (!init->codecs.empty()) ORV_TRY(t.set_codec_preferences(init->codecs, media_engine_));
  } else if (init->direction == D::Recvonly) {
    t = RtpTransceiver::create(kind, std::nullopt, *init);
    if (!init->codecs.empty()) ORV_TRY(t.set_codec_preferences(init->codecs, media_engine_));
  } else {
    return base::invalid_input("add_transceiver_from_kind currently only supports recvonly");
  }
  add_transceiver(std::move(t));
  return transceivers_.size() - 1;
}

// The track is meant to be sent, so only the two sending directions are accepted, with Sendrecv as
// the default. Unlike add_track() this never reuses a free transceiver.
base::Result<std::size_t> PeerConnectionCore::add_transceiver_from_track(MediaStreamTrack track,
                                                                         const std::optional<RTCRtpTransceiverInit>& init) {
  if (closed()) return base::state_error("connection closed");
  RTCRtpTransceiverInit effective;
  effective.direction = RTCRtpTransceiverDirection::Sendrecv;
  if (init) {
    if (init->direction != RTCRtpTransceiverDirection::Sendrecv && init->direction != RTCRtpTransceiverDirection::Sendonly) {
      return base::invalid_input("invalid direction");
    }
    effective = *init;
  }
  // Encodings from init are taken as given; only those derived from the track get RTX and FEC
  // SSRCs here.
  auto encodings = effective.send_encodings.empty() ? send_encodings_for(track) : effective.send_encodings;
  ORV_ASSIGN_OR_RETURN(RtpSender sender, new_sender_for_track(track, std::move(encodings)));
  ORV_ASSIGN_OR_RETURN(RtpTransceiver t, new_transceiver_for_track(std::move(sender), effective));
  if (!effective.codecs.empty()) ORV_TRY(t.set_codec_preferences(effective.codecs, media_engine_));
  add_transceiver(std::move(t));
  return transceivers_.size() - 1;
}

void PeerConnectionCore::transceiver_set_direction(std::size_t index, RTCRtpTransceiverDirection direction) {
  // A direction that did not change needs no check.
  if (transceivers_.at(index).set_direction(direction)) check_negotiation_needed();
}

base::Status PeerConnectionCore::transceiver_set_codec_preferences(std::size_t index,
                                                                   std::vector<RTCRtpCodecParameters> codecs) {
  return transceivers_.at(index).set_codec_preferences(std::move(codecs), media_engine_);
}

void PeerConnectionCore::transceiver_stop(std::size_t index) { transceivers_.at(index).stop(media_engine_, interceptors_); }

// The pointer leads into the transceiver's own sender and is good only until remove_track() resets
// it.
base::Result<RtpSender*> PeerConnectionCore::sender_at(std::size_t index) {
  auto& sender = transceivers_.at(index).sender;
  if (!sender) return base::not_found("RTPSender not existed");
  return &*sender;
}

RTCRtpSendParameters PeerConnectionCore::sender_parameters(std::size_t index) {
  auto sender = sender_at(index);
  // With no error to return, a missing sender yields default parameters.
  if (!sender.ok()) return {};
  return (*sender)->get_parameters(media_engine_);
}

base::Status PeerConnectionCore::sender_set_parameters(std::size_t index,
                                                       std::vector<RTCRtpEncodingParameters> encodings) {
  ORV_ASSIGN_OR_RETURN(RtpSender* sender, sender_at(index));
  return sender->set_parameters(std::move(encodings));
}

base::Status PeerConnectionCore::sender_replace_track(std::size_t index, MediaStreamTrack track) {
  ORV_ASSIGN_OR_RETURN(RtpSender* sender, sender_at(index));
  return sender->replace_track(std::move(track));
}

void PeerConnectionCore::sender_set_streams(std::size_t index, std::vector<std::string> stream_ids) {
  if (auto sender = sender_at(index); sender.ok()) (*sender)->set_streams(std::move(stream_ids));
}

// Checks the packet against the sender before it enters the pipeline, where the message is
// identified by the sender's track id. Once the connection is closed handle_write() drops it.
base::Status PeerConnectionCore::sender_write_rtp(std::size_t index, rtc::rtp::Packet packet, base::Instant now) {
  auto sender = sender_at(index);
  // A sender without a track has no encoding, so no SSRC of its own.
  if (!sender.ok()) return base::invalid_input("unable to populate media section, RTPSender created with no ssrcs");
  ORV_TRY((*sender)->check_rtp(packet, media_engine_));
  handle_write(RTCMessage{now, RtpPacketMessage{(*sender)->track.id, std::move(packet)}});
  return {};
}

base::Status PeerConnectionCore::sender_write_rtcp(std::size_t index, std::vector<rtc::rtcp::Packet> packets,
                                                   base::Instant now) {
  ORV_ASSIGN_OR_RETURN(const RtpSender* sender, sender_at(index));
  handle_write(RTCMessage{now, RtcpPacketMessage{sender->track.id, std::move(packets)}});
  return {};
}

RTCRtpParameters PeerConnectionCore::receiver_parameters(std::size_t index) {
  return transceivers_.at(index).receiver->get_parameters(media_engine_);
}

void PeerConnectionCore::receiver_write_rtcp(std::size_t index, std::vector<rtc::rtcp::Packet> packets,
                                             base::Instant now) {
  const auto& receiver = *transceivers_.at(index).receiver;
  handle_write(RTCMessage{now, RtcpPacketMessage{receiver.track_id, std::move(packets)}});
}

// Registers the channel and, if SCTP is already running, opens it at once; otherwise it stays
// registered without being opened here. The id returned is the registry's own and not the SCTP
// stream id, which is known at this point only for a negotiated channel.
base::Result<RTCDataChannelId> PeerConnectionCore::create_data_channel(std::string label,
                                                                      const std::optional<RTCDataChannelInit>& options) {
  if (closed()) return base::state_error("connection closed");
  const RTCDataChannelInit o = options.value_or(RTCDataChannelInit{});
  // Partial reliability is limited either by time or by number of retransmissions, not by both.
  if (o.max_packet_life_time && o.max_retransmits) {
    return base::invalid_input("both max_packet_life_time and max_retransmits was set");
  }
  // The open message of the data channel protocol has 16-bit length fields for label and protocol,
  // so 65535 bytes still fit and 65536 do not.
  if (o.protocol.size() > 65535) return base::invalid_input("protocol is larger then 65535 bytes");
  if (label.size() > 65535) return base::invalid_input("label is larger then 65535 bytes");
  // A negotiated channel brings its own stream id, which must not collide with one in use.
  if (o.negotiated && registry_.stream_in_use(*o.negotiated)) {
    return base::invalid_input("data channel stream id " + std::to_string(*o.negotiated) + " is in use");
  }
  DataChannelEntry entry;
  entry.label = std::move(label);
  entry.protocol = o.protocol;
  entry.ordered = o.ordered;
  entry.max_packet_lifetime = o.max_packet_life_time;
  entry.max_retransmits = o.max_retransmits;
  entry.negotiated = o.negotiated.has_value();
  entry.stream_id = o.negotiated;
  const RTCDataChannelId id = registry_.register_channel(std::move(entry));
  // The DTLS role must be settled, because the data channel protocol gives even stream ids to the
  // DTLS client and odd ones to the server.
  if (sctp_info_.established && !sctp_info_.closed &&
      (dtls_.role == rtc::dtls::DtlsRole::Client || dtls_.role == rtc::dtls::DtlsRole::Server)) {
    auto ctx = context();
    DataChannelEntry* created = registry_.find(id);
    if (created == nullptr) return base::not_found("data channel not existed");
    // There is no time argument here, so the last time the pipeline was given is used.
    ORV_TRY(pipeline_.data_channels().open_created_channel(ctx, *created, pipeline_.last_now()));
  }
  // Matters mainly for the first channel: once the local description has a data section, further
  // channels need no negotiation.
  check_negotiation_needed();
  return id;
}

base::Status PeerConnectionCore::data_channel_check_open(RTCDataChannelId id) const {
  const DataChannelEntry* entry = registry_.find(id);
  if (entry == nullptr) return base::state_error("data channel closed");
  // The inner channel decides: with one in place sending is allowed even while ready_state is
  // still Connecting, as long as no close has begun. Without one, Connecting is reported as not
  // open yet and everything else as closed.
  if (entry->inner && entry->ready_state != RTCDataChannelState::Closed &&
      entry->ready_state != RTCDataChannelState::Closing) {
    return {};
  }
  if (entry->ready_state == RTCDataChannelState::Connecting) return base::state_error("data channel is not open yet");
  return base::state_error("data channel closed");
}

base::Status PeerConnectionCore::data_channel_send(RTCDataChannelId id, RTCDataChannelMessage message,
                                                   base::Instant now) {
  ORV_TRY(data_channel_check_open(id));
  // Not null, since the check above found the same id.
  DataChannelEntry* entry = registry_.find(id);
  // The limit applies to the size on the wire, not to the bare payload. While no maximum is known
  // nothing is refused for its size.
  if (sctp_info_.max_message_size &&
      rtc::datachannel::DataChannel::wire_size(message.data.size()) > *sctp_info_.max_message_size) {
    return base::invalid_input("outbound packet larger than maximum message size");
  }
  // Read before the message is moved away; buffered_amount grows by the payload alone.
  const std::size_t length = message.data.size();
  pipeline_.handle_write(TaggedMessage{now, TransportContext::placeholder(),
                                      ApplicationMessage{id, DataChannelEventKind::Message, std::move(message)}});
  entry->buffered_amount += length;
  return {};
}

base::Status PeerConnectionCore::data_channel_close(RTCDataChannelId id) {
  DataChannelEntry* entry = registry_.find(id);
  if (entry == nullptr) return base::state_error("data channel closed");
  // Closing twice succeeds and gives no second event.
  if (entry->ready_state == RTCDataChannelState::Closed) return {};
  entry->ready_state = RTCDataChannelState::Closing;
  if (entry->inner) entry->inner->close();  // queues CLOSE: the stream is reset and the entry released
  // A channel that is still opening must not run into its open timeout after the close.
  entry->open_deadline.reset();
  entry->ready_state = RTCDataChannelState::Closed;
  // With no inner channel there is no stream to reset, so the close is counted and announced here.
  // close() later skips the entry because its state is Closed.
  if (!entry->inner) {
    stats_.data_channels_closed += 1;
    queue(OnClose{id});
  }
  return {};
}

base::Status PeerConnectionCore::data_channel_set_threshold(RTCDataChannelId id, bool high, std::uint32_t value) {
  DataChannelEntry* entry = registry_.find(id);
  if (entry == nullptr) return base::state_error("data channel closed");
  (high ? entry->buffered_amount_high_threshold : entry->buffered_amount_low_threshold) = value;
  if (entry->inner) {
    if (high) {
      entry->inner->set_buffered_amount_high_threshold(value);
    } else {
      entry->inner->set_buffered_amount_low_threshold(value);
    }
  }
  return {};
}

// All checks come before the first assignment, so a refused configuration changes nothing. An
// empty list, an empty identity or a pool size of 0 means that the present value is kept. The
// bundle and RTCP mux policies have no such value and must equal the present ones.
base::Status PeerConnectionCore::set_configuration(RTCConfiguration next) {
  if (closed()) return base::state_error("connection closed");
  if (!next.peer_identity.empty() && next.peer_identity != configuration_.peer_identity) {
    return base::invalid_input("peerIdentity cannot be modified");
  }
  if (!next.certificates.empty() && next.certificates.size() != configuration_.certificates.size()) {
    return base::invalid_input("certificates cannot be modified");
  }
  if (next.bundle_policy != configuration_.bundle_policy) return base::invalid_input("bundle policy cannot be modified");
  if (next.rtcp_mux_policy != configuration_.rtcp_mux_policy) {
    return base::invalid_input("rtcp mux policy cannot be modified");
  }
  // The pool size is fixed only by a local description. With 2 configured, 0 keeps 2, and 4 is
  // accepted before a local description and refused after it.
  if (next.ice_candidate_pool_size != 0 && next.ice_candidate_pool_size != configuration_.ice_candidate_pool_size &&
      descriptions_.has_local()) {
    return base::invalid_input("ice candidate pool size cannot be modified");
  }
  // Every server is validated before the list is replaced, so one bad entry keeps the old list.
  for (const auto& server : next.ice_servers) ORV_TRY(server.validate());
  if (!next.certificates.empty()) configuration_.certificates = std::move(next.certificates);
  if (next.ice_candidate_pool_size != 0) configuration_.ice_candidate_pool_size = next.ice_candidate_pool_size;
  configuration_.ice_transport_policy = next.ice_transport_policy;
  if (!next.ice_servers.empty()) configuration_.ice_servers = std::move(next.ice_servers);
  return {};
}

// The order matters: codecs in use are registered first, so that the removal of unreferenced ones
// sees them, and the report is built last.
StatsReport PeerConnectionCore::get_stats(base::Instant now, std::optional<StatsSelector> selector) {
  record_selected_pair_stats();
  register_stream_codecs();
  stats_.retain_referenced_codecs();
  return stats_.build_report(now, selector);
}

void PeerConnectionCore::record_selected_pair_stats() {
  auto pair = ice_.agent.selected_pair();
  // Without a selected pair, or without figures for it, the entries recorded earlier stay as they
  // are.
  if (!pair) return;
  auto figures = ice_.agent.selected_pair_stats();
  if (!figures) return;
  auto& entry = stats_.candidate_pair_entry(pair->local.id, pair->remote.id);
  // Set only when a round trip was measured, otherwise the previous value stays. Durations are
  // reported in seconds as floating point: 25 ms becomes 0.025.
  if (figures->current_round_trip_time) {
    entry.current_round_trip_time = std::chrono::duration<double>(*figures->current_round_trip_time).count();
  }
  entry.total_round_trip_time = std::chrono::duration<double>(figures->total_round_trip_time).count();
  entry.round_trip_time_measurements = figures->round_trip_time_measurements;
  entry.requests_sent = figures->requests_sent;
  entry.requests_received = figures->requests_received;
  entry.responses_sent = figures->responses_sent;
  entry.responses_received = figures->responses_received;
}

void PeerConnectionCore::register_stream_codecs() {
  for (auto& t : transceivers_) {
    if (t.receiver && has_recv(t.direction)) {
      for (const auto& e : t.receiver->encodings) {
        // An encoding that still waits for its first stream has no SSRC to register a codec under.
        if (e.ssrc && !e.codec.mime_type.empty()) {
          stats_.register_codec(StatsAccumulator::Direction::Receive, *e.ssrc, e.codec, e.codec.payload_type);
        }
      }
    }
    // A sender that has not been started yet uses no codec, so it is left out.
    if (t.sender && t.sender->sending && has_send(t.direction)) register_sender_codecs(*t.sender);
  }
}

// Looks up each encoding's codec among the sender's current parameters and registers the match, so
// the payload type reported is the one from those parameters and not the encoding's own. An
// encoding without an SSRC or without a match is left out.
void PeerConnectionCore::register_sender_codecs(RtpSender& sender) {
  const auto& params = sender.get_parameters(media_engine_);
  for (const auto& e : sender.track.encodings) {
    if (!e.ssrc) continue;
    const CodecMatch match = codec_parameters_fuzzy_search(e.codec, params.rtp.codecs);
    if (match.quality == MatchQuality::None) continue;
    stats_.register_codec(StatsAccumulator::Direction::Send, *e.ssrc, match.codec, match.codec.payload_type);
  }
}

}  // namespace peerlink::detail
