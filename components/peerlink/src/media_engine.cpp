/*
 * Keeps the codecs and RTP header extensions registered locally and narrows them to what a remote
 * description also names. Registration fills one codec list per kind and one shared extension
 * list; update_from_remote_description() then walks the media sections, matches their codecs
 * against the registered ones and stores the result in separate negotiated lists. One flag per
 * kind decides which list the getters read, so before negotiation they answer with the registered
 * set and afterwards with the negotiated one. Codecs, and feedback for them, have to be registered
 * before a remote description is applied, because matching looks only at what is registered at
 * that moment.
 */
#include "peerlink/media_engine.hpp"

#include <algorithm>

#include "fmtp.hpp"
#include "rtc/sdp/readers.hpp"
#include "sdp_helpers.hpp"

namespace peerlink {

namespace {

// add_codec(): drops a codec whose media type and payload type are both already listed.
void add_codec(std::vector<RTCRtpCodecParameters>& list, RTCRtpCodecParameters codec) {
  for (const auto& c : list) {
    // The first entry stays. Registering video/VP8 with payload type 96 twice keeps the first fmtp
    // line and feedback, while video/H264 with 96 is still added.
    if (c.mime_type == codec.mime_type && c.payload_type == codec.payload_type) return;
  }
  list.push_back(std::move(codec));
}

// push_unique_payload_type(): appends unless the payload type is listed (media type not compared).
void push_unique_payload_type(std::vector<RTCRtpCodecParameters>& list, const RTCRtpCodecParameters& codec) {
  for (const auto& c : list) {
    // match_remote_codec() looks a primary up by payload type alone, so each number may stand for
    // only one codec within a list.
    if (c.payload_type == codec.payload_type) return;
  }
  list.push_back(codec);
}

// Tells whether an extension limited to `allowed` may be used for a transceiver wanting `wanted`;
// without a limit it always may. One shared direction is enough: an extension allowed for Sendonly
// is accepted for Sendrecv as well, but not for Recvonly.
bool direction_matches(const std::optional<RTCRtpTransceiverDirection>& allowed, RTCRtpTransceiverDirection wanted) {
  using D = RTCRtpTransceiverDirection;
  if (!allowed) return true;
  switch (*allowed) {
    case D::Sendrecv: return wanted == D::Sendrecv || wanted == D::Sendonly || wanted == D::Recvonly;
    case D::Sendonly: return wanted == D::Sendrecv || wanted == D::Sendonly;
    case D::Recvonly: return wanted == D::Sendrecv || wanted == D::Recvonly;
    case D::Inactive: return wanted == D::Inactive;
    case D::Unspecified: return false;
  }
  return false;
}

// Kinds other than audio and video get no header extensions, whatever the flags say.
bool offered_for(const MediaEngineHeaderExtension& e, RTPCodecType kind) {
  if (kind == RTPCodecType::Audio) return e.is_audio;
  if (kind == RTPCodecType::Video) return e.is_video;
  return false;
}

// The ids a description proposes before its kind is negotiated: a registered extension keeps the id
// it was negotiated with, else it takes the lowest id from 1 to 14 neither list uses yet (an extension
// left without one is not proposed). Ids are proposed over the whole registration list, whatever
// each entry's kind.
std::map<std::uint16_t, MediaEngineHeaderExtension> proposed_extensions(
    const std::vector<MediaEngineHeaderExtension>& registered,
    const std::map<std::uint16_t, MediaEngineHeaderExtension>& negotiated) {
  std::map<std::uint16_t, MediaEngineHeaderExtension> out;
  for (const auto& r : registered) {
    // Matching is by URI, so the id the peer already used for an extension carries over to a kind
    // that is not negotiated yet.
    auto same = std::find_if(negotiated.begin(), negotiated.end(), [&](const auto& n) { return n.second.uri == r.uri; });
    std::optional<std::uint16_t> id;
    if (same != negotiated.end()) id = same->first;
    for (std::uint16_t candidate = 1; !id && candidate <= 14; ++candidate) {
      // Negotiated ids are skipped even before their own extension has had its turn. With A and B
      // registered in that order and B negotiated as 1, A gets 2 and B then keeps 1.
      if (!out.contains(candidate) && !negotiated.contains(candidate)) id = candidate;
    }
    if (id) out[*id] = r;
  }
  return out;
}

// The codec kind a media section's (lower-cased) media names; Unspecified for another.
RTPCodecType kind_of_media(const std::string& media) {
  if (media == "audio") return RTPCodecType::Audio;
  if (media == "video") return RTPCodecType::Video;
  if (media == "application") return RTPCodecType::Application;
  return RTPCodecType::Unspecified;
}

}  // namespace

base::Status MediaEngine::register_codec(RTCRtpCodecParameters codec, RTPCodecType kind) {
  switch (kind) {
    case RTPCodecType::Audio: add_codec(audio_codecs_, std::move(codec)); return {};
    case RTPCodecType::Video: add_codec(video_codecs_, std::move(codec)); return {};
    case RTPCodecType::Application: add_codec(application_codecs_, std::move(codec)); return {};
    case RTPCodecType::Unspecified: break;
  }
  return base::invalid_input("Unknown type");
}

// Adds the feedback to the codecs registered so far; a codec registered later does not receive it,
// so this call belongs after register_codec(). Feedback a codec already has is not added twice,
// and kinds other than audio and video are ignored.
void MediaEngine::register_feedback(const RTCRtcpFeedback& feedback, RTPCodecType kind) {
  std::vector<RTCRtpCodecParameters>* list = nullptr;
  if (kind == RTPCodecType::Video) list = &video_codecs_;
  if (kind == RTPCodecType::Audio) list = &audio_codecs_;
  if (list == nullptr) return;
  for (auto& codec : *list) {
    if (std::find(codec.rtcp_feedback.begin(), codec.rtcp_feedback.end(), feedback) == codec.rtcp_feedback.end()) {
      codec.rtcp_feedback.push_back(feedback);
    }
  }
}

// Registering a URI again updates its single entry: kinds add up, while the direction of the
// latest call replaces the earlier one. Registering for audio and then for video leaves one entry
// that serves both. A direction, when given, must be Sendrecv, Sendonly or Recvonly.
base::Status MediaEngine::register_header_extension(const std::string& uri, RTPCodecType kind,
                                                    std::optional<RTCRtpTransceiverDirection> direction) {
  if (direction && (*direction == RTCRtpTransceiverDirection::Unspecified ||
                    *direction == RTCRtpTransceiverDirection::Inactive)) {
    return base::invalid_input("a header extension must be registered with the same direction each time");
  }
  auto it = std::find_if(header_extensions_.begin(), header_extensions_.end(),
                         [&](const MediaEngineHeaderExtension& e) { return e.uri == uri; });
  if (it == header_extensions_.end()) {
    // The limit is checked only for a new URI, so a known one can still gain a kind when the list
    // is full.
    if (header_extensions_.size() >= kMaxHeaderExtensions) {
      return base::invalid_input(
          "no header extension ID was free to use(this means the maximum of 15 extensions have been registered)");
    }
    header_extensions_.push_back(MediaEngineHeaderExtension{uri, false, false, std::nullopt});
    // push_back() may move the storage and invalidates the end iterator in any case, so `it` has
    // to be taken anew.
    it = header_extensions_.end() - 1;
  }
  if (kind == RTPCodecType::Audio) it->is_audio = true;
  if (kind == RTPCodecType::Video) it->is_video = true;
  it->uri = uri;
  it->allowed_direction = direction;
  return {};
}

bool MediaEngine::negotiated(RTPCodecType kind) const {
  switch (kind) {
    case RTPCodecType::Audio: return negotiated_audio_;
    case RTPCodecType::Video: return negotiated_video_;
    case RTPCodecType::Application: return negotiated_application_;
    case RTPCodecType::Unspecified: break;
  }
  return false;
}

// Returns a copy. A negotiated kind answers with its negotiated list even when that is empty, with
// no fallback to the registered codecs.
std::vector<RTCRtpCodecParameters> MediaEngine::get_codecs_by_kind(RTPCodecType kind) const {
  switch (kind) {
    case RTPCodecType::Video: return negotiated_video_ ? negotiated_video_codecs_ : video_codecs_;
    case RTPCodecType::Audio: return negotiated_audio_ ? negotiated_audio_codecs_ : audio_codecs_;
    case RTPCodecType::Application:
      return negotiated_application_ ? negotiated_application_codecs_ : application_codecs_;
    case RTPCodecType::Unspecified: break;
  }
  return {};
}

RTCRtpParameters MediaEngine::get_rtp_parameters_by_kind(RTPCodecType kind, RTCRtpTransceiverDirection direction) const {
  RTCRtpParameters out;
  out.codecs = get_codecs_by_kind(kind);
  const bool negotiated_kind =
      (kind == RTPCodecType::Video && negotiated_video_) || (kind == RTPCodecType::Audio && negotiated_audio_);
  // A negotiated kind lists only extensions the remote side named too. Otherwise ids are proposed
  // around those another kind has already fixed, so audio and video do not give one id two
  // meanings.
  const auto candidates =
      negotiated_kind ? negotiated_header_extensions_ : proposed_extensions(header_extensions_, negotiated_header_extensions_);
  // The map is ordered by id, so the extensions come out in ascending id order.
  for (const auto& [id, e] : candidates) {
    if (direction_matches(e.allowed_direction, direction) && offered_for(e, kind)) {
      out.header_extensions.push_back(RTCRtpHeaderExtensionParameters{e.uri, id});
    }
  }
  return out;
}

bool MediaEngine::is_rtx_enabled(RTPCodecType kind, RTCRtpTransceiverDirection direction) const {
  for (const auto& codec : get_rtp_parameters_by_kind(kind, direction).codecs) {
    if (equals_ignoring_case(codec.mime_type, "video/rtx")) return true;
  }
  return false;
}

bool MediaEngine::is_fec_enabled(RTPCodecType kind, RTCRtpTransceiverDirection direction) const {
  for (const auto& codec : get_rtp_parameters_by_kind(kind, direction).codecs) {
    // A substring test, so that a name with a version suffix such as video/flexfec-03 counts too.
    if (codec.mime_type.find("video/flexfec") != std::string::npos) return true;
  }
  return false;
}

// The result refers to the engine's own list and ignores negotiation. A kind other than video and
// application, Unspecified included, reads the audio list.
const std::vector<RTCRtpCodecParameters>& MediaEngine::registered(RTPCodecType kind) const {
  if (kind == RTPCodecType::Video) return video_codecs_;
  if (kind == RTPCodecType::Application) return application_codecs_;
  return audio_codecs_;
}

// Finds the registered codec for a remote one. A codec with an apt parameter, such as RTX, depends
// on a primary codec, so it is judged through that primary; `exact` and `partial` hold the remote
// codecs of the same section matched so far.
base::Result<CodecMatch> MediaEngine::match_remote_codec(const RTCRtpCodecParameters& remote, RTPCodecType kind,
                                                         const std::vector<RTCRtpCodecParameters>& exact,
                                                         const std::vector<RTCRtpCodecParameters>& partial) const {
  const auto& haystack = registered(kind);
  const Fmtp fmtp = parse_fmtp(remote.mime_type, remote.sdp_fmtp_line);
  const auto apt = fmtp.parameter("apt");
  if (!apt) return codec_parameters_fuzzy_search(remote, haystack);

  auto parsed = parse_unsigned_decimal(*apt, 255);
  // A malformed or too large apt is an error rather than a mismatch, and it ends the processing of
  // the whole description.
  if (!parsed.value) return base::invalid_input("parse int: " + parsed.error);
  const auto apt_value = static_cast<std::uint8_t>(*parsed.value);

  const RTCRtpCodecParameters* primary = nullptr;
  MatchQuality expected = MatchQuality::None;
  for (const auto& c : exact) {
    if (c.payload_type == apt_value) {
      primary = &c;
      expected = MatchQuality::Exact;
      break;
    }
  }
  if (primary == nullptr) {
    for (const auto& c : partial) {
      if (c.payload_type == apt_value) {
        primary = &c;
        expected = MatchQuality::Partial;
        break;
      }
    }
  }
  // The primary did not match, or has not been reached yet, so the dependent codec counts as
  // unmatched too.
  if (primary == nullptr) return CodecMatch{};

  RTCRtpCodecParameters copy = remote;
  // The remote apt names a remote payload type, while the registered fmtp line names a local one.
  // If the remote primary is 100 and the local one 96, "apt=100" becomes "apt=96" in the copy, and
  // the fmtp lines can then be compared. `remote` itself keeps its own number.
  const CodecMatch local_primary = codec_parameters_fuzzy_search(*primary, haystack);
  if (local_primary.quality == expected) {
    const std::string from = "apt=" + std::to_string(apt_value);
    if (auto at = copy.sdp_fmtp_line.find(from); at != std::string::npos) {
      copy.sdp_fmtp_line.replace(at, from.size(), "apt=" + std::to_string(local_primary.codec.payload_type));
    }
  }
  CodecMatch result = codec_parameters_fuzzy_search(copy, haystack);
  // A dependent codec never ranks above its primary; otherwise it could land in the exact list
  // without the codec it refers to.
  if (expected == MatchQuality::Partial && result.quality == MatchQuality::Exact) result.quality = MatchQuality::Partial;
  return result;
}

void MediaEngine::push_codecs(const std::vector<RTCRtpCodecParameters>& codecs, RTPCodecType kind) {
  std::vector<RTCRtpCodecParameters>* list = nullptr;
  if (kind == RTPCodecType::Video) list = &negotiated_video_codecs_;
  if (kind == RTPCodecType::Audio) list = &negotiated_audio_codecs_;
  if (kind == RTPCodecType::Application) list = &negotiated_application_codecs_;
  if (list == nullptr) return;
  for (const auto& codec : codecs) add_codec(*list, codec);
}

base::Status MediaEngine::update_header_extensions(const rtc::sdp::MediaDescription& section) {
  const std::string media = to_lower_ascii(section.media_name.media);
  const bool audio = media == "audio";
  const bool video = media == "video";
  if (!audio && !video) return {};
  ORV_ASSIGN_OR_RETURN(auto remote, rtc::sdp::rtp_extensions_from_media_description(section));
  for (const auto& [uri, id] : remote) {
    for (const auto& registered : header_extensions_) {
      // An extension not registered locally is skipped, so its id never enters the negotiated map.
      if (registered.uri != uri) continue;
      auto existing = negotiated_header_extensions_.find(id);
      if (existing != negotiated_header_extensions_.end()) {
        if (audio && registered.is_audio) {
          existing->second.is_audio = true;
        } else if (video && registered.is_video) {
          existing->second.is_video = true;
        }
      } else {
        // Only the kind of this section is switched on, and only if registered for it. If audio
        // brings an extension as id 3, the entry starts as audio only; a later video section using
        // id 3 adds the video flag. The direction comes from the local registration.
        negotiated_header_extensions_[id] = MediaEngineHeaderExtension{
            uri, registered.is_audio && audio, registered.is_video && video, registered.allowed_direction};
      }
    }
  }
  return {};
}

// The first section of each kind fixes its codecs; every section of a kind adds header-extension ids
// (a first section none of whose codecs matched adds none).
base::Status MediaEngine::update_from_remote_description(const rtc::sdp::SessionDescription& description) {
  for (const auto& section : description.media) {
    if (rtc::sdp::is_data_channel_section(section)) continue;
    const RTPCodecType kind = kind_of_media(to_lower_ascii(section.media_name.media));
    bool* flag = negotiated_flag(kind);
    // A kind that is already negotiated keeps its codecs, and only its header extensions are read.
    if (flag == nullptr || *flag) {
      ORV_TRY(update_header_extensions(section));
      continue;
    }
    *flag = true;
    // The flag is already set here, so a section in which nothing matches still leaves its kind
    // negotiated, with an empty codec list.
    ORV_ASSIGN_OR_RETURN(const bool taken, take_remote_codecs(section, kind));
    if (taken) ORV_TRY(update_header_extensions(section));
  }
  return {};
}

// Hands out a pointer so that the caller can both test and set the flag; null means the kind
// cannot be negotiated.
bool* MediaEngine::negotiated_flag(RTPCodecType kind) {
  switch (kind) {
    case RTPCodecType::Audio: return &negotiated_audio_;
    case RTPCodecType::Video: return &negotiated_video_;
    case RTPCodecType::Application: return &negotiated_application_;
    case RTPCodecType::Unspecified: break;
  }
  return nullptr;
}

base::Result<bool> MediaEngine::take_remote_codecs(const rtc::sdp::MediaDescription& section, RTPCodecType kind) {
  ORV_ASSIGN_OR_RETURN(auto remote_codecs, codecs_from_media_description(section));
  std::vector<RTCRtpCodecParameters> exact;
  std::vector<RTCRtpCodecParameters> partial;
  for (auto& remote : remote_codecs) {
    ORV_ASSIGN_OR_RETURN(CodecMatch match, match_remote_codec(remote, kind, exact, partial));
    // The stored entry is the remote codec, so the negotiated list carries the remote payload
    // types and fmtp lines, with feedback reduced to what both sides support.
    remote.rtcp_feedback = feedback_intersection(match.codec.rtcp_feedback, remote.rtcp_feedback);
    if (match.quality == MatchQuality::Exact) push_unique_payload_type(exact, remote);
    if (match.quality == MatchQuality::Partial) push_unique_payload_type(partial, remote);
  }
  // Partial matches count only when there is no exact one: with one exact and two partial matches,
  // just the exact codec is kept.
  if (!exact.empty()) {
    push_codecs(exact, kind);
  } else if (!partial.empty()) {
    push_codecs(partial, kind);
  } else {
    return false;
  }
  return true;
}

}  // namespace peerlink
