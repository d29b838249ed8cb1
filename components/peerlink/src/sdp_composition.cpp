// Composition of local offers and answers: sections, mids, lines, bundle group and candidates.
#include "base/random.hpp"
#include "fmtp.hpp"
#include "peer_connection_core.hpp"
#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/readers.hpp"
#include "sdp_helpers.hpp"

namespace peerlink::detail {

namespace {

using rtc::sdp::Attribute;

std::string codec_name(const std::string& mime_type) {
  for (std::string_view prefix : {"audio/", "video/", "application/"}) {
    if (mime_type.rfind(prefix, 0) == 0) return mime_type.substr(prefix.size());
  }
  return mime_type;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

void ssrc_lines(rtc::sdp::Attributes& a, std::uint32_t ssrc, const std::string& stream_id, const std::string& track_id) {
  const std::string s = std::to_string(ssrc);
  a.push_back(Attribute::with_value("ssrc", s + " cname:" + stream_id));
  a.push_back(Attribute::with_value("ssrc", s + " msid:" + stream_id + " " + track_id));
  a.push_back(Attribute::with_value("ssrc", s + " mslabel:" + stream_id));
  a.push_back(Attribute::with_value("ssrc", s + " label:" + track_id));
}

// The steps of a transceiver's section (add_transceiver_sdp), each writing its lines in order.

// An m= line over UDP/TLS/RTP/SAVPF on `port`: 9 (the discard port) or 0 for a rejected section.
rtc::sdp::MediaDescription media_line(const std::string& media, std::uint16_t port) {
  rtc::sdp::MediaDescription m;
  m.media_name.media = media;
  m.media_name.protos = {"UDP", "TLS", "RTP", "SAVPF"};
  m.connection = rtc::sdp::ConnectionInfo{};
  m.media_name.port = port;
  return m;
}

// A rejected section: port 0, the one format 0, and its mid.
rtc::sdp::MediaDescription rejected_section(const std::string& media, const std::string& mid) {
  rtc::sdp::MediaDescription m = media_line(media, 0);
  m.media_name.formats = {"0"};
  m.attributes.push_back(Attribute::with_value("mid", mid));
  return m;
}

// The m= line of a section that carries `codecs`, one format per payload type.
rtc::sdp::MediaDescription rtp_section(const std::string& media, const std::vector<RTCRtpCodecParameters>& codecs) {
  rtc::sdp::MediaDescription m = media_line(media, 9);
  for (const auto& c : codecs) m.media_name.formats.push_back(std::to_string(c.payload_type));
  return m;
}

void add_transport_lines(rtc::sdp::Attributes& a, ConnectionRole role, const std::string& mid,
                         const RTCIceParameters& ice) {
  a.push_back(Attribute::with_value("setup", to_string(role)));
  a.push_back(Attribute::with_value("mid", mid));
  a.push_back(Attribute::with_value("ice-ufrag", ice.username_fragment));
  a.push_back(Attribute::with_value("ice-pwd", ice.password));
  a.push_back(Attribute::property("rtcp-mux"));
  a.push_back(Attribute::property("rtcp-rsize"));
}

// Per codec: its rtpmap, its fmtp when it has parameters, and one rtcp-fb line per feedback.
void add_codec_lines(rtc::sdp::Attributes& a, const std::vector<RTCRtpCodecParameters>& codecs) {
  for (const auto& c : codecs) {
    const std::string pt = std::to_string(c.payload_type);
    std::string rtpmap = pt + " " + codec_name(c.mime_type) + "/" + std::to_string(c.clock_rate);
    if (c.channels != 0) rtpmap += "/" + std::to_string(c.channels);
    a.push_back(Attribute::with_value("rtpmap", rtpmap));
    if (!c.sdp_fmtp_line.empty()) a.push_back(Attribute::with_value("fmtp", pt + " " + c.sdp_fmtp_line));
    for (const auto& f : c.rtcp_feedback) {
      a.push_back(Attribute::with_value("rtcp-fb", pt + " " + f.type + (f.parameter.empty() ? "" : " " + f.parameter)));
    }
  }
}

// The engine's header extensions; when the remote section named some (`match`), only those.
// Errors: an extension URI that is not valid.
base::Status add_extmap_lines(rtc::sdp::Attributes& a, const std::vector<RTCRtpHeaderExtensionParameters>& extensions,
                              const std::map<std::string, std::uint16_t>& match) {
  for (const auto& e : extensions) {
    if (!match.empty() && !match.contains(e.uri)) continue;
    ORV_TRY(rtc::sdp::validate_uri(e.uri));
    a.push_back(Attribute::with_value("extmap", std::to_string(e.id) + " " + e.uri));
  }
  return {};
}

// The rid lists of the a=simulcast line: received rids, sent rids, and the layers of the sender's own
// encodings when the section names no sent rid.
struct SimulcastLists {
  std::vector<std::string> recv;
  std::vector<std::string> send;
  std::vector<std::string> layers;
};

// One rid line per planned rid; a paused rid is listed with "~" (a sent one only without the
// paused-rid form).
SimulcastLists add_rid_lines(rtc::sdp::Attributes& a, const std::vector<SimulcastRid>& rids, bool paused_rid_form) {
  SimulcastLists lists;
  for (const auto& rid : rids) {
    const bool send = rid.direction == SimulcastRid::Direction::Send;
    a.push_back(Attribute::with_value("rid", rid.id + (send ? " send" : " recv")));
    if (send) {
      lists.send.push_back(rid.paused && !paused_rid_form ? "~" + rid.id : rid.id);
    } else {
      lists.recv.push_back(rid.paused ? "~" + rid.id : rid.id);
    }
  }
  return lists;
}

// One encoding's SSRC lines: its FID and FEC-FR groups, then the lines of its SSRC, its RTX SSRC and
// its FEC SSRC.
void add_encoding_ssrc_lines(rtc::sdp::Attributes& a, const RTCRtpEncodingParameters& e, const std::string& stream_id,
                             const std::string& track_id) {
  if (e.rtx_ssrc) {
    a.push_back(Attribute::with_value("ssrc-group", "FID " + std::to_string(*e.ssrc) + " " + std::to_string(*e.rtx_ssrc)));
  }
  if (e.fec_ssrc) {
    a.push_back(
        Attribute::with_value("ssrc-group", "FEC-FR " + std::to_string(*e.ssrc) + " " + std::to_string(*e.fec_ssrc)));
  }
  ssrc_lines(a, *e.ssrc, stream_id, track_id);
  if (e.rtx_ssrc) ssrc_lines(a, *e.rtx_ssrc, stream_id, track_id);
  if (e.fec_ssrc) ssrc_lines(a, *e.fec_ssrc, stream_id, track_id);
}

// A sender's lines: its msid, the SSRC lines of its encodings (for a layered sender, one whose two or
// more encodings all have rids, only when asked for), and, when the section names no sent rid, a rid
// line for each layer, which then become the simulcast line's layers.
void add_sender_lines(rtc::sdp::Attributes& a, const RtpSender& s, bool ssrc_lines_with_simulcast,
                      SimulcastLists& lists) {
  const std::string& stream_id = s.stream_ids.front();
  const std::string& track_id = s.track.id;
  a.push_back(Attribute::with_value("msid", stream_id + " " + track_id));
  const auto& encodings = s.encodings;
  const bool all_rids = !encodings.empty() &&
                        std::all_of(encodings.begin(), encodings.end(), [](const auto& e) { return !e.rid.empty(); });
  const bool layered = all_rids && encodings.size() >= 2;
  if (!layered || ssrc_lines_with_simulcast) {
    for (const auto& e : encodings) {
      if (e.ssrc) add_encoding_ssrc_lines(a, e, stream_id, track_id);
    }
  }
  if (layered && lists.send.empty()) {
    for (const auto& e : encodings) {
      a.push_back(Attribute::with_value("rid", e.rid + " send"));
      lists.layers.push_back(e.rid);
    }
  }
}

void add_simulcast_line(rtc::sdp::Attributes& a, const SimulcastLists& lists) {
  std::vector<std::string> parts;
  if (!lists.recv.empty()) parts.push_back("recv " + join(lists.recv, ";"));
  if (!lists.send.empty()) parts.push_back("send " + join(lists.send, ";"));
  if (!lists.layers.empty()) parts.push_back("send " + join(lists.layers, ";"));
  if (!parts.empty()) a.push_back(Attribute::with_value("simulcast", join(parts, " ")));
}

rtc::sdp::SessionDescription fresh_session() {
  // RFC 8829 section 5.2.1: a random 63-bit session id and a version that later offers increase.
  const std::uint64_t id = base::random_u64() >> 1;
  const std::uint64_t version = (base::random_u32() >> 1) | 1u;
  return rtc::sdp::jsep_session(id, version);
}

// The steps of composing a description from its section plan.

// What every local description takes from the settings and the ICE state.
PopulateSdpParams composition_params(const SettingEngine& settings, RTCIceGatheringState gathering,
                                     ConnectionRole role) {
  PopulateSdpParams params;
  params.media_level_fingerprints = settings.media_level_fingerprints;
  params.ice_lite = settings.ice_lite;
  params.ssrc_lines_with_simulcast = settings.ssrc_lines_with_simulcast;
  params.gathering_state = gathering;
  params.connection_role = role;
  params.max_message_size = settings.sctp_local_max_message_size();
  return params;
}

// The plan for one section of the remote description: a data section, or a media section with the
// transceiver of its mid (whose sender counts as negotiated from now on), the remote rids and the
// extensions it offers. Skipped (nullopt): a section without a mid, of an unknown kind or without a
// direction. Errors: an empty mid, and a mid no transceiver has.
base::Result<std::optional<MediaSection>> plan_remote_section(const rtc::sdp::MediaDescription& media,
                                                              TransceiverSet& transceivers) {
  const auto* mid_attr = media.attribute("mid");
  if (mid_attr == nullptr || !mid_attr->value) return std::optional<MediaSection>();
  if (mid_attr->value->empty()) return base::invalid_input("remoteDescription contained media section without mid value");
  const std::string mid = *mid_attr->value;
  if (rtc::sdp::is_data_channel_section(media)) return std::optional(MediaSection{mid, std::nullopt, true, {}, {}});
  if (codec_type_from_media(media.media_name.media) == RTPCodecType::Unspecified) return std::optional<MediaSection>();
  if (rtc::sdp::get_peer_direction(media) == rtc::sdp::Direction::Unspecified) return std::optional<MediaSection>();
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < transceivers.size() && !index; ++i) {
    if (transceivers[i].mid == mid) index = i;
  }
  if (!index) return base::not_found("cannot find transceiver with mid");
  if (transceivers[*index].sender) transceivers[*index].sender->negotiated = true;
  MediaSection section{mid, index, false, get_rids(media), {}};
  ORV_ASSIGN_OR_RETURN(section.match_extensions, rtc::sdp::rtp_extensions_from_media_description(media));
  return std::optional(std::move(section));
}

// The data section's mid: the number of sections before it, unless a planned section, a transceiver or
// the remote description in effect already has that mid (mids need not be dense: a rollback releases
// some, a remote offer brings its own); then the next number none of them has.
std::string data_section_mid(const std::vector<MediaSection>& sections, const TransceiverSet& transceivers,
                             const rtc::sdp::SessionDescription* remote) {
  auto taken = [&](const std::string& mid) {
    if (std::any_of(sections.begin(), sections.end(), [&](const MediaSection& s) { return s.id == mid; })) return true;
    if (std::any_of(transceivers.begin(), transceivers.end(), [&](const RtpTransceiver& t) { return t.mid == mid; })) {
      return true;
    }
    return remote != nullptr && std::any_of(remote->media.begin(), remote->media.end(), [&](const auto& m) {
             return m.value("mid") == std::string_view(mid);
           });
  };
  std::size_t n = sections.size();
  while (taken(std::to_string(n))) ++n;
  return std::to_string(n);
}

// After the planned sections: one for each transceiver with a mid no section has yet (its sender
// counts as negotiated), then a data section when channels exist and no section carries them.
void plan_unmatched_sections(std::vector<MediaSection>& sections, TransceiverSet& transceivers, bool channels,
                             const rtc::sdp::SessionDescription* remote) {
  const bool data_planned = std::any_of(sections.begin(), sections.end(), [](const MediaSection& s) { return s.data; });
  for (std::size_t i = 0; i < transceivers.size(); ++i) {
    auto& t = transceivers[i];
    if (!t.mid) continue;
    const bool used = std::any_of(sections.begin(), sections.end(), [&](const MediaSection& s) { return s.id == *t.mid; });
    if (used) continue;
    if (t.sender) t.sender->negotiated = true;
    sections.push_back(MediaSection{*t.mid, i, false, {}, {}});
  }
  if (channels && !data_planned) {
    sections.push_back(MediaSection{data_section_mid(sections, transceivers, remote), std::nullopt, true, {}, {}});
  }
}

// The data section at `position`. Error: a data section planned with a transceiver.
base::Status add_data_section(rtc::sdp::SessionDescription& d, const MediaSection& section, std::size_t position,
                              const PopulateSdpParams& params, const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                              const std::vector<RTCIceCandidate>& candidates, const RTCIceParameters& ice) {
  if (section.transceiver) return base::invalid_input("invalid Media Section. Media + DataChannel both enabled");
  DataMediaSectionParams data;
  data.mid = section.id;
  data.ice_ufrag = ice.username_fragment;
  data.ice_pwd = ice.password;
  data.max_message_size = params.max_message_size;
  data.add_candidates = position == 0;
  data.gathering_state = params.gathering_state;
  data.role = params.connection_role;
  return add_data_media_section(d, fingerprints, candidates, data);
}

// The BUNDLE group: every section that can be bundled joins it, except, when the group must match a
// remote one, a section that group does not name, which is rejected (port 0) instead.
class BundleGroup {
 public:
  explicit BundleGroup(const std::optional<std::string>& to_match) : filtered_(to_match.has_value()) {
    if (to_match) {
      for (auto word : rtc::sdp::split_single_spaces(*to_match)) allowed_.emplace_back(word);
    }
  }
  void handle_section(const std::string& mid, rtc::sdp::MediaDescription& media) {
    if (filtered_ && std::find(allowed_.begin(), allowed_.end(), mid) == allowed_.end()) {
      media.media_name.port = 0;
      return;
    }
    text_ += " " + mid;
    ++members_;
  }
  // The group line, when any section joined.
  std::optional<Attribute> line() const {
    if (members_ == 0) return std::nullopt;
    return Attribute::with_value("group", text_);
  }

