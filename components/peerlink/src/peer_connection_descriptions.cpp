// Offers, answers and applying local and remote descriptions under the signaling-state rules.
#include <functional>

#include "base/log.hpp"
#include "fmtp.hpp"
#include "peer_connection_core.hpp"
#include "rtc/sdp/readers.hpp"
#include "sdp_helpers.hpp"

namespace peerlink::detail {

namespace {

// What a failed set_local_description or set_remote_description puts back.
struct Snapshot {
  explicit Snapshot(const PeerConnectionCore& pc)
      : signaling_state(pc.signaling_state),
        current_local(pc.current_local),
        pending_local(pc.pending_local),
        current_remote(pc.current_remote),
        pending_remote(pc.pending_remote),
        transceivers(pc.transceivers),
        media_engine(pc.media_engine),
        negotiation_needed(pc.negotiation_needed),
        greater_mid(pc.greater_mid),
        gathering_state(pc.ice.gathering_state),
        events(pc.events.size()) {}

  void restore(PeerConnectionCore& pc) {
    pc.signaling_state = signaling_state;
    pc.current_local = std::move(current_local);
    pc.pending_local = std::move(pending_local);
    pc.current_remote = std::move(current_remote);
    pc.pending_remote = std::move(pending_remote);
    pc.transceivers = std::move(transceivers);
    pc.media_engine = std::move(media_engine);
    pc.negotiation_needed = negotiation_needed;
    pc.greater_mid = greater_mid;
    pc.ice.gathering_state = gathering_state;
    while (pc.events.size() > events) pc.events.pop_back();
  }

