// Live reconfiguration of a running encoder, or its rebuild when a change needs a new encoder.
#include <string>

// GCC 12 reports moves of the outcome variant as reads of uninitialised members (a known false
// positive of -Wmaybe-uninitialized on std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/h264_encoder.hpp"
#include "encoder_impl.hpp"

namespace media {

namespace {

std::string change_reason(const char* what, std::uint32_t from, std::uint32_t to) {
  return std::string(what) + " " + std::to_string(from) + " -> " + std::to_string(to) + " is a media-type change";
}

}  // namespace

ReconfigurePlan plan_live_reconfigure(const EncoderConfig& current, const EncoderReconfigure& request) {
  if (request.width && *request.width != current.width) return change_reason("width", current.width, *request.width);
  if (request.height && *request.height != current.height) {
    return change_reason("height", current.height, *request.height);
  }
  if (request.fps && *request.fps != current.fps) return change_reason("fps", current.fps, *request.fps);
  return LivePlan{request.bitrate_bps, request.gop_size};
}

CodecResult<ReconfigureOutcome> encoder_reconfigure(H264Encoder& encoder, const EncoderReconfigure& request) {
  H264Encoder::Impl& e = encoder.impl();
  const EncoderConfig& current = e.config;
  ReconfigurePlan plan = plan_live_reconfigure(current, request);
  if (auto* reason = std::get_if<std::string>(&plan)) {
    EncoderConfig next = current;
    if (request.width) next.width = *request.width;
    if (request.height) next.height = *request.height;
    if (request.fps) next.fps = *request.fps;
    if (request.bitrate_bps) next.bitrate_bps = *request.bitrate_bps;
    if (request.gop_size) next.gop_size = *request.gop_size;
    ORV_ASSIGN_OR_RETURN(H264Encoder rebuilt, create_h264_encoder(e.device, next));
    rebuilt.impl().key_frame_pending = true;
    encoder = std::move(rebuilt);  // the replaced encoder is released here, on this thread
    return ReconfigureOutcome(ReconfigureRebuilt{*reason});
  }
  const auto& live = std::get<LivePlan>(plan);
  if (!live.bitrate_bps && !live.gop_size) return ReconfigureOutcome(ReconfigureUnchanged{});
  if (live.bitrate_bps) ORV_TRY(e.session->set_bitrate(*live.bitrate_bps));
  if (live.gop_size) {
    if (auto set = e.session->set_key_frame_interval(*live.gop_size); !set.ok()) {
      // A refused interval leaves the encoder as it was: the bitrate goes back too.
      if (live.bitrate_bps) e.session->set_bitrate(e.config.bitrate_bps).ignore_error();
      return std::move(set).error();
    }
  }
  if (live.bitrate_bps) e.config.bitrate_bps = *live.bitrate_bps;
  if (live.gop_size) e.config.gop_size = *live.gop_size;
  e.key_frame_pending = true;
  return ReconfigureOutcome(ReconfigureLive{});
}

}  // namespace media
