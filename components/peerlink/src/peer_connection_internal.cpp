// Transport start, the connection-state aggregation, signaling transitions, the negotiation-needed
// check, rollback, RTP start, senders and transceivers for local tracks, ICE restart, and close.
#include <algorithm>

#include "base/log.hpp"
#include "base/random.hpp"
#include "peer_connection_core.hpp"
#include "rtc/sdp/readers.hpp"

namespace peerlink::detail {

namespace {

// Carries one peer connection through transport start, signaling transitions, RTP start and close.
// A description passes through set_description(), which moves the signaling state and, once that
// is Stable, compares transceivers and data channels with the current descriptions to decide
// whether NegotiationNeeded is due. The ICE and DTLS states are folded into a single connection
// state, and changes are announced as queued events. An ICE restart runs in two steps, prepared
// first and applied later, so that an offer can carry the new credentials before they are used.
// After close() the state checks on closed() keep the connection state from moving again.
constexpr std::string_view kLog = "peerlink::peer_connection::internal: ";

// Null covers three cases alike: no description, one that was not parsed, and a mid that it does
// not contain.
const rtc::sdp::MediaDescription* section_by_mid(const std::optional<RTCSessionDescription>& d, const std::string& mid) {
  if (!d || !d->parsed) return nullptr;
  return rtc::sdp::get_by_mid(mid, &*d->parsed);
}

// Whether `section`'s msid names `stream_id` as its stream.
bool msid_names_stream(const rtc::sdp::MediaDescription& section, const std::string& stream_id) {
  auto msid = section.value("msid");
  if (!msid) return false;
  // The stream is the text before the first space or tab: "s1 t1" gives "s1". Without a separator
  // find_first_of() returns npos and substr() keeps the whole value.
  return std::string(msid->substr(0, msid->find_first_of(" \t"))) == stream_id;
}

// Whether one transceiver wants what the current local description (and, after a local offer, the
// remote answer) does not say of its mid: a section, the sender's stream, the direction.
bool transceiver_differs(const RtpTransceiver& t, const RTCSessionDescription& current_local,
                         const std::optional<RTCSessionDescription>& current_remote) {
  if (!t.mid) return true;
  // The caller has already checked that current_local is parsed, so it is dereferenced here
  // without a test.
  const auto* section = rtc::sdp::get_by_mid(*t.mid, &*current_local.parsed);
  if (section == nullptr) return true;
  // Only the first stream id is compared, and only while the transceiver sends: a receiving one
  // has no stream of its own to announce.
  if (has_send(t.direction) && t.sender && !msid_names_stream(*section, t.sender->stream_ids.front())) return true;
  if (current_local.sdp_type == RTCSdpType::Offer && current_remote) {
    const auto* remote = section_by_mid(current_remote, *t.mid);
    if (remote == nullptr) return true;
    // The casts need both direction enums to number their values alike.
    const auto local_dir = static_cast<RTCRtpTransceiverDirection>(rtc::sdp::get_peer_direction(*section));
    const auto remote_dir = static_cast<RTCRtpTransceiverDirection>(rtc::sdp::get_peer_direction(*remote));
    // One matching side is enough. With a sendrecv offer answered by recvonly, a Sendonly
    // transceiver does not match the offer, but its reverse, Recvonly, matches the answer, so
    // nothing is to be negotiated. If the answer was sendrecv too, neither side matches and the
    // transceiver differs.
    if (local_dir != t.direction && remote_dir != reverse_direction(t.direction)) return true;
  }
  // An answer already holds the outcome for both sides, so its section must name exactly the
  // transceiver's direction as an attribute.
  return current_local.sdp_type == RTCSdpType::Answer && !section->has(to_string(t.direction));
}

// Whether the transceivers and channels want what the current descriptions do not say: no local
// description yet, channels without a data section, or a transceiver that differs.
bool differs_from_descriptions(const std::optional<RTCSessionDescription>& current_local,
                               const std::optional<RTCSessionDescription>& current_remote,
                               const TransceiverSet& transceivers, bool channels) {
  if (!current_local || !current_local->parsed) return true;
  // Any data section will do: it serves all channels, so only the first channel calls for a new
  // negotiation.
  if (channels && rtc::sdp::get_data_channel_section(*current_local->parsed) == nullptr) return true;
  return std::any_of(transceivers.begin(), transceivers.end(),
                     [&](const RtpTransceiver& t) { return transceiver_differs(t, *current_local, current_remote); });
}

// The transceiver that receives a remote track: the first of its mid and kind that receives.
RtpTransceiver* receiving_transceiver(TransceiverSet& transceivers, const TrackDetails& detail) {
  for (auto& candidate : transceivers) {
    // The pointer leads into the set itself, so that start_rtp() changes the stored receiver and
    // not a copy.
    if (candidate.mid == detail.mid && candidate.kind == detail.kind && has_recv(candidate.direction)) return &candidate;
  }
  return nullptr;
}

// A remote track's streams: its SSRC with its repair and FEC SSRCs, else one per rid.
std::vector<SsrcBinding> bindings_of(const TrackDetails& detail) {
  std::vector<SsrcBinding> bindings;
  if (detail.ssrc) {
    bindings.push_back(SsrcBinding{"", detail.ssrc, detail.repair_ssrc, detail.fec_ssrc});
  } else {
    // With rids the SSRCs are left open: rids "a" and "b" give two bindings that hold nothing but
    // their rid. A track with neither SSRC nor rids yields an empty list, which start_rtp() treats
    // as a case of its own.
    for (const auto& rid : detail.rids) bindings.push_back(SsrcBinding{rid, std::nullopt, std::nullopt, std::nullopt});
  }
  return bindings;
}

// The receiver takes a remote track: its ids, a fresh label, its streams and one encoding per stream.
void take_remote_track(RtpReceiver& r, const TrackDetails& detail, const std::vector<SsrcBinding>& bindings) {
  r.track_id = detail.id;
  r.stream_id = detail.stream_id;
  r.label = "remote-" + to_string(detail.kind) + "-" + base::random_letters(16);
  r.set_ssrc_bindings(bindings);
  // The receiver may have carried another track before, whose encodings must not stay beside the
  // new ones.
  r.encodings.clear();
  for (const auto& b : bindings) {
    RTCRtpEncodingParameters e;
    e.rid = b.rid;
    e.ssrc = b.ssrc;
    e.rtx_ssrc = b.rtx_ssrc;
    e.fec_ssrc = b.fec_ssrc;
    r.encodings.push_back(std::move(e));
  }
  // A track announced with neither SSRC nor rid (the lone transceiver's): one encoding without SSRC,
  // which the first stream that arrives fills.
  if (bindings.empty()) r.encodings.emplace_back();
}

}  // namespace

// Starts ICE before DTLS and stops at the first failure. The DTLS role is copied to the statistics
// only after dtls_.start(), and the connection state is worked out last, when both transports have
// had their turn.
base::Status PeerConnectionCore::start_transports(base::Instant now, RTCIceRole role, const std::string& ufrag,
                                                  const std::string& pwd, const RemoteDtlsParameters& remote) {
  ORV_TRY(ice_.start(now, role, ufrag, pwd));
  stats_.transport.ice_role = static_cast<std::uint8_t>(role);
  ORV_TRY(dtls_.start(role == RTCIceRole::Controlling, remote));
  stats_.transport.dtls_role = static_cast<std::uint8_t>(dtls_.role);
  stats_.transport.dtls_state = static_cast<std::uint8_t>(dtls_.state);
  update_connection_state();
  return {};
}

// The single place that changes connection_state_, so each real change is logged and queued once
// and a repeated state gives no event.
void PeerConnectionCore::set_connection_state(RTCPeerConnectionState next, std::string_view reason) {
  if (next == connection_state_) return;
  base::diag(kLog, "peer connection state " + to_string(connection_state_) + " -> " + to_string(next) + " (" +
                       std::string(reason) + ")");
  connection_state_ = next;
  queue(PeerConnectionStateChange{next});
}

void PeerConnectionCore::update_connection_state() {
  // After close() a late transport change must not replace the Closed state. The cases below never
  // yield Closed; close() sets it directly.
  if (closed()) return;
  using I = RTCIceConnectionState;
  using T = RTCDtlsTransportState;
  using P = RTCPeerConnectionState;
  const I i = ice_.connection_state;
  const T d = dtls_.state;
  P next = P::New;
  // The order of the cases decides. A failed transport outweighs everything, then a lost ICE
  // connection. New and closed pairs must be caught before the two cases that follow, or New with
  // New would count as Connecting and Closed with Closed as Connected. ICE Connected with DTLS
  // still Connecting gives Connecting: both must be through before the result is Connected.
  if (i == I::Failed || d == T::Failed) {
    next = P::Failed;
  } else if (i == I::Disconnected) {
    next = P::Disconnected;
  } else if ((i == I::New || i == I::Closed) && (d == T::New || d == T::Closed)) {
    next = P::New;
  } else if (i == I::New || i == I::Checking || d == T::New || d == T::Connecting) {
    next = P::Connecting;
  } else if ((i == I::Connected || i == I::Completed || i == I::Closed) && (d == T::Connected || d == T::Closed)) {
    next = P::Connected;
  }
  if (next != connection_state_) set_connection_state(next, "ice " + to_string(i) + ", dtls " + to_string(d));
}

// Applies one description's state change for both the local and the remote path. A refused
// transition returns before transceivers are touched; later failures in the caller are undone by
// with_snapshot().
base::Status PeerConnectionCore::set_description(const RTCSessionDescription& d, StateChangeOp op,
                                                 RTCSignalingState next) {
  ORV_TRY(descriptions_.handle_apply(d, op, next));
  if (d.sdp_type == RTCSdpType::Rollback) {
    transceivers_.handle_rollback(descriptions_.current_local(), descriptions_.current_remote(), media_engine_,
                                 interceptors_);
  }
  const bool stable = descriptions_.signaling_state() == RTCSignalingState::Stable;
  if (stable) {
    // The flag is cleared first because raise_negotiation_needed() stays silent while it is set.
    // The check at the end can then raise a new event for changes made during the exchange, such
    // as a channel created after the offer, when check_negotiation_needed() returned early.
    negotiation_needed_ = false;
    transceivers_.handle_stable();
  }
  drain_descriptions();
  if (stable) check_negotiation_needed();
  return {};
}

void PeerConnectionCore::check_negotiation_needed() {
  // Outside Stable an exchange is still running, and set_description() repeats the check when it
  // ends.
  if (closed() || descriptions_.signaling_state() != RTCSignalingState::Stable) return;
  if (!differs_from_descriptions(descriptions_.current_local(), descriptions_.current_remote(), transceivers_,
                                 !registry_.empty())) {
    // Lowering the flag lets the next difference raise an event again; one that is already queued
    // stays queued.
    negotiation_needed_ = false;
    return;
  }
  raise_negotiation_needed();
}

void PeerConnectionCore::raise_negotiation_needed() {
  // The flag holds back repeats: ten tracks added in a row while Stable queue one event.
  if (negotiation_needed_) return;
  negotiation_needed_ = true;
  queue(NegotiationNeeded{});
}

void PeerConnectionCore::restart_ice() {
  if (closed()) return;
  // Credentials do not change here: create_offer() sees the request and prepares the restart. The
  // event is raised directly because the comparison with the descriptions knows nothing of a
  // requested restart.
  ice_restart_requested_ = true;
  raise_negotiation_needed();
}

void PeerConnectionCore::add_transceiver(RtpTransceiver transceiver) {
  // Added before the check, which would otherwise not count it.
  transceivers_.add(std::move(transceiver));
  check_negotiation_needed();
}

void PeerConnectionCore::start_senders() {
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    auto& t = transceivers_[i];
    // Senders that already run are skipped, so this can be called after every exchange and starts
    // only new ones.
    if (t.stopped || !t.sender || t.sender->sending) continue;
    RtpSender& s = *t.sender;
    s.bind_interceptor_streams(media_engine_, interceptors_, true);
    // Remembered so that remove_track() unbinds only streams that were bound.
    s.streams_bound = true;
    s.sending = true;
    for (const auto& e : s.track.encodings) {
      if (!e.ssrc) continue;
      stats_.outbound_entry(*e.ssrc, t.kind, e.rid, t.mid.value_or(""), e.rtx_ssrc, i);
    }
  }
}