  RTCSignalingState signaling_state;
  std::optional<RTCSessionDescription> current_local;
  std::optional<RTCSessionDescription> pending_local;
  std::optional<RTCSessionDescription> current_remote;
  std::optional<RTCSessionDescription> pending_remote;
  std::vector<RtpTransceiver> transceivers;
  MediaEngine media_engine;
  bool negotiation_needed;
  std::int64_t greater_mid;
  RTCIceGatheringState gathering_state;
  std::size_t events;
};

base::Status with_snapshot(PeerConnectionCore& pc, const std::function<base::Status()>& body) {
  Snapshot snapshot(pc);
  base::Status status = body();
  if (!status.ok()) snapshot.restore(pc);
  return status;
}

base::Result<RTCSessionDescription> finish(PeerConnectionCore& pc, RTCSdpType type, rtc::sdp::SessionDescription d) {
  pc.apply_origin_rule(d);
  std::string text = d.marshal();
  ORV_ASSIGN_OR_RETURN(auto parsed, rtc::sdp::parse(text));
  (type == RTCSdpType::Offer ? pc.last_offer : pc.last_answer) = text;
  return RTCSessionDescription{type, std::move(text), std::move(parsed)};
}

// Every media section needs a non-empty mid.
base::Status check_mids(const rtc::sdp::SessionDescription& d, const char* error) {
  for (const auto& section : d.media) {
    auto mid = section.value("mid");
    if (!mid || mid->empty()) return base::invalid_input(error);
  }
  return {};
}

struct RemoteIce {
  std::string ufrag;
  std::string pwd;
  std::vector<rtc::ice::Candidate> candidates;
};

base::Result<RemoteIce> read_remote_ice(const rtc::sdp::SessionDescription& d) {
  RemoteIce out;
  auto visit = [&](std::string_view value) -> base::Status {
    ORV_ASSIGN_OR_RETURN(auto candidate, rtc::ice::parse_candidate_line(value));
    out.candidates.push_back(std::move(candidate));
    return {};
  };
  ORV_ASSIGN_OR_RETURN(auto details, rtc::sdp::extract_ice_details(d, visit));
  out.ufrag = std::move(details.ufrag);
  out.pwd = std::move(details.pwd);
  return out;
}

RtpTransceiver* find_by_mid(std::vector<RtpTransceiver>& transceivers, const std::string& mid) {
  for (auto& t : transceivers) {
    if (t.mid == mid) return &t;
  }
  return nullptr;
}

}  // namespace

base::Result<RTCSessionDescription> PeerConnectionCore::create_offer(const RTCOfferOptions& options) {
  if (closed()) return base::state_error("connection closed");
  if (options.ice_restart || ice_restart_requested) {
    ORV_TRY(ice_restart());
    ice_restart_requested = false;
  }
  assign_mids();
  rtc::sdp::SessionDescription d;
  if (!current_remote) {
    ORV_ASSIGN_OR_RETURN(d, generate_unmatched_sdp());
  } else {
    ORV_ASSIGN_OR_RETURN(d, generate_matched_sdp(true, false, ConnectionRole::Actpass));
  }
  return finish(*this, RTCSdpType::Offer, std::move(d));
}

base::Result<RTCSessionDescription> PeerConnectionCore::create_answer() {
  const RTCSessionDescription* remote = remote_in_effect();
  if (remote == nullptr) return base::state_error("remote description is not set");
  if (closed()) return base::state_error("connection closed");
  if (signaling_state != RTCSignalingState::HaveRemoteOffer && signaling_state != RTCSignalingState::HaveLocalPranswer) {
    return base::state_error("operation can not be run in current signaling state");
  }
  ConnectionRole role = ConnectionRole::Active;
  if (settings.answering_dtls_role == rtc::dtls::DtlsRole::Client) {
    role = ConnectionRole::Active;
  } else if (settings.answering_dtls_role == rtc::dtls::DtlsRole::Server) {
    role = ConnectionRole::Passive;
  } else if (remote->parsed && rtc::sdp::have_ice_lite(*remote->parsed) && !settings.ice_lite) {
    role = ConnectionRole::Passive;
  }
  ORV_ASSIGN_OR_RETURN(auto d, generate_matched_sdp(false, settings.paused_rid_form, role));
  return finish(*this, RTCSdpType::Answer, std::move(d));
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
  sctp->start_sctp(ctx, dtls.role, remote_max, port, remote_port, now);
}

base::Status PeerConnectionCore::set_local_description(RTCSessionDescription description, base::Instant now) {
  if (closed()) return base::state_error("connection closed");
  if (description.sdp.empty()) {
    switch (description.sdp_type) {
      case RTCSdpType::Offer: description.sdp = last_offer; break;
      case RTCSdpType::Answer:
      case RTCSdpType::Pranswer: description.sdp = last_answer; break;
      case RTCSdpType::Rollback: break;
      case RTCSdpType::Unspecified: return base::invalid_input("invalid SDP type supplied to SetLocalDescription()");
    }
  }
  if (description.sdp_type != RTCSdpType::Rollback) {
    ORV_ASSIGN_OR_RETURN(description.parsed, rtc::sdp::parse(description.sdp));
  }
  const RTCSdpType type = description.sdp_type;
  if (type == RTCSdpType::Answer && description.parsed) {
    ORV_TRY(check_mids(*description.parsed, "localDescription contained media section without mid value"));
  }
  return with_snapshot(*this, [&]() -> base::Status {
    ORV_TRY(set_description(description, StateChangeOp::SetLocal,
                            proposed_signaling_state(StateChangeOp::SetLocal, type)));
    // A restart prepared by create_offer (or a remote restart) takes effect with the description.
    if (ice.agent.pending_credentials()) {
      ORV_TRY(ice.agent.restart(now, settings.discard_local_candidates_on_restart));
      stats.transport.ice_local_username_fragment = ice.agent.local_credentials().ufrag;
    }
    if (type == RTCSdpType::Answer && current_local && current_local->parsed) {
      for (const auto& section : current_local->parsed->media) {
        if (rtc::sdp::is_data_channel_section(section)) continue;
        const std::string mid(*section.value("mid"));
        RtpTransceiver* t = find_by_mid(transceivers, mid);
        if (t == nullptr) return base::not_found("cannot find transceiver with mid");
        if (codec_type_from_media(section.media_name.media) == RTPCodecType::Unspecified) continue;
        auto direction = static_cast<RTCRtpTransceiverDirection>(rtc::sdp::get_peer_direction(section));
        if (direction == RTCRtpTransceiverDirection::Unspecified) continue;
        if (direction == RTCRtpTransceiverDirection::Sendonly && !t->sender) {
          direction = RTCRtpTransceiverDirection::Inactive;
        }
        t->set_current_direction(direction);
      }
      if (const RTCSessionDescription* remote = remote_in_effect()) {
        start_sctp_if_ready(*current_local, *remote, now);
        ORV_TRY(start_rtp(*remote));
      }
    }
    if (type != RTCSdpType::Rollback) ice.gathering_state = RTCIceGatheringState::Gathering;
    return {};
  });
}

base::Status PeerConnectionCore::set_remote_description(RTCSessionDescription description, base::Instant now) {
  if (closed()) return base::state_error("connection closed");
  // A rolled-back remote offer may have started the transports already: they start once.
  const bool had_remote = current_remote.has_value() || ice.started();
  const RTCSdpType type = description.sdp_type;
  // A description that may not be applied in this signaling state is refused as such before its text
  // is read, whatever else is wrong with it.
  if (type != RTCSdpType::Unspecified) {
    auto allowed = check_next_signaling_state(signaling_state, proposed_signaling_state(StateChangeOp::SetRemote, type),
                                              StateChangeOp::SetRemote, type);
    if (!allowed.ok()) return allowed.error();
  }
  if (type != RTCSdpType::Rollback) {
    ORV_ASSIGN_OR_RETURN(description.parsed, rtc::sdp::parse(description.sdp));
  }
  // Everything that can be read and checked without changing anything comes first.
  RemoteIce remote_ice;
  std::optional<rtc::sdp::FingerprintValue> fingerprint;
  if (type != RTCSdpType::Rollback && type != RTCSdpType::Unspecified) {
    ORV_TRY(check_mids(*description.parsed, "remoteDescription contained media section without mid value"));
    ORV_ASSIGN_OR_RETURN(remote_ice, read_remote_ice(*description.parsed));
    if (!had_remote) {
      ORV_ASSIGN_OR_RETURN(fingerprint, rtc::sdp::extract_fingerprint(*description.parsed));
    }
  }
  return with_snapshot(*this, [&]() -> base::Status {
    ORV_TRY(set_description(description, StateChangeOp::SetRemote,
                            proposed_signaling_state(StateChangeOp::SetRemote, type)));
    if (type == RTCSdpType::Rollback) return {};
    const rtc::sdp::SessionDescription& parsed = *description.parsed;
    ORV_TRY(media_engine.update_from_remote_description(parsed));
    for (auto& t : transceivers) {
      if (!t.sender) continue;
      const bool rtx = media_engine.is_rtx_enabled(t.kind, RTCRtpTransceiverDirection::Sendonly);
      const bool fec = media_engine.is_fec_enabled(t.kind, RTCRtpTransceiverDirection::Sendonly);
      for (auto* encodings : {&t.sender->encodings, &t.sender->track.encodings}) {
        for (auto& e : *encodings) {
          if (!rtx) e.rtx_ssrc.reset();
          if (!fec) e.fec_ssrc.reset();
        }
      }
    }
    const RTCSessionDescription& in_effect = *remote_in_effect();
    for (const auto& section : in_effect.parsed->media) {
      if (rtc::sdp::is_data_channel_section(section)) continue;
      const RTPCodecType kind = codec_type_from_media(section.media_name.media);
      if (kind == RTPCodecType::Unspecified) continue;
      const auto direction = static_cast<RTCRtpTransceiverDirection>(rtc::sdp::get_peer_direction(section));
      if (direction == RTCRtpTransceiverDirection::Unspecified) continue;
      const std::string mid(*section.value("mid"));
      using D = RTCRtpTransceiverDirection;
      if (type == RTCSdpType::Answer) {
        RtpTransceiver* t = find_by_mid(transceivers, mid);
        if (t == nullptr) return base::not_found("cannot find transceiver with mid");
        t->set_current_direction(reverse_direction(direction));
        ORV_TRY(t->apply_remote_media(section, media_engine));
        continue;
      }
      RtpTransceiver* t = find_by_mid(transceivers, mid);
      if (t != nullptr && direction == D::Inactive) t->stop(media_engine, interceptors);
      if (t == nullptr) {
        std::vector<D> preference;
        if (direction == D::Sendrecv) preference = {D::Recvonly, D::Sendrecv};
        if (direction == D::Sendonly) preference = {D::Recvonly};
        if (direction == D::Recvonly) preference = {D::Sendonly, D::Sendrecv};
        for (D wanted : preference) {
          for (auto& candidate : transceivers) {
            if (!candidate.mid && candidate.kind == kind && !candidate.stopped && candidate.direction == wanted) {
              t = &candidate;
              break;
            }
          }
          if (t != nullptr) break;
        }
      }
      if (t != nullptr) {
        if (direction == D::Sendrecv && t->direction == D::Inactive) t->set_direction(D::Recvonly);
        else if (direction == D::Sendrecv && t->direction == D::Sendonly) t->set_direction(D::Sendrecv);
        else if (direction == D::Recvonly && t->direction == D::Recvonly) t->set_direction(D::Inactive);
        else if (direction == D::Recvonly && t->direction == D::Sendrecv) t->set_direction(D::Sendonly);
        else if (direction == D::Sendonly && t->direction == D::Inactive) t->set_direction(D::Recvonly);
        ORV_TRY(t->apply_remote_media(section, media_engine));
        if (!t->mid) t->mid = mid;
        continue;
      }
      RTCRtpTransceiverInit init;
      init.direction = direction == D::Recvonly ? D::Sendonly : D::Recvonly;
      RtpTransceiver created = RtpTransceiver::create(kind, std::nullopt, init);
      ORV_TRY(created.apply_remote_media(section, media_engine));
      created.mid = mid;
      created.created_by_remote_offer = true;
      add_transceiver(std::move(created));
    }
    if (had_remote && ice.remote_credentials_changed(remote_ice.ufrag, remote_ice.pwd)) {
      if (type == RTCSdpType::Offer || type == RTCSdpType::Pranswer) {
        ORV_TRY(ice_restart());
        ORV_TRY(ice.agent.restart(now, settings.discard_local_candidates_on_restart));
        stats.transport.ice_local_username_fragment = ice.agent.local_credentials().ufrag;
      }
      ORV_TRY(ice.set_remote_credentials(remote_ice.ufrag, remote_ice.pwd));
    }
    for (const auto& candidate : remote_ice.candidates) ORV_TRY(add_remote_candidate(candidate));
    if (!had_remote) {
      const bool remote_lite = rtc::sdp::have_ice_lite(parsed);
      const bool controlling =
          (type == RTCSdpType::Answer && remote_lite == settings.ice_lite) || (remote_lite && !settings.ice_lite);
      RemoteDtlsParameters dtls_remote;
      dtls_remote.role = remote_dtls_role(parsed);
      dtls_remote.fingerprints = {rtc::dtls::Fingerprint{fingerprint->algorithm, fingerprint->value}};
      ORV_TRY(start_transports(now, controlling ? RTCIceRole::Controlling : RTCIceRole::Controlled, remote_ice.ufrag,
                               remote_ice.pwd, dtls_remote));
    }
    if (type == RTCSdpType::Answer && current_local && current_local->parsed) {
      start_sctp_if_ready(*current_local, description, now);
      ORV_TRY(start_rtp(description));
    }
    return {};
  });
}

std::optional<RTCSessionDescription> PeerConnectionCore::populate_local_candidates(
    const std::optional<RTCSessionDescription>& d) const {
  if (!d) return std::nullopt;
  auto parsed = rtc::sdp::parse(d->sdp);
  if (!parsed.ok() || parsed->media.empty()) return d;
  auto status = add_candidates_to_media_description(local_candidate_records(), parsed->media.front(),
                                                    ice.gathering_state);
  if (!status.ok()) return d;
  RTCSessionDescription out{d->sdp_type, parsed->marshal(), std::nullopt};
  out.parsed = std::move(parsed).value();
  return out;
}

}  // namespace peerlink::detail
