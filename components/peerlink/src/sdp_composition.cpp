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

}  // namespace

base::Result<rtc::sdp::SessionDescription> PeerConnectionCore::generate_unmatched_sdp() {
  std::vector<MediaSection> sections;
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    if (transceivers_[i].sender) transceivers_[i].sender->negotiated = true;
    sections.push_back(MediaSection{*transceivers_[i].mid, i, false, {}, {}});
  }
  if (!registry_.empty()) sections.push_back(MediaSection{std::to_string(sections.size()), std::nullopt, true, {}, {}});
  PopulateSdpParams params;
  params.media_level_fingerprints = settings_.media_level_fingerprints;
  params.ice_lite = settings_.ice_lite;
  params.extmap_allow_mixed = true;
  params.paused_rid_form = false;
  params.ssrc_lines_with_simulcast = settings_.ssrc_lines_with_simulcast;
  params.gathering_state = ice_.gathering_state;
  params.connection_role = ConnectionRole::Actpass;
  params.max_message_size = settings_.sctp_local_max_message_size();
  return populate_sdp(fresh_session(), sections, params);
}

base::Result<rtc::sdp::SessionDescription> PeerConnectionCore::generate_matched_sdp(bool include_unmatched,
                                                                                    bool paused_rid_form,
                                                                                    ConnectionRole role) {
  rtc::sdp::SessionDescription base = fresh_session();
  base.attributes.push_back(Attribute::with_value("msid-semantic", "WMS *"));
  const RTCSessionDescription* remote = remote_in_effect();
  std::vector<MediaSection> sections;
  bool application_section = false;
  if (remote != nullptr && remote->parsed) {
    for (const auto& media : remote->parsed->media) {
      const auto* mid_attr = media.attribute("mid");
      if (mid_attr == nullptr || !mid_attr->value) continue;
      if (mid_attr->value->empty()) {
        return base::invalid_input("remoteDescription contained media section without mid value");
      }
      const std::string mid = *mid_attr->value;
      if (rtc::sdp::is_data_channel_section(media)) {
        sections.push_back(MediaSection{mid, std::nullopt, true, {}, {}});
        application_section = true;
        continue;
      }
      if (codec_type_from_media(media.media_name.media) == RTPCodecType::Unspecified) continue;
      if (rtc::sdp::get_peer_direction(media) == rtc::sdp::Direction::Unspecified) continue;
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < transceivers_.size(); ++i) {
        if (transceivers_[i].mid == mid) {
          index = i;
          break;
        }
      }
      if (!index) return base::not_found("cannot find transceiver with mid");
      if (transceivers_[*index].sender) transceivers_[*index].sender->negotiated = true;
      MediaSection section{mid, index, false, get_rids(media), {}};
      ORV_ASSIGN_OR_RETURN(auto extensions, rtc::sdp::rtp_extensions_from_media_description(media));
      section.match_extensions = std::move(extensions);
      sections.push_back(std::move(section));
    }
  }
  if (include_unmatched) {
    for (std::size_t i = 0; i < transceivers_.size(); ++i) {
      const auto& t = transceivers_[i];
      if (!t.mid) continue;
      const bool used = std::any_of(sections.begin(), sections.end(), [&](const MediaSection& s) { return s.id == *t.mid; });
      if (used) continue;
      if (transceivers_[i].sender) transceivers_[i].sender->negotiated = true;
      sections.push_back(MediaSection{*t.mid, i, false, {}, {}});
    }
    if (!registry_.empty() && !application_section) {
      sections.push_back(MediaSection{std::to_string(sections.size()), std::nullopt, true, {}, {}});
    }
  }
  PopulateSdpParams params;
  params.media_level_fingerprints = settings_.media_level_fingerprints;
  params.ice_lite = settings_.ice_lite;
  params.extmap_allow_mixed = remote != nullptr && remote->parsed && remote->parsed->has("extmap-allow-mixed");
  params.paused_rid_form = paused_rid_form;
  params.ssrc_lines_with_simulcast = settings_.ssrc_lines_with_simulcast;
  params.gathering_state = ice_.gathering_state;
  params.connection_role = role;
  params.max_message_size = settings_.sctp_local_max_message_size();
  if (!include_unmatched && remote != nullptr && remote->parsed) {
    if (auto group = remote->parsed->value("group")) params.bundle_group_to_match = std::string(*group);
  }
  return populate_sdp(std::move(base), sections, params);
}

base::Result<rtc::sdp::SessionDescription> PeerConnectionCore::populate_sdp(rtc::sdp::SessionDescription d,
                                                                            const std::vector<MediaSection>& sections,
                                                                            const PopulateSdpParams& params) {
  if (dtls_.certificates.empty()) return base::state_error("no certificate");
  ORV_ASSIGN_OR_RETURN(const auto fingerprints, dtls_.fingerprints());
  const std::vector<rtc::dtls::Fingerprint> media_fingerprints =
      params.media_level_fingerprints ? fingerprints : std::vector<rtc::dtls::Fingerprint>{};
  const RTCIceParameters ice_params = ice_.get_local_parameters();
  const std::vector<RTCIceCandidate> candidates = ice_.local_candidate_records();
  std::vector<std::string> bundle_words;
  if (params.bundle_group_to_match) {
    for (auto word : rtc::sdp::split_single_spaces(*params.bundle_group_to_match)) bundle_words.emplace_back(word);
  }
  std::string bundle = "BUNDLE";
  std::size_t members = 0;
  for (std::size_t position = 0; position < sections.size(); ++position) {
    const MediaSection& section = sections[position];
    bool bundled = true;
    if (section.data) {
      if (section.transceiver) return base::invalid_input("invalid Media Section. Media + DataChannel both enabled");
      DataMediaSectionParams data;
      data.mid = section.id;
      data.ice_ufrag = ice_params.username_fragment;
      data.ice_pwd = ice_params.password;
      data.max_message_size = params.max_message_size;
      data.add_candidates = position == 0;
      data.gathering_state = params.gathering_state;
      data.role = params.connection_role;
      ORV_TRY(add_data_media_section(d, media_fingerprints, candidates, data));
    } else {
      if (!section.transceiver || *section.transceiver >= transceivers_.size()) {
        return base::invalid_input("invalid Media Section Track Index");
      }
      ORV_ASSIGN_OR_RETURN(bundled,
                           add_transceiver_sdp(d, section, position, params, media_fingerprints, candidates, ice_params));
    }
    if (!bundled) continue;
    const bool member = !params.bundle_group_to_match ||
                        std::find(bundle_words.begin(), bundle_words.end(), section.id) != bundle_words.end();
    if (member) {
      bundle += " " + section.id;
      ++members;
    } else {
      d.media.back().media_name.port = 0;
    }
  }
  if (!params.media_level_fingerprints) {
    for (const auto& f : fingerprints) d.attributes.push_back(Attribute::with_value("fingerprint", fingerprint_line(f)));
  }
  if (params.ice_lite) d.attributes.push_back(Attribute::property("ice-lite"));
  if (params.extmap_allow_mixed) d.attributes.push_back(Attribute::property("extmap-allow-mixed"));
  if (members > 0) d.attributes.push_back(Attribute::with_value("group", bundle));
  return d;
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