base::Status PeerConnectionCore::start_rtp(const std::optional<RTCSessionDescription>& remote) {
  // Senders start even if there is no parsed remote description; only the receiving half depends
  // on one.
  start_senders();
  if (!remote || !remote->parsed) return {};
  for (const auto& detail : track_details_from_sdp(*remote->parsed)) {
    RtpTransceiver* t = receiving_transceiver(transceivers_, detail);
    if (t == nullptr || !t->receiver) continue;
    const std::vector<SsrcBinding> bindings = bindings_of(detail);
    // Without SSRC or rid an arriving stream can be assigned only if there is a single transceiver
    // to take it. With two or more the description is refused.
    if (bindings.empty() && transceivers_.size() != 1) return base::invalid_input("no trackStreams found for SSRC");
    RtpReceiver& r = *t->receiver;
    // An unchanged track is left alone, so a repeated exchange keeps its label and encodings.
    if (r.track_id == detail.id && r.stream_id == detail.stream_id && r.ssrc_bindings == bindings) continue;
    take_remote_track(r, detail, bindings);
  }
  return {};
}

// Builds a sender whose encodings each have an SSRC. Codecs named by the encodings must match one
// the media engine knows for this kind, and the engine's entry is kept, once per payload type. An
// encoding without a codec adds none.
base::Result<RtpSender> PeerConnectionCore::new_sender_for_track(MediaStreamTrack track,
                                                                 std::vector<RTCRtpEncodingParameters> encodings) {
  for (auto& e : encodings) {
    if (!e.ssrc) e.ssrc = base::random_u32();
  }
  const auto known = media_engine_.get_codecs_by_kind(track.kind);
  std::vector<RTCRtpCodecParameters> codecs;
  for (const auto& e : encodings) {
    if (e.codec.mime_type.empty()) continue;
    const CodecMatch match = codec_parameters_fuzzy_search(e.codec, known);
    if (match.quality == MatchQuality::None) return base::invalid_input("unsupported codec type by this transceiver");
    if (std::none_of(codecs.begin(), codecs.end(), [&](const auto& c) { return c.payload_type == match.codec.payload_type; })) {
      codecs.push_back(match.codec);
    }
  }
  const bool any_rid = std::any_of(encodings.begin(), encodings.end(), [](const auto& e) { return !e.rid.empty(); });
  const bool any_without = std::any_of(encodings.begin(), encodings.end(), [](const auto& e) { return e.rid.empty(); });
  // Rids tell simulcast encodings apart, so either all have one or none has. Rids "a" and "" are
  // refused; two encodings without rids are cut down to the first.
  if (any_rid && any_without) return base::invalid_input("Sender cannot add encoding as rid is empty");
  if (!any_rid && encodings.size() > 1) encodings.resize(1);
  // The track gets the same encodings with their SSRCs, because start_senders() and the codec
  // statistics read them from the track.
  track.encodings = encodings;
  RtpSender sender = RtpSender::create(track.kind, track, {track.stream_id}, std::move(encodings));
  sender.codecs = std::move(codecs);
  return sender;
}