 private:
  bool filtered_;
  std::vector<std::string> allowed_;
  std::string text_ = "BUNDLE";
  std::size_t members_ = 0;
};

}  // namespace

// Every transceiver in order (create_offer gave each one a mid), then the data section when channels
// exist. No description has been answered yet, but a remote offer may be pending.
base::Result<rtc::sdp::SessionDescription> PeerConnectionCore::generate_unmatched_sdp() {
  std::vector<MediaSection> sections;
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    if (transceivers_[i].sender) transceivers_[i].sender->negotiated = true;
    sections.push_back(MediaSection{*transceivers_[i].mid, i, false, {}, {}});
  }
  if (!registry_.empty()) {
    const RTCSessionDescription* pending = remote_in_effect();
    const rtc::sdp::SessionDescription* remote = pending != nullptr && pending->parsed ? &*pending->parsed : nullptr;
    sections.push_back(MediaSection{data_section_mid(sections, transceivers_, remote), std::nullopt, true, {}, {}});
  }
  PopulateSdpParams params = composition_params(settings_, ice_.gathering_state, ConnectionRole::Actpass);
  params.extmap_allow_mixed = true;
  params.paused_rid_form = false;
  return populate_sdp(fresh_session(), sections, params);
}

// The sections answer the remote description's in its order; an offer (`include_unmatched`) adds the
// transceivers and channels it does not cover, an answer matches the remote BUNDLE group.
base::Result<rtc::sdp::SessionDescription> PeerConnectionCore::generate_matched_sdp(bool include_unmatched,
                                                                                    bool paused_rid_form,
                                                                                    ConnectionRole role) {
  rtc::sdp::SessionDescription base = fresh_session();
  base.attributes.push_back(Attribute::with_value("msid-semantic", "WMS *"));
  const RTCSessionDescription* in_effect = remote_in_effect();
  const rtc::sdp::SessionDescription* remote = in_effect != nullptr && in_effect->parsed ? &*in_effect->parsed : nullptr;
  std::vector<MediaSection> sections;
  if (remote != nullptr) {
    for (const auto& media : remote->media) {
      ORV_ASSIGN_OR_RETURN(auto section, plan_remote_section(media, transceivers_));
      if (section) sections.push_back(std::move(*section));
    }
  }
  if (include_unmatched) plan_unmatched_sections(sections, transceivers_, !registry_.empty(), remote);
  PopulateSdpParams params = composition_params(settings_, ice_.gathering_state, role);
  params.extmap_allow_mixed = remote != nullptr && remote->has("extmap-allow-mixed");
  params.paused_rid_form = paused_rid_form;
  if (!include_unmatched && remote != nullptr) {
    if (auto group = remote->value("group")) params.bundle_group_to_match = std::string(*group);
  }
  return populate_sdp(std::move(base), sections, params);
}

