/*
 * Keeps one transceiver's codec preferences in step with the engine and the peer's description,
 * and creates and stops its sender and receiver. A remote section goes through
 * apply_remote_media(), whose two matching passes consume shared lists of remote and local codecs;
 * the result passes set_codec_preferences(), which checks it and copies it to sender and receiver.
 * filter_codecs_by_preferences() later turns the stored list into what a description lists. After
 * stop(), the stopped flag makes further stops do nothing.
 */
#include "rtp_transceiver.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "fmtp.hpp"
#include "sdp_helpers.hpp"

namespace peerlink {

std::vector<RTCRtpCodecParameters> filter_codecs_by_preferences(const std::vector<RTCRtpCodecParameters>& preferences,
                                                                RTPCodecType kind, const MediaEngine& engine) {
  std::vector<RTCRtpCodecParameters> engine_codecs = engine.get_codecs_by_kind(kind);
  if (preferences.empty()) return engine_codecs;
  std::vector<RTCRtpCodecParameters> out;
  for (const auto& preference : preferences) {
    const CodecMatch match = codec_parameters_fuzzy_search(preference, engine_codecs);
    if (match.quality != MatchQuality::None) out.push_back(match.codec);
  }
  // has_pt looks at `out` by reference, so it also sees the entries that the loop below adds.
  auto has_pt = [&](std::uint8_t pt) {
    return std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.payload_type == pt; });
  };
  // With a preference that matches payload type 96, an RTX codec with apt=96 is added, and one
  // with apt=98 is left out unless 98 is in the result too.
  for (const auto& codec : engine_codecs) {
    if (!is_repair_codec(codec) || has_pt(codec.payload_type)) continue;
    const auto apt = apt_payload_type(codec.sdp_fmtp_line);
    if (apt && !has_pt(*apt)) continue;
    out.push_back(codec);
  }
  return out;
}

RtpTransceiver RtpTransceiver::create(RTPCodecType kind, std::optional<MediaStreamTrack> track,
                                      const RTCRtpTransceiverInit& init) {
  RtpTransceiver t;
  t.kind = kind;
  t.direction = init.direction;
  // Without a track, the streams and encodings of `init` are not used.
  if (track) t.sender = RtpSender::create(kind, std::move(*track), init.streams, init.send_encodings);
  if (init.direction == RTCRtpTransceiverDirection::Sendrecv || init.direction == RTCRtpTransceiverDirection::Recvonly) {
    t.receiver = RtpReceiver(kind);
  }
  return t;
}

bool RtpTransceiver::set_direction(RTCRtpTransceiverDirection next) {
  if (next == direction) return false;
  direction = next;
  return true;
}

void RtpTransceiver::set_current_direction(RTCRtpTransceiverDirection next) {
  if (next == current_direction) return;
  base::diag("peerlink::rtp_transceiver::internal: ",
             "Changing current direction of transceiver from " + to_string(current_direction) + " to " + to_string(next));
  current_direction = next;
}

base::Status RtpTransceiver::set_codec_preferences(std::vector<RTCRtpCodecParameters> preferences,
                                                   const MediaEngine& engine) {
  const auto known = engine.get_codecs_by_kind(kind);
  // The whole list is checked before anything changes, so a refused list leaves sender, receiver
  // and preferences as they were. An empty list passes and clears the preferences.
  for (const auto& codec : preferences) {
    if (codec_parameters_fuzzy_search(codec, known).quality == MatchQuality::None) {
      return base::invalid_input("unsupported codec type by this transceiver");
    }
  }
  if (sender) sender->set_codecs(preferences);
  if (receiver) receiver->set_codecs(preferences);
  // Moved last: sender and receiver have taken their copies above.
  codecs = std::move(preferences);
  return {};
}