base::Result<RtpTransceiver> PeerConnectionCore::new_transceiver_for_track(RtpSender sender,
                                                                           const RTCRtpTransceiverInit& init) {
  if (init.direction == RTCRtpTransceiverDirection::Unspecified) {
    return base::invalid_input("add_transceiver_from_track currently only supports sendonly and sendrecv");
  }
  RTCRtpTransceiverInit effective = init;
  // Encodings given by the caller are used as they are. Those taken from the sender lose the RTX
  // or FEC SSRC if the engine has that feature off for sending.
  if (effective.send_encodings.empty()) {
    effective.send_encodings = sender.encodings;
    for (auto& e : effective.send_encodings) {
      if (!media_engine_.is_rtx_enabled(sender.kind, RTCRtpTransceiverDirection::Sendonly)) e.rtx_ssrc.reset();
      if (!media_engine_.is_fec_enabled(sender.kind, RTCRtpTransceiverDirection::Sendonly)) e.fec_ssrc.reset();
    }
  }
  RtpTransceiver t = RtpTransceiver::create(sender.kind, std::nullopt, effective);
  // Sender and transceiver must list the same encodings.
  sender.encodings = effective.send_encodings;
  // Without streams in init the sender keeps the track's own stream id.
  if (!init.streams.empty()) sender.stream_ids = init.streams;
  t.sender = std::move(sender);
  return t;
}

