/*
 * Turns connection values into SDP text and reads codecs back out of it, keeping no state between
 * calls. The writers append to the section or description the caller passes in; the data section
 * writer uses the fingerprint and candidate writers for its own lines. The composition code calls
 * those two directly for media sections, so both kinds of section get the same line forms.
 */
#include "sdp_helpers.hpp"

#include "fmtp.hpp"
#include "rtc/sdp/attributes.hpp"
#include "rtc/sdp/readers.hpp"

namespace peerlink {

using rtc::sdp::Attribute;

std::string fingerprint_line(const rtc::dtls::Fingerprint& fingerprint) {
  return fingerprint.algorithm + " " + to_upper_ascii(fingerprint.value);
}

base::Status add_candidates_to_media_description(const std::vector<RTCIceCandidate>& candidates,
                                                 rtc::sdp::MediaDescription& section,
                                                 RTCIceGatheringState gathering_state) {
  for (const auto& candidate : candidates) {
    // A failure here leaves the lines of earlier candidates in the section, so callers drop the
    // section on error.
    ORV_ASSIGN_OR_RETURN(rtc::ice::Candidate ice, candidate.to_ice_candidate());
    // In ICE, component 1 is RTP and 2 is RTCP; the two lines differ only in that number.
    for (std::uint16_t component : {std::uint16_t{1}, std::uint16_t{2}}) {
      ice.component = component;
      rtc::sdp::add_candidate_to_media_description(section, ice.to_line());
    }
  }
  // Before gathering completes more candidates may follow, so the list must stay open.
  if (gathering_state == RTCIceGatheringState::Complete) rtc::sdp::add_end_of_candidates(section);
  return {};
}

base::Status add_data_media_section(rtc::sdp::SessionDescription& description,
                                    const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                    const std::vector<RTCIceCandidate>& candidates,
                                    const DataMediaSectionParams& params) {
  // Built locally and appended last, so a failing candidate leaves the description unchanged.
  rtc::sdp::MediaDescription section;
  section.media_name.media = "application";
  section.media_name.port = 9;
  section.media_name.protos = {"UDP", "DTLS", "SCTP"};
  section.media_name.formats = {"webrtc-datachannel"};
  section.connection = rtc::sdp::ConnectionInfo{};
  auto& a = section.attributes;
  a.push_back(Attribute::with_value("setup", to_string(params.role)));
  a.push_back(Attribute::with_value("mid", params.mid));
  a.push_back(Attribute::property("sendrecv"));
  a.push_back(Attribute::property("sctp-port:5000"));
  a.push_back(Attribute::with_value("max-message-size", std::to_string(params.max_message_size)));
  a.push_back(Attribute::with_value("ice-ufrag", params.ice_ufrag));
  a.push_back(Attribute::with_value("ice-pwd", params.ice_pwd));
  // The list is empty when the session level carries the fingerprints.
  for (const auto& f : fingerprints) a.push_back(Attribute::with_value("fingerprint", fingerprint_line(f)));
  if (params.add_candidates) ORV_TRY(add_candidates_to_media_description(candidates, section, params.gathering_state));
  description.media.push_back(std::move(section));
  return {};
}

base::Result<std::vector<RTCRtpCodecParameters>> codecs_from_media_description(
    const rtc::sdp::MediaDescription& section) {
  std::vector<RTCRtpCodecParameters> out;
  for (const auto& format : section.media_name.formats) {
    // The limit of 255 keeps the cast to eight bits below lossless.
    auto pt = parse_unsigned_decimal(format, 255);
    if (!pt.value) return base::invalid_input("parse int: " + pt.error);
    const auto payload_type = static_cast<std::uint8_t>(*pt.value);
    auto codec = rtc::sdp::codec_for_payload_type(section, payload_type);
    if (!codec.ok()) {
      // A rejected section lists only format 0 with no rtpmap, so it yields an empty codec list,
      // not an error.
      if (payload_type == 0) continue;
      return codec.error();
    }
    RTCRtpCodecParameters c;
    c.mime_type = section.media_name.media + "/" + codec->name;
    c.clock_rate = codec->clock_rate;
    auto channels = parse_unsigned_decimal(codec->encoding_parameters, 65535);
    // "opus/48000/2" gives 2, while "VP8/90000" gives 0, which add_codec_lines then leaves out of
    // the rtpmap.
    c.channels = channels.value ? static_cast<std::uint16_t>(*channels.value) : 0;
    c.sdp_fmtp_line = codec->fmtp;
    c.payload_type = payload_type;
    for (const auto& text : codec->rtcp_feedback) {
      auto pieces = rtc::sdp::split_single_spaces(text);
      // "nack pli" becomes type "nack" with parameter "pli"; a lone "nack" gets an empty
      // parameter.
      if (pieces.size() == 2) {
        c.rtcp_feedback.push_back(RTCRtcpFeedback{std::string(pieces[0]), std::string(pieces[1])});
      } else {
        c.rtcp_feedback.push_back(RTCRtcpFeedback{std::string(pieces.empty() ? std::string_view{} : pieces[0]), ""});
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace peerlink