namespace {

using Pair = std::pair<std::uint8_t, std::uint8_t>;  // (remote primary, local primary)

std::vector<RTCRtpCodecParameters> matching_pass(std::vector<RTCRtpCodecParameters>& remote,
                                                 std::vector<RTCRtpCodecParameters>& local, std::vector<Pair>& pairs,
                                                 MatchQuality wanted) {
  std::vector<RTCRtpCodecParameters> result;
  std::vector<Pair> pass_pairs;
  // Walking from the end keeps the indexes still to visit valid when an entry is erased; inserting
  // at the front restores the remote order.
  for (std::size_t i = remote.size(); i-- > 0;) {
    // RTX entries stay in `remote`, where apply_remote_media() looks for them by the payload type
    // of their primary.
    if (equals_ignoring_case(remote[i].mime_type, "video/rtx")) continue;
    const CodecMatch match = codec_parameters_fuzzy_search(remote[i], local);
    if (match.quality != wanted) continue;
    pass_pairs.insert(pass_pairs.begin(), Pair{remote[i].payload_type, match.codec.payload_type});
    // The remote's entry goes under the local payload type: remote 120 matched to local 96 yields
    // an entry with 96 and the pair (120, 96).
    RTCRtpCodecParameters changed = remote[i];
    changed.payload_type = match.codec.payload_type;
    result.insert(result.begin(), changed);
    remote.erase(remote.begin() + static_cast<std::ptrdiff_t>(i));
    // One local codec serves one remote codec.
    const Fmtp matched = parse_fmtp(match.codec.mime_type, match.codec.sdp_fmtp_line);
    for (std::size_t k = local.size(); k-- > 0;) {
      if (matched.is_compatible(parse_fmtp(local[k].mime_type, local[k].sdp_fmtp_line))) {
        local.erase(local.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
  }
  pairs.insert(pairs.end(), pass_pairs.begin(), pass_pairs.end());
  return result;
}

}  // namespace

base::Status RtpTransceiver::apply_remote_media(const rtc::sdp::MediaDescription& section, const MediaEngine& engine) {
  ORV_ASSIGN_OR_RETURN(auto remote, codecs_from_media_description(section));
  auto local = engine.get_codecs_by_kind(kind);
  std::vector<Pair> pairs;
  // The exact pass runs first and removes what it matched from both lists, so that the partial
  // pass works only on what is left.
  auto result = matching_pass(remote, local, pairs, MatchQuality::Exact);
  auto partial = matching_pass(remote, local, pairs, MatchQuality::Partial);
  result.insert(result.end(), partial.begin(), partial.end());
  for (const auto& pair : pairs) {
    const std::uint8_t remote_primary = pair.first;
    const std::uint8_t local_primary = pair.second;
    // An entry without apt compares unequal to every payload type. For the pair (120, 96), a
    // remote entry with apt=120 lets the local one with apt=96 in.
    const bool remote_rtx = std::any_of(remote.begin(), remote.end(), [&](const auto& c) {
      return apt_payload_type(c.sdp_fmtp_line) == remote_primary;
    });
    if (!remote_rtx) continue;
    auto local_rtx = std::find_if(local.begin(), local.end(), [&](const auto& c) {
      return apt_payload_type(c.sdp_fmtp_line) == local_primary;
    });
    if (local_rtx != local.end()) result.push_back(*local_rtx);
  }
  return set_codec_preferences(std::move(result), engine);
}

namespace {

// unbind_remote_streams(): the interceptors forget every stream the receiver bound (those of its
// encodings with an SSRC and a negotiated codec), with their RTX and FEC streams.
void unbind_remote_streams(RtpReceiver& receiver, const MediaEngine& engine, rtc::interceptor::Chain& chain) {
  const RTCRtpParameters params = receiver.get_parameters(engine);
  for (const auto& e : receiver.encodings) {
    if (!e.ssrc) continue;
    const CodecMatch match = codec_parameters_fuzzy_search(e.codec, params.codecs);
    if (match.quality == MatchQuality::None) continue;
    std::optional<std::uint32_t> rtx;
    std::optional<std::uint32_t> fec;
    // The bindings hold the repair SSRCs; without one for this SSRC, only the primary stream is
    // unbound.
    for (const auto& b : receiver.ssrc_bindings) {
      if (b.ssrc == e.ssrc) {
        rtx = b.rtx_ssrc;
        fec = b.fec_ssrc;
      }
    }
    for (const auto& info : remote_stream_infos(*e.ssrc, rtx, fec, match.codec, params)) chain.unbind_remote_stream(info);
  }
}

}  // namespace

void RtpTransceiver::stop(const MediaEngine& engine, rtc::interceptor::Chain& chain) {
  if (stopped) return;
  stopped = true;
  if (sender) {
    // Unbinding comes before streams_bound is cleared, since the flag tells whether there is
    // anything to unbind.
    if (sender->streams_bound && !sender->track.encodings.empty()) {
      sender->bind_interceptor_streams(engine, chain, false);
    }
    sender->sending = false;
    sender->streams_bound = false;
  }
  if (receiver) unbind_remote_streams(*receiver, engine, chain);
  direction = RTCRtpTransceiverDirection::Inactive;
  current_direction = RTCRtpTransceiverDirection::Inactive;
}

}  // namespace peerlink