// Each planned section in order, the BUNDLE group of those that can be bundled, then the session
// lines: the fingerprints (unless each section carries them), ice-lite, extmap-allow-mixed, the group.
base::Result<rtc::sdp::SessionDescription> PeerConnectionCore::populate_sdp(rtc::sdp::SessionDescription d,
                                                                            const std::vector<MediaSection>& sections,
                                                                            const PopulateSdpParams& params) {
  if (dtls_.certificates.empty()) return base::state_error("no certificate");
  ORV_ASSIGN_OR_RETURN(const auto fingerprints, dtls_.fingerprints());
  const std::vector<rtc::dtls::Fingerprint> media_fingerprints =
      params.media_level_fingerprints ? fingerprints : std::vector<rtc::dtls::Fingerprint>{};
  const RTCIceParameters ice_params = ice_.get_local_parameters();
  const std::vector<RTCIceCandidate> candidates = ice_.local_candidate_records();
  BundleGroup bundle(params.bundle_group_to_match);
  for (std::size_t position = 0; position < sections.size(); ++position) {
    const MediaSection& section = sections[position];
    ORV_ASSIGN_OR_RETURN(const bool bundled,
                         add_planned_section(d, section, position, params, media_fingerprints, candidates, ice_params));
    if (bundled) bundle.handle_section(section.id, d.media.back());
  }
  if (!params.media_level_fingerprints) {
    for (const auto& f : fingerprints) d.attributes.push_back(Attribute::with_value("fingerprint", fingerprint_line(f)));
  }
  if (params.ice_lite) d.attributes.push_back(Attribute::property("ice-lite"));
  if (params.extmap_allow_mixed) d.attributes.push_back(Attribute::property("extmap-allow-mixed"));
  if (auto group = bundle.line()) d.attributes.push_back(std::move(*group));
  return d;
}

