// Offers, answers and applying local and remote descriptions under the signaling-state rules.
#include <functional>

#include "base/log.hpp"
#include "fmtp.hpp"
#include "peer_connection_core.hpp"
#include "rtc/sdp/readers.hpp"
#include "sdp_helpers.hpp"

namespace peerlink::detail {

namespace {

// Every media section needs a non-empty mid.
base::Status check_mids(const rtc::sdp::SessionDescription& d, const char* error) {
  for (const auto& section : d.media) {
    auto mid = section.value("mid");
    if (!mid || mid->empty()) return base::invalid_input(error);
  }
  return {};
}

}  // namespace

// Only the sub-machines' state and what they touch are saved: the events the attempt queued are
// dropped again.
struct PeerConnectionCore::Snapshot {
  explicit Snapshot(const PeerConnectionCore& pc)
      : descriptions(pc.descriptions_),
        transceivers(pc.transceivers_),
        media_engine(pc.media_engine_),
        negotiation_needed(pc.negotiation_needed_),
        gathering_state(pc.ice_.gathering_state),
        events(pc.events_.size()) {}

  void restore(PeerConnectionCore& pc) {
    pc.descriptions_ = std::move(descriptions);
    pc.transceivers_ = std::move(transceivers);
    pc.media_engine_ = std::move(media_engine);
    pc.negotiation_needed_ = negotiation_needed;
    pc.ice_.gathering_state = gathering_state;
    while (pc.events_.size() > events) pc.events_.pop_back();
  }

