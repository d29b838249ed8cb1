// Thread "encode" of the host pipeline.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "frame_outlet.hpp"
#include "host_pipeline.hpp"

namespace engine {

namespace {

const char* const kHost = "[host] ";

bool same_stream(const media::EncoderConfig& a, const media::EncoderConfig& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.bitrate_bps == b.bitrate_bps;
}

// take_encoder(): the pooled encoder when it streams what this pipeline asks for (or can be made to),
// else (and always when a new one is asked for) a new one. Runs with "encoder pool" held, so two
// takers never create two encoders at once.
base::Result<std::unique_ptr<VideoEncoder>> take_encoder(EnginePlatform& platform, const media::FrameDevice& device,
                                                         PipelinePools& pools, const media::EncoderConfig& config,
                                                         bool new_encoder) {
  auto pool = pools.encoder.lock();
  if (*pool && !new_encoder) {
    std::unique_ptr<VideoEncoder> pooled = std::move(*pool);
    pooled->bind_thread();
    if (same_stream(pooled->config(), config)) return pooled;
    media::EncoderReconfigure full;
    full.width = config.width;
    full.height = config.height;
    full.fps = config.fps;
    full.bitrate_bps = config.bitrate_bps;
    full.gop_size = config.gop_size;
    if (pooled->reconfigure(full).ok() && same_stream(pooled->config(), config)) return pooled;
    // An encoder that cannot take the new settings is released here, on its owner thread.
  }
  return platform.create_encoder(device, config);
}

void apply_request(VideoEncoder& encoder, HostControl& control, HostStats& stats) {
  std::optional<media::EncoderReconfigure> request = std::exchange(*control.want_params.lock(), std::nullopt);
  if (!request) return;
  auto outcome = encoder.reconfigure(*request);
  if (!outcome.ok()) {
    stats.reconfigure_failures.fetch_add(1);
    base::diag(kHost, "congestion: reconfigure failed: " + outcome.error().to_string());
    return;
  }
  if (std::holds_alternative<media::ReconfigureLive>(outcome.value())) {
    stats.live_reconfigures.fetch_add(1);
    if (request->bitrate_bps) {
      base::diag(kHost, "congestion: bitrate -> " + std::to_string(*request->bitrate_bps) + " bps (live)");
    }
  } else if (const auto* rebuilt = std::get_if<media::ReconfigureRebuilt>(&outcome.value())) {
    stats.encoder_rebuilds.fetch_add(1);
    base::diag(kHost, "congestion: reconfigure rebuilt (" + rebuilt->reason + ")");
  }
}

// fit_to_pictures(): an encoder whose size is not the one that pictures of `source` fit to within the
// stream's box (another monitor, a resized screen) is rebuilt at that size; the rebuilt encoder starts
// with a key frame. A refused rebuild leaves the encoder as it was (the pictures are then scaled to its
// size).
void fit_to_pictures(VideoEncoder& encoder, PictureSize source, PictureSize box, HostStats& stats,
                     base::Guarded<std::optional<std::string>>& describe) {
  const PictureSize fitted = fit_picture(source, box);
  const media::EncoderConfig current = encoder.config();
  if (fitted == PictureSize{current.width, current.height}) return;
  media::EncoderReconfigure request;
  request.width = fitted.width;
  request.height = fitted.height;
  auto outcome = encoder.reconfigure(request);
  const std::string pictures = std::to_string(source.width) + "x" + std::to_string(source.height);
  if (!outcome.ok()) {
    stats.reconfigure_failures.fetch_add(1);
    base::diag(kHost, "pictures of " + pictures + ": encoder resize failed: " + outcome.error().to_string());
    return;
  }
  // The description first: the engine reads it once it sees the count move.
  const std::string description = encoder.describe();
  *describe.lock() = description;
  stats.encoder_rebuilds.fetch_add(1);
  base::diag(kHost, "pictures of " + pictures + ": encoder: " + description);
}

// warm_up() runs a new encoder through its first encodes, which take many times longer than the
// later ones (openh264 sets itself up on them: 100 to 600 ms for the first and up to half of that for
// the second on a loaded machine, whatever the picture, and the conversion from a new input size
// allocates its buffers), on blank frames of the captured size whose output is thrown away. It waits
// for the capturer to open first; false when the pipeline ended meanwhile.
bool warm_up(VideoEncoder& encoder, const media::FrameDevice& device, const media::EncoderConfig& config,
             HostControl& control, node::BoundedQueue<RawFrame>& in) {
  while (!control.capturer_open.load()) {
    if (control.died.load() || !in.is_open()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint64_t size = control.capture_size.load();
  const auto width = static_cast<std::uint32_t>(size >> 32), height = static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
  auto blank = width > 0 && height > 0 ? media::FrameSurface::create(device, width, height, media::PixelFormat::Bgra8)
                                       : media::FrameSurface::create(device, config.width, config.height,
                                                                     media::PixelFormat::Bgra8);
  if (!blank.ok()) return true;  // a cold encoder is slower at first, not wrong
  for (std::uint64_t i = 0; i < kWarmUpEncodes; ++i) {
    encoder.encode(media::EncoderFrame{media::FrameTag{i, 0}, *blank}, false).ignore_error();
  }
  return true;
}

}  // namespace

void host_encode_loop(const HostPipelineInputs& inputs, const HostLinks& links, const media::EncoderConfig& config) {
  const auto& [platform, device, pools] = std::tie(inputs.platform, inputs.device, inputs.pools);
  const auto& [clock, outlet, new_encoder] = std::tie(inputs.clock, inputs.outlet, inputs.standby);
  const auto& [control, stats, in, out] =
      std::tie(links.control, links.stats, links.capture_to_encode, links.encode_to_send);
  const auto& describe = links.encoder_description;
  auto taken = take_encoder(*platform, device, *pools, config, new_encoder);
  if (!taken.ok()) {
    base::diag(kHost, "encoder init failed: " + taken.error().message);
    control->set_fatal("encoder init failed: " + taken.error().message);
    out->close();
    return;
  }
  std::unique_ptr<VideoEncoder> encoder = std::move(taken).value();
  const std::string description = encoder->describe();
  *describe->lock() = description;
  base::diag(kHost, "encoder: " + description);
  // A standby's first frame must be new when it is shown: its encoder is warmed first, and that
  // frame, the first one sent, is a key frame whatever the warm-up left behind.
  const bool key_first = new_encoder;
  if (new_encoder && !warm_up(*encoder, device, config, *control, *in)) {
    put_back(pools->encoder, std::move(encoder));
    out->close();
    return;
  }
  control->encoder_ready.store(true);

  // Frames are numbered as the encoder delivers them, so a frame that a newer one replaced before it
  // was encoded leaves no gap for the controller to recover from.
  std::uint64_t next_frame_id = 0;
  const auto frame_interval_us = static_cast<std::uint64_t>(1'000'000 / std::max<std::uint32_t>(config.fps, 1));
  bool behind_key_frame = false;  // the last frame encoded was a key frame
  std::optional<std::uint64_t> last_handed;  // the capture thread's count of the frame encoded last
  std::optional<RawFrame> last_image;        // and that frame's image
  const PictureSize box{inputs.params.width, inputs.params.height};
  PictureSize source;  // the size of the pictures encoded last
  for (;;) {
    apply_request(*encoder, *control, *stats);
    std::optional<RawFrame> frame = in->pop_timeout(std::chrono::milliseconds(100));
    if (!frame) {
      if (!in->is_open()) break;
      // A still screen sends nothing, and a key frame asked for meanwhile (the controller's picture is
      // behind after a loss, or unknown after its link was interrupted) would wait for the screen's
      // next change: the image encoded last goes again as the key frame, as the screen now.
      if (!last_image || !control->keyframe_flag.load()) continue;
      frame = RawFrame{last_image->seq, clock->now_ns(), last_image->texture, last_image->handed};
      stats->keyframe_resends.fetch_add(1);
    }
    // While the link is behind, this frame would only wait behind what it has not sent yet. Skipped
    // before the encoder, it leaves the stream whole (the next frame is coded against the last one
    // sent), so the picture stays fresh at a lower frame rate and nothing needs a key frame; a key
    // frame asked for meanwhile comes with the first frame encoded again. The wait is the link's own
    // figure now where the frame outlet has one (the engine's note can be a turn old, from before the
    // key frame just sent), else what the engine last saw; behind a key frame the bound is a frame
    // interval (kSkipAboveSendWait).
    const std::optional<std::uint64_t> fresh = outlet ? outlet->send_wait_us(*out) : std::nullopt;
    const std::uint64_t wait_us = fresh.value_or(control->send_wait_us.load());
    const std::uint64_t bound_us =
        behind_key_frame ? frame_interval_us : static_cast<std::uint64_t>(kSkipAboveSendWait.count());
    if (wait_us > bound_us) {
      stats->link_skips.fetch_add(1);
      continue;
    }
    if (const PictureSize size{frame->texture.width(), frame->texture.height()}; size != source) {
      source = size;
      fit_to_pictures(*encoder, source, box, *stats, *describe);
    }
    const std::uint64_t submit_ns = clock->now_ns();
    const bool force = control->keyframe_flag.exchange(false);
    if (force) stats->forced_keyframes.fetch_add(1);
    const bool key = force || (key_first && next_frame_id == 0);
    media::EncoderFrame input{media::FrameTag{frame->seq, frame->capture_ns}, frame->texture};
    // What changed counts only against the frame encoded just before; a frame replaced in the queue
    // or skipped for the link leaves a gap.
    if (last_handed && frame->handed == *last_handed + 1) input.changed = std::move(frame->changed);
    last_handed = frame->handed;
    last_image = RawFrame{frame->seq, frame->capture_ns, frame->texture, frame->handed};
    auto encoded = encoder->encode(input, key);
    if (encoded.ok()) {
      stats->frames_encoded.fetch_add(1);
      if (encoded->key_frame) stats->keyframes.fetch_add(1);
      const std::uint64_t done_ns = clock->now_ns();
      behind_key_frame = encoded->key_frame;
      EncodedVideo video{std::move(encoded->bytes), next_frame_id++, frame->capture_ns, encoded->key_frame,
                         frame->capture_ns, submit_ns, done_ns};
      if (outlet) {
        outlet->deliver(*out, std::move(video));
      } else {
        (void)out->push(std::move(video));
      }
      continue;
    }
    const media::CodecError& error = encoded.error();
    if (error.kind == media::CodecErrorKind::Timeout) {
      stats->encoder_no_output.fetch_add(1);
    } else if (error.kind == media::CodecErrorKind::DeviceLost) {
      base::diag(kHost, "encode DEVICE LOST: " + error.text);
      stats->device_lost.fetch_add(1);
      control->set_fatal("encoder device lost: " + error.text);
      break;
    } else {
      stats->encode_errors.fetch_add(1);
      base::diag(kHost, "encode error: " + error.to_string());
    }
  }
  put_back(pools->encoder, std::move(encoder));
  out->close();
}

}  // namespace engine
