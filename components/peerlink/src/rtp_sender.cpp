/*
 * Holds the sending side of a track and describes media streams to the interceptor chain. A sender
 * caches its send parameters: get_parameters() fills the cache, and set_parameters() and
 * set_codecs() clear it after changing what it was built from. check_rtp() and
 * bind_interceptor_streams() both read through that cache, so they work from the same codecs and
 * header extensions. The free functions turn a codec and its SSRCs into the stream records that
 * interceptors take.
 */
#include "rtp_sender.hpp"

#include <algorithm>
#include <atomic>

#include "base/random.hpp"
#include "fmtp.hpp"

namespace peerlink {

namespace {

std::uint64_t next_sender_id() {
  // Ids start at 1, and the atomic increment keeps them distinct when senders are created on
  // several threads.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

}  // namespace

rtc::interceptor::StreamInfo stream_info(std::uint32_t ssrc, std::optional<std::uint32_t> rtx_ssrc,
                                         std::optional<std::uint32_t> fec_ssrc, const RTCRtpCodecParameters& codec,
                                         const std::vector<RTCRtpCodecParameters>& codecs,
                                         const std::vector<RTCRtpHeaderExtensionParameters>& extensions) {
  rtc::interceptor::StreamInfo info;
  info.ssrc = ssrc;
  info.payload_type = codec.payload_type;
  info.rtx_payload_type = rtx_payload_type_for(codec.payload_type, codecs);
  info.fec_payload_type = fec_payload_type(codecs);
  // A repair SSRC is passed on only when the codec list also yields a payload type for it; without
  // one the SSRC is dropped, so the record never has a repair SSRC that lacks its payload type.
  if (info.rtx_payload_type) info.rtx_ssrc = rtx_ssrc;
  if (info.fec_payload_type) info.fec_ssrc = fec_ssrc;
  for (const auto& e : extensions) {
    info.header_extensions.push_back(rtc::interceptor::HeaderExtension{e.uri, static_cast<std::uint8_t>(e.id)});
  }
  info.mime_type = codec.mime_type;
  info.clock_rate = codec.clock_rate;
  info.channels = codec.channels;
  info.sdp_fmtp_line = codec.sdp_fmtp_line;
  for (const auto& f : codec.rtcp_feedback) info.rtcp_feedback.push_back(rtc::interceptor::RtcpFeedback{f.type, f.parameter});
  return info;
}

// Returns one record for the media stream plus one each for RTX and FEC when both their SSRC and
// payload type are known. With media type 96, RTX type 97 and no FEC SSRC, the result is two
// records, 96 first and then 97.
std::vector<rtc::interceptor::StreamInfo> remote_stream_infos(std::uint32_t ssrc, std::optional<std::uint32_t> rtx_ssrc,
                                                              std::optional<std::uint32_t> fec_ssrc,
                                                              const RTCRtpCodecParameters& codec,
                                                              const RTCRtpParameters& params) {
  std::vector<rtc::interceptor::StreamInfo> out;
  auto add = [&](std::uint32_t stream, std::uint8_t payload_type) {
    // The copy changes only the payload type, so a repair record keeps the media codec's MIME
    // type, clock rate and feedback. The repair SSRCs are passed as nullopt because each repair
    // stream gets a record of its own.
    RTCRtpCodecParameters c = codec;
    c.payload_type = payload_type;
    out.push_back(stream_info(stream, std::nullopt, std::nullopt, c, params.codecs, params.header_extensions));
  };
  add(ssrc, codec.payload_type);
  if (rtx_ssrc) {
    if (auto pt = rtx_payload_type_for(codec.payload_type, params.codecs)) add(*rtx_ssrc, *pt);
  }
  if (fec_ssrc) {
    if (auto pt = fec_payload_type(params.codecs)) add(*fec_ssrc, *pt);
  }
  return out;
}

RtpSender RtpSender::create(RTPCodecType kind, MediaStreamTrack track, std::vector<std::string> stream_ids,
                            std::vector<RTCRtpEncodingParameters> encodings) {
  RtpSender s;
  // The fallback id has to be read before the track is moved from on the next line.
  if (stream_ids.empty()) stream_ids.push_back(track.stream_id);
  s.track = std::move(track);
  s.stream_ids = std::move(stream_ids);
  s.encodings = std::move(encodings);
  s.kind = kind;
  s.id = next_sender_id();
  return s;
}

const RTCRtpSendParameters& RtpSender::get_parameters(const MediaEngine& engine) {
  if (!parameters) {
    RTCRtpSendParameters p;
    p.rtp = engine.get_rtp_parameters_by_kind(kind, RTCRtpTransceiverDirection::Sendonly);
    // The sender's own codec list replaces the one the engine supplied; the header extensions
    // still come from the engine.
    p.rtp.codecs = codecs;
    // The id is drawn once per cache fill, so repeated calls return the same one until a setter
    // clears the cache.
    p.transaction_id = base::random_letters(16);
    p.encodings = encodings;
    parameters = std::move(p);
  }
  return *parameters;
}

// Accepts changes to existing encodings only: the count and the RID at each position must stay the
// same, so reordering RIDs is refused. The checks work on the by-value argument, which leaves the
// sender untouched when an error is returned.
base::Status RtpSender::set_parameters(std::vector<RTCRtpEncodingParameters> new_encodings) {
  if (new_encodings.size() != encodings.size()) return base::invalid_input("Invalid modification error");
  for (std::size_t i = 0; i < new_encodings.size(); ++i) {
    if (new_encodings[i].rid != encodings[i].rid) return base::invalid_input("Invalid modification error");
  }
  if (kind == RTPCodecType::Video) {
    for (auto& e : new_encodings) {
      // A missing scale becomes 1.0, meaning full size, before the range check dereferences it;
      // 2.0 passes and 0.5 is rejected.
      if (!e.scale_resolution_down_by) e.scale_resolution_down_by = 1.0;
      if (*e.scale_resolution_down_by < 1.0) {
        return base::invalid_input("Range error scaleResolutionDownBy must be >= 1.0");
      }
    }
  } else {
    std::erase_if(new_encodings, [](const RTCRtpEncodingParameters& e) {
      return e.scale_resolution_down_by.has_value() || e.max_framerate.has_value();
    });
  }
  encodings = std::move(new_encodings);
  parameters.reset();
  return {};
}

base::Status RtpSender::replace_track(MediaStreamTrack new_track) {
  if (new_track.kind != track.kind) return base::invalid_input("new track must be of the same kind as previous");
  // Replaces the whole list with the new track's stream id, copied before the track is moved.
  stream_ids = {new_track.stream_id};
  track = std::move(new_track);
  return {};
}

void RtpSender::set_streams(std::vector<std::string> ids) {
  if (ids.empty()) ids.push_back(track.stream_id);
  stream_ids = std::move(ids);
}

void RtpSender::set_codecs(std::vector<RTCRtpCodecParameters> preferences) {
  codecs = std::move(preferences);
  parameters.reset();
}

// Tests a packet against the negotiated state and returns the first failure. The SSRC must appear
// in the track's encodings and again in the sender's, then the payload type must be among the
// codecs, and finally each header extension id must be known. An encoding without an SSRC matches
// no packet, since an empty optional never equals a number.
base::Status RtpSender::check_rtp(const rtc::rtp::Packet& packet, const MediaEngine& engine) {
  const std::uint32_t ssrc = packet.header.ssrc;
  if (std::none_of(track.encodings.begin(), track.encodings.end(), [&](const auto& e) { return e.ssrc == ssrc; })) {
    return base::invalid_input("unable to populate media section, RTPSender created with no ssrcs");
  }
  const RTCRtpSendParameters& p = get_parameters(engine);
  if (std::none_of(p.encodings.begin(), p.encodings.end(), [&](const auto& e) { return e.ssrc == ssrc; })) {
    return base::invalid_input("Sender cannot add encoding as there is no base track");
  }
  const std::uint8_t pt = packet.header.payload_type;
  if (std::none_of(p.rtp.codecs.begin(), p.rtp.codecs.end(), [&](const auto& c) { return c.payload_type == pt; })) {
    return base::invalid_input("unsupported codec type by this transceiver");
  }
  for (const auto& ext : packet.header.extensions) {
    // Only the id is compared; a packet without extensions passes this loop untouched.
    const bool known = std::any_of(p.rtp.header_extensions.begin(), p.rtp.header_extensions.end(),
                                   [&](const auto& h) { return h.id == ext.id; });
    if (!known) return base::invalid_input("extension not found");
  }
  return {};
}

// Binding and unbinding share one path, so both build their records by the same rules. Encodings
// with no SSRC, or whose codec has no counterpart in the sender's list, are skipped without an
// error.
void RtpSender::bind_interceptor_streams(const MediaEngine& engine, rtc::interceptor::Chain& chain, bool bind) {
  const RTCRtpSendParameters& p = get_parameters(engine);
  for (const auto& e : track.encodings) {
    if (!e.ssrc) continue;
    const CodecMatch match = codec_parameters_fuzzy_search(e.codec, p.rtp.codecs);
    if (match.quality == MatchQuality::None) continue;
    // The matched entry from the sender's list is used rather than the track's codec, so the
    // payload type is the one in that list.
    auto info = stream_info(*e.ssrc, e.rtx_ssrc, e.fec_ssrc, match.codec, p.rtp.codecs, p.rtp.header_extensions);
    if (bind) {
      chain.bind_local_stream(info);
    } else {
      chain.unbind_local_stream(info);
    }
  }
}

}  // namespace peerlink
