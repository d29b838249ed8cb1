// Live reconfiguration of a running encoder, or its rebuild when a change needs new media types.
#include <chrono>

// GCC 12 reports moves of the outcome variant as reads of uninitialised vector members (a known
// false positive of -Wmaybe-uninitialized on std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/mft_encoder.hpp"
#include "codec/video_converter.hpp"
#include "encoder_impl.hpp"

namespace media {

namespace {

// Clamps into a known range; records the field name when it had to.
std::uint32_t clamp_into(std::uint32_t value, const LivePropertyCaps& caps, const char* field,
                         std::vector<std::string>& clamped) {
  // Limits count only for Ranged caps; with any other kind the value passes through as requested.
  if (caps.kind != LivePropertyCaps::Kind::Ranged) return value;
  if (value < caps.min || value > caps.max) {
    clamped.emplace_back(field);
    // With a range of 500000 to 8000000, a request for 20000000 becomes 8000000 and the field name
    // lands in the clamped list.
    return static_cast<std::uint32_t>(value < caps.min ? caps.min : caps.max);
  }
  return value;
}

// For example ("fps", 60, 30) gives "fps 60 -> 30 is a media-type change".
std::string change_reason(const char* what, std::uint32_t from, std::uint32_t to) {
  return std::string(what) + " " + std::to_string(from) + " -> " + std::to_string(to) + " is a media-type change";
}

}  // namespace

// Decides from its arguments alone and touches no encoder. A string result means rebuild and names
// only the first obstacle found, in the order width, height, fps, bitrate, GOP.
ReconfigurePlan plan_live_reconfigure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      const LivePropertyCaps& bitrate_caps, const LivePropertyCaps& gop_caps,
                                      const EncoderReconfigure& request) {
  // A size or rate equal to the current one is no change, so a request that repeats it can still
  // go live.
  if (request.width && *request.width != width) return change_reason("width", width, *request.width);
  if (request.height && *request.height != height) return change_reason("height", height, *request.height);
  if (request.fps && *request.fps != fps) return change_reason("fps", fps, *request.fps);
  LivePlan plan;
  if (request.bitrate_bps) {
    if (bitrate_caps.kind == LivePropertyCaps::Kind::Unsupported) return std::string("bitrate property not supported for live set");
    const std::uint32_t value = clamp_into(*request.bitrate_bps, bitrate_caps, "bitrate_bps", plan.clamped);
    plan.changes.push_back({CodecProperty::MeanBitRate, value});
    // The buffer size follows the bitrate after clamping: 4000000 sets both properties to 4000000.
    plan.changes.push_back({CodecProperty::BufferSize, value});
  }
  if (request.gop_size) {
    // Returning the reason here drops any bitrate changes already planned; the rebuild takes both
    // values from the request instead.
    if (gop_caps.kind == LivePropertyCaps::Kind::Unsupported) return std::string("gop property not supported for live set");
    const std::uint32_t value = clamp_into(*request.gop_size, gop_caps, "gop_size", plan.clamped);
    plan.changes.push_back({CodecProperty::GopSize, value});
  }
  return plan;
}

CodecResult<ReconfigureOutcome> encoder_reconfigure(MftEncoder& encoder, const EncoderReconfigure& request) {
  MftEncoder::Impl& e = encoder.impl();
  const EncoderConfig& current = e.config;
  ReconfigurePlan plan =
      plan_live_reconfigure(current.width, current.height, current.fps, e.bitrate_caps, e.gop_caps, request);
  if (auto* reason = std::get_if<std::string>(&plan)) {
    // Starting from a copy keeps the preference and every field the request leaves out.
    EncoderConfig next = current;
    if (request.width) next.width = *request.width;
    if (request.height) next.height = *request.height;
    if (request.fps) next.fps = *request.fps;
    if (request.bitrate_bps) next.bitrate_bps = *request.bitrate_bps;
    if (request.gop_size) next.gop_size = *request.gop_size;
    // The new encoder is built before the old one is replaced, so a failure returns with the old
    // one still in place.
    ORV_ASSIGN_OR_RETURN(MftEncoder rebuilt, create_mft_encoder_from(e.device, next, e.candidates));
    rebuilt.impl().key_frame_pending = true;
    encoder = std::move(rebuilt);  // the replaced encoder is released here, on this thread
    // The reason points into the local plan and so outlives the swap; e and current refer to the
    // replaced state and must not be used after it.
    return ReconfigureOutcome(ReconfigureRebuilt{*reason});
  }
  auto& live = std::get<LivePlan>(plan);
  if (live.changes.empty()) return ReconfigureOutcome(ReconfigureUnchanged{});
  if (e.worker) {
    // Shared ownership keeps the channel alive for the worker even when this call has timed out
    // and returned. One slot is enough for the single acknowledgement.
    auto reply = std::make_shared<base::BoundedChannel<std::uint32_t>>(1);
    if (!e.worker->commands.send(codec_internal::PropertyCommand{live.changes, reply})) {
      return CodecError::processing("encoder worker gone");
    }
    auto ack = reply->recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    reply->close();  // a late acknowledgement is dropped
    if (!ack) return CodecError::timeout("encoder worker did not ack reconfigure");
    if (*ack != 0) {
      // The signed cast prints the code as an HRESULT: 0x80004005 appears as -2147467259.
      return CodecError::processing("live property set refused (hr " + std::to_string(static_cast<std::int32_t>(*ack)) + ")");
    }
  } else {
    // Without a worker the transform is driven directly on the calling thread.
    if (!e.transform->has_codec_api()) return CodecError::format_negotiation("sync backend has no ICodecAPI");
    for (const auto& change : live.changes) {
      if (std::int32_t hr = e.transform->set_value(change.property, change.value); hr != 0) {
        return CodecError::processing(platform_message(hr));
      }
    }
  }
  // Reached only once the changes were accepted; each failure above returns with the config and
  // the key-frame flag untouched.
  if (request.bitrate_bps) e.config.bitrate_bps = *request.bitrate_bps;
  if (request.gop_size) e.config.gop_size = *request.gop_size;
  e.key_frame_pending = true;
  return ReconfigureOutcome(ReconfigureLive{std::move(live.clamped)});
}

}  // namespace media