base::Result<bool> PeerConnectionCore::add_planned_section(rtc::sdp::SessionDescription& d, const MediaSection& section,
                                                           std::size_t position, const PopulateSdpParams& params,
                                                           const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                                           const std::vector<RTCIceCandidate>& candidates,
                                                           const RTCIceParameters& ice_params) {
  if (section.data) {
    ORV_TRY(add_data_section(d, section, position, params, fingerprints, candidates, ice_params));
    return true;
  }
  if (!section.transceiver || *section.transceiver >= transceivers_.size()) {
    return base::invalid_input("invalid Media Section Track Index");
  }
  return add_transceiver_sdp(d, section, position, params, fingerprints, candidates, ice_params);
}

// A transceiver's section, in this order: the transport lines, the codecs, the header extensions,
// the rids, the sender's lines, the simulcast line, the direction, the fingerprints and (in the first
// section) the candidates. Without codecs the section is rejected (false: it joins no bundle).
base::Result<bool> PeerConnectionCore::add_transceiver_sdp(rtc::sdp::SessionDescription& d, const MediaSection& section,
                                                           std::size_t position, const PopulateSdpParams& params,
                                                           const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                                           const std::vector<RTCIceCandidate>& candidates,
                                                           const RTCIceParameters& ice_params) {
  RtpTransceiver& t = transceivers_[*section.transceiver];
  const std::vector<RTCRtpCodecParameters> codecs = t.codecs_for_sdp(media_engine_);
  if (codecs.empty()) {
    if (t.sender) return base::invalid_input("unable to populate media section, RTPSender created with no codecs");
    d.media.push_back(rejected_section(to_string(t.kind), section.id));
    return false;
  }
  rtc::sdp::MediaDescription m = rtp_section(to_string(t.kind), codecs);
  auto& a = m.attributes;
  add_transport_lines(a, params.connection_role, section.id, ice_params);
  add_codec_lines(a, codecs);
  ORV_TRY(add_extmap_lines(a, media_engine_.get_rtp_parameters_by_kind(t.kind, t.direction).header_extensions,
                           section.match_extensions));
  SimulcastLists lists = add_rid_lines(a, section.rids, params.paused_rid_form);
  if (t.sender) add_sender_lines(a, *t.sender, params.ssrc_lines_with_simulcast, lists);
  add_simulcast_line(a, lists);
  a.push_back(Attribute::property(to_string(t.direction)));
  for (const auto& f : fingerprints) a.push_back(Attribute::with_value("fingerprint", fingerprint_line(f)));
  if (position == 0) ORV_TRY(add_candidates_to_media_description(candidates, m, params.gathering_state));
  d.media.push_back(std::move(m));
  return true;
}

}  // namespace peerlink::detail