// The first half of a restart: the agent prepares new credentials, which the next offer can
// announce. apply_ice_restart() makes them effective, either when a local description is applied
// or at once for a remote offer with new credentials.
base::Status PeerConnectionCore::prepare_ice_restart() {
  ORV_TRY(ice_.agent.prepare_restart(rtc::ice::Credentials{settings_.ice_username_fragment, settings_.ice_password}));
  ice_.gathering_state = RTCIceGatheringState::Gathering;
  stats_.transport.ice_local_username_fragment = ice_.get_local_parameters().username_fragment;
  return {};
}

base::Status PeerConnectionCore::apply_ice_restart(base::Instant now) {
  ORV_TRY(ice_.agent.restart(now, settings_.discard_local_candidates_on_restart));
  stats_.transport.ice_local_username_fragment = ice_.agent.local_credentials().ufrag;
  return {};
}

base::Status PeerConnectionCore::close(base::Instant now) {
  if (closed()) return {};
  std::vector<base::Error> errors;
  descriptions_.handle_close();
  // The peer hears of the end (SCTP ABORT, DTLS close_notify) while the pair still carries traffic.
  auto ctx = context();
  pipeline_.sctp().close(ctx, now);
  // The endpoint is absent if DTLS was never started.
  if (dtls_.endpoint) dtls_.endpoint->close(now);
  pipeline_.flush_writes(ctx);
  dtls_.state = RTCDtlsTransportState::Closed;
  stats_.transport.dtls_state = static_cast<std::uint8_t>(RTCDtlsTransportState::Closed);
  // An ICE error is kept and returned at the end, so that channels, interceptors and the state
  // change are still dealt with.
  if (auto s = ice_.agent.close(now); !s.ok()) errors.push_back(s.error());
  ice_.connection_state = RTCIceConnectionState::Closed;
  // Every channel ends with the peer connection.
  for (auto id : registry_.ids()) {
    DataChannelEntry* entry = registry_.find(id);
    // A channel closed earlier or by timeout gets no OnClose and is not counted here, but its
    // entry is removed like the others.
    if (entry->ready_state != RTCDataChannelState::Closed && !entry->closed_by_timeout) {
      stats_.data_channels_closed += 1;
      queue(OnClose{id});
    }
    registry_.remove(id);
  }
  interceptors_.close();
  set_connection_state(RTCPeerConnectionState::Closed, "closed");
  if (!errors.empty()) return errors.front();
  return {};
}

}  // namespace peerlink::detail