  DescriptionState descriptions;
  TransceiverSet transceivers;
  MediaEngine media_engine;
  bool negotiation_needed;
  RTCIceGatheringState gathering_state;
  std::size_t events;
};

base::Status PeerConnectionCore::with_snapshot(const std::function<base::Status()>& body) {
  Snapshot snapshot(*this);
  base::Status status = body();
  if (!status.ok()) snapshot.restore(*this);
  return status;
}

struct RemoteFacts {
  std::string ufrag;
  std::string pwd;
  std::vector<rtc::ice::Candidate> candidates;
  std::optional<rtc::sdp::FingerprintValue> fingerprint;  // read only for the first remote description
};

namespace {

base::Status read_remote_ice(const rtc::sdp::SessionDescription& d, RemoteFacts& out) {
  auto visit = [&](std::string_view value) -> base::Status {
    ORV_ASSIGN_OR_RETURN(auto candidate, rtc::ice::parse_candidate_line(value));
    out.candidates.push_back(std::move(candidate));
    return {};
  };
  ORV_ASSIGN_OR_RETURN(auto details, rtc::sdp::extract_ice_details(d, visit));
  out.ufrag = std::move(details.ufrag);
  out.pwd = std::move(details.pwd);
  return {};
}

// read_remote(): parses `description` and reads what it says before anything is changed. A
// description that may not be applied in this signaling state is refused as such before its text is
// read, whatever else is wrong with it.
base::Result<RemoteFacts> read_remote(RTCSessionDescription& description, RTCSignalingState state, bool had_remote) {
  const RTCSdpType type = description.sdp_type;
  if (type != RTCSdpType::Unspecified) {
    auto allowed = check_next_signaling_state(state, proposed_signaling_state(StateChangeOp::SetRemote, type),
                                              StateChangeOp::SetRemote, type);
    if (!allowed.ok()) return allowed.error();
  }
  RemoteFacts facts;
  if (type == RTCSdpType::Rollback) return facts;
  ORV_ASSIGN_OR_RETURN(description.parsed, rtc::sdp::parse(description.sdp));
  if (type == RTCSdpType::Unspecified) return facts;
  ORV_TRY(check_mids(*description.parsed, "remoteDescription contained media section without mid value"));
  ORV_TRY(read_remote_ice(*description.parsed, facts));
  if (!had_remote) {
    ORV_ASSIGN_OR_RETURN(facts.fingerprint, rtc::sdp::extract_fingerprint(*description.parsed));
  }
  return facts;
}

// read_local(): an empty text takes the last created offer or answer of its type; the text is parsed
// (a rollback has none) and an answer's sections must have mids.
base::Status read_local(RTCSessionDescription& description, const DescriptionState& descriptions) {
  if (description.sdp.empty()) {
    switch (description.sdp_type) {
      case RTCSdpType::Offer:
      case RTCSdpType::Answer:
      case RTCSdpType::Pranswer: description.sdp = descriptions.last_created(description.sdp_type); break;
      case RTCSdpType::Rollback: break;
      case RTCSdpType::Unspecified: return base::invalid_input("invalid SDP type supplied to SetLocalDescription()");
    }
  }
  if (description.sdp_type != RTCSdpType::Rollback) {
    ORV_ASSIGN_OR_RETURN(description.parsed, rtc::sdp::parse(description.sdp));
  }
  if (description.sdp_type == RTCSdpType::Answer && description.parsed) {
    ORV_TRY(check_mids(*description.parsed, "localDescription contained media section without mid value"));
  }
  return {};
}

}  // namespace

base::Result<RTCSessionDescription> PeerConnectionCore::create_offer(const RTCOfferOptions& options) {
  if (closed()) return base::state_error("connection closed");
  if (options.ice_restart || ice_restart_requested_) {
    ORV_TRY(prepare_ice_restart());
    ice_restart_requested_ = false;
  }
  transceivers_.assign_mids(descriptions_.current_remote(), descriptions_.slots().pending_remote);
  rtc::sdp::SessionDescription d;
  if (!descriptions_.current_remote()) {
    ORV_ASSIGN_OR_RETURN(d, generate_unmatched_sdp());
  } else {
    ORV_ASSIGN_OR_RETURN(d, generate_matched_sdp(true, false, ConnectionRole::Actpass));
  }
  return descriptions_.handle_created(RTCSdpType::Offer, std::move(d));
}

base::Result<RTCSessionDescription> PeerConnectionCore::create_answer() {
  const RTCSessionDescription* remote = remote_in_effect();
  if (remote == nullptr) return base::state_error("remote description is not set");
  if (closed()) return base::state_error("connection closed");
  const RTCSignalingState state = descriptions_.signaling_state();
  if (state != RTCSignalingState::HaveRemoteOffer && state != RTCSignalingState::HaveLocalPranswer) {
    return base::state_error("operation can not be run in current signaling state");
  }
  ConnectionRole role = ConnectionRole::Active;
  if (settings_.answering_dtls_role == rtc::dtls::DtlsRole::Client) {
    role = ConnectionRole::Active;
  } else if (settings_.answering_dtls_role == rtc::dtls::DtlsRole::Server) {
    role = ConnectionRole::Passive;
  } else if (remote->parsed && rtc::sdp::have_ice_lite(*remote->parsed) && !settings_.ice_lite) {
    role = ConnectionRole::Passive;
  }
  ORV_ASSIGN_OR_RETURN(auto d, generate_matched_sdp(false, settings_.paused_rid_form, role));
  return descriptions_.handle_created(RTCSdpType::Answer, std::move(d));
}

base::Status PeerConnectionCore::start_media(const RTCSessionDescription& local, const RTCSessionDescription& remote,
                                             base::Instant now) {
  start_sctp_if_ready(local, remote, now);
  return start_rtp(remote);
}

void PeerConnectionCore::start_sctp_if_ready(const RTCSessionDescription& local, const RTCSessionDescription& remote,
                                             base::Instant now) {
  if (!local.parsed || !remote.parsed) return;
  const auto* local_data = rtc::sdp::get_data_channel_section(*local.parsed);
  const auto* remote_data = rtc::sdp::get_data_channel_section(*remote.parsed);
  if (local_data == nullptr || remote_data == nullptr) return;
  const std::uint32_t remote_max = rtc::sdp::get_max_message_size(*remote_data).value_or(65536);
  const std::uint16_t port = rtc::sdp::get_sctp_port(*local_data).value_or(5000);
  const std::uint16_t remote_port = rtc::sdp::get_sctp_port(*remote_data).value_or(5000);
  auto ctx = context();
  pipeline_.sctp().start_sctp(ctx, dtls_.role, remote_max, port, remote_port, now);
}

base::Status PeerConnectionCore::set_local_description(RTCSessionDescription description, base::Instant now) {
  if (closed()) return base::state_error("connection closed");
  ORV_TRY(read_local(description, descriptions_));
  return with_snapshot([&] { return apply_local_description(description, now); });
}

// The order: signaling state, a prepared ICE restart, an answer's negotiated directions with SCTP and
// RTP, and gathering.
base::Status PeerConnectionCore::apply_local_description(const RTCSessionDescription& description,
                                                         base::Instant now) {
  const RTCSdpType type = description.sdp_type;
  ORV_TRY(set_description(description, StateChangeOp::SetLocal, proposed_signaling_state(StateChangeOp::SetLocal, type)));
  // A restart prepared by create_offer (or a remote restart) takes effect with the description.
  if (ice_.agent.pending_credentials()) ORV_TRY(apply_ice_restart(now));
  const auto& current_local = descriptions_.current_local();
  if (type == RTCSdpType::Answer && current_local && current_local->parsed) {
    ORV_TRY(transceivers_.handle_local_answer(*current_local->parsed));
    if (const RTCSessionDescription* remote = remote_in_effect()) ORV_TRY(start_media(*current_local, *remote, now));
  }
  if (type != RTCSdpType::Rollback) ice_.gathering_state = RTCIceGatheringState::Gathering;
  return {};
}

base::Status PeerConnectionCore::set_remote_description(RTCSessionDescription description, base::Instant now) {
  if (closed()) return base::state_error("connection closed");
  // A rolled-back remote offer may have started the transports already: they start once.
  const bool had_remote = descriptions_.current_remote().has_value() || ice_.started();
  // Everything that can be read and checked without changing anything comes first.
  ORV_ASSIGN_OR_RETURN(RemoteFacts facts, read_remote(description, descriptions_.signaling_state(), had_remote));
  return with_snapshot([&] { return apply_remote_description(description, facts, had_remote, now); });
}

// The order: signaling state, codecs, transceivers, ICE credentials and candidates, the transports on
// the first remote description, and SCTP and RTP once an answer completes the exchange.
base::Status PeerConnectionCore::apply_remote_description(const RTCSessionDescription& description,
                                                          const RemoteFacts& facts, bool had_remote,
                                                          base::Instant now) {
  const RTCSdpType type = description.sdp_type;
  ORV_TRY(set_description(description, StateChangeOp::SetRemote,
                          proposed_signaling_state(StateChangeOp::SetRemote, type)));
  if (type == RTCSdpType::Rollback) return {};
  const rtc::sdp::SessionDescription& parsed = *description.parsed;
  ORV_TRY(media_engine_.update_from_remote_description(parsed));
  transceivers_.handle_remote_repair(media_engine_);
  ORV_TRY(transceivers_.handle_remote_description(*remote_in_effect()->parsed, type, media_engine_, interceptors_));
  ORV_TRY(apply_remote_ice(facts, type, had_remote, now));
  if (!had_remote) ORV_TRY(start_transports_for(parsed, facts, type, now));
  const auto& current_local = descriptions_.current_local();
  if (type == RTCSdpType::Answer && current_local && current_local->parsed) {
    ORV_TRY(start_media(*current_local, description, now));
  }
  return {};
}

// New remote credentials restart ICE (an offer's restart also renews the local ones); then the
// remote candidates are added.
base::Status PeerConnectionCore::apply_remote_ice(const RemoteFacts& facts, RTCSdpType type, bool had_remote,
                                                  base::Instant now) {
  if (had_remote && ice_.remote_credentials_changed(facts.ufrag, facts.pwd)) {
    ORV_TRY(take_remote_credentials(facts, type, now));
  }
  for (const auto& candidate : facts.candidates) ORV_TRY(add_remote_candidate(candidate));
  return {};
}

base::Status PeerConnectionCore::take_remote_credentials(const RemoteFacts& facts, RTCSdpType type,
                                                         base::Instant now) {
  if (type == RTCSdpType::Offer || type == RTCSdpType::Pranswer) {
    ORV_TRY(prepare_ice_restart());
    ORV_TRY(apply_ice_restart(now));
  }
  return ice_.set_remote_credentials(facts.ufrag, facts.pwd);
}

// The first remote description starts ICE and DTLS: this side controls when it answers (and both or
// neither side is lite) or when only the peer is lite.
base::Status PeerConnectionCore::start_transports_for(const rtc::sdp::SessionDescription& remote,
                                                      const RemoteFacts& facts, RTCSdpType type, base::Instant now) {
  const bool remote_lite = rtc::sdp::have_ice_lite(remote);
  const bool controlling =
      (type == RTCSdpType::Answer && remote_lite == settings_.ice_lite) || (remote_lite && !settings_.ice_lite);
  const RTCIceRole role = controlling ? RTCIceRole::Controlling : RTCIceRole::Controlled;
  RemoteDtlsParameters dtls_remote;
  dtls_remote.role = remote_dtls_role(remote);
  dtls_remote.fingerprints = {rtc::dtls::Fingerprint{facts.fingerprint->algorithm, facts.fingerprint->value}};
  base::diag("peerlink::peer_connection: ", "start_transports: local_ice_role=" + to_string(role) +
                                                ", remote_dtls_role=" + rtc::dtls::to_string(dtls_remote.role));
  return start_transports(now, role, facts.ufrag, facts.pwd, dtls_remote);
}

std::optional<RTCSessionDescription> PeerConnectionCore::populate_local_candidates(
    const std::optional<RTCSessionDescription>& d) const {
  if (!d) return std::nullopt;
  auto parsed = rtc::sdp::parse(d->sdp);
  if (!parsed.ok() || parsed->media.empty()) return d;
  auto status = add_candidates_to_media_description(ice_.local_candidate_records(), parsed->media.front(),
                                                    ice_.gathering_state);
  if (!status.ok()) return d;
  RTCSessionDescription out{d->sdp_type, parsed->marshal(), std::nullopt};
  out.parsed = std::move(parsed).value();
  return out;
}

}  // namespace peerlink::detail
