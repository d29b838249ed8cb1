// Threads "decode" and "present" of the controller pipeline, its spawner and its stop.
#include "controller_pipeline.hpp"

#include <algorithm>
#include <chrono>

#include "base/favour.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "codec/annexb.hpp"
#include "codec/color_convert.hpp"
#include "screenshot/screenshot_encoder.hpp"
#include "picture_age.hpp"

namespace engine {

namespace {

const char* const kController = "[controller] ";
constexpr std::uint64_t kNoFrameId = 0xFFFFFFFFFFFFFFFFull;
// The longest a key frame waits for a decoder being readied (a 2560x1440 one takes about half a second
// on a busy machine).
constexpr std::chrono::milliseconds kReadyingWait{1000};
// How long a screenshot request waits for a new picture before the newest one decoded serves it: the
// host sends nothing while its screen stays still, and at the lowest frame rate a moving screen sends
// a picture every 67 ms.
constexpr std::chrono::milliseconds kStillScreenWait{200};
// How often "decode" looks at a request waiting for a picture.
constexpr std::chrono::milliseconds kRequestPoll{20};

std::optional<Screenshot> take_screenshot(const media::FrameDevice& device, const media::DecodedFrame& picture) {
  auto shot = node::encode_screenshot_jpeg(node::ScreenshotOptions{1600, 80}, [&]() -> base::Result<node::CpuPicture> {
    auto frame = media::frame_surface_read_back(device, picture.surface);
    if (!frame.ok()) return base::io_error(frame.error().debug());
    return screenshot_picture(std::move(frame).value());
  });
  if (!shot.ok()) {
    base::diag(kController, shot.error().display());
    return std::nullopt;
  }
  node::Screenshot made = std::move(shot).value();
  return Screenshot{std::move(made.jpeg), made.width_px, made.height_px, made.frame_width_px, made.frame_height_px};
}

// StillScreenShots: a screenshot request that no new picture serves, because the host's screen is
// still and so sends nothing, is served from the newest picture decoded once it has waited
// kStillScreenWait; unless that picture is behind the host's screen (PictureLiveness), whose new
// picture is then what the request waits for. Thread "decode".
class StillScreenShots {
 public:
  StillScreenShots(ControllerPipelineInputs& in, const ControllerLinks& p) : in_(in), p_(p) {}

  // picture(): the newest picture decoded, which also served any request waiting.
  void picture(const media::DecodedFrame& picture) {
    newest_ = picture;  // shares the surface; the decoder writes only surfaces nobody else holds
    seen_.reset();
  }
  // poll_wait(): how long "decode" may wait for its next unit.
  std::chrono::milliseconds poll_wait() const {
    return in_.records->screenshots.requested() ? kRequestPoll : std::chrono::milliseconds(100);
  }
  // idle(): no unit came; a request that waited long enough is served from the newest picture.
  void idle() {
    ScreenshotSlot& shots = in_.records->screenshots;
    if (!shots.requested()) {
      seen_.reset();
      return;
    }
    const std::uint64_t now = in_.clock->now_ns();
    if (!seen_) seen_ = now;
    if (!newest_ || now - *seen_ < std::uint64_t(std::chrono::nanoseconds(kStillScreenWait).count())) return;
    if (p_.liveness->lock()->behind_since_ns()) return;
    if (shots.take_request()) shots.deliver(take_screenshot(in_.device, *newest_));
    seen_.reset();
  }

 private:
  ControllerPipelineInputs& in_;
  const ControllerLinks& p_;
  std::optional<media::DecodedFrame> newest_;
  std::optional<std::uint64_t> seen_;  // when a request was first found waiting (engine clock)
};

// note_decoder_lost(): the decoder lost its place at `item`: it is flushed before the next unit, the
// engine hears of it, and the picture shown is behind the host's screen from the pictures at `item` on.
void note_decoder_lost(const ControllerLinks& p, const ReceivedVideo& item) {
  p.flush_decoder->store(true);
  p.decoder_lost_at->store(item.place);
  p.liveness->lock()->on_behind(item.place - 1, item.recv_ns);
}

void decode_loop(ControllerPipelineInputs& in, const ControllerLinks& p) {
  std::unique_ptr<VideoDecoder> decoder;
  {
    auto pool = in.pools->decoder.lock();
    if (*pool) {
      decoder = std::move(*pool);
      decoder->bind_thread();
      decoder->flush().ignore_error();  // the next picture shown is a key frame in any case
    } else {
      auto created = in.platform->create_decoder(in.device);
      if (!created.ok()) {
        // Nothing can be decoded: say so once and keep taking frames until the pipeline stops, so the
        // viewer window stays up and the user can still close it.
        base::diag(kController, "decoder init failed: " + created.error().message);
        while (p.recv_to_decode->pop_timeout(std::chrono::milliseconds(100)) || p.recv_to_decode->is_open()) {
        }
        p.decode_to_present->close();
        return;
      }
      decoder = std::move(created).value();
    }
  }
  base::diag(kController, "decoder: " + decoder->describe());
  std::unique_ptr<VideoDecoder> replaced;  // by a readied one, released once its successor's picture is out
  std::vector<std::uint8_t> stream_sps;    // of the last key frame decoded
  std::uint64_t last_frame_id = 0;
  bool have_last = false;
  ControllerStats& stats = *p.stats;
  StillScreenShots still(in, p);
  for (;;) {
    std::optional<ReceivedVideo> item = p.recv_to_decode->pop_timeout(still.poll_wait());
    if (!item) {
      if (!p.recv_to_decode->is_open()) break;
      still.idle();
      continue;
    }
    if (item->frame_id) {
      if (have_last && *item->frame_id != last_frame_id + 1) {
        stats.frame_id_gaps.fetch_add(1);
        // A gap that ends at a key frame loses nothing: decoding starts again from it.
        if (!item->keyframe) note_decoder_lost(p, *item);
      }
      last_frame_id = *item->frame_id;
      have_last = true;
    } else {
      stats.frames_without_id.fetch_add(1);
    }
    if (item->lost_packets != 0) stats.frames_after_loss.fetch_add(1);
    if (p.flush_decoder->exchange(false)) decoder->flush().ignore_error();
    std::span<const std::uint8_t> sps;
    if (item->keyframe) {
      // A key frame of the stream being decoded (its sequence parameters) never waits for a readying.
      sps = media::annexb_sequence_parameters(item->data);
      const bool same_stream = !sps.empty() && std::equal(sps.begin(), sps.end(), stream_sps.begin(), stream_sps.end());
      if (auto next = p.prepared->take_for(item->data, same_stream ? std::chrono::milliseconds(0) : kReadyingWait)) {
        next->bind_thread();
        replaced = std::exchange(decoder, std::move(next));
        stats.prepared_decoders_used.fetch_add(1);
        base::diag(kController, "decoder readied for this stream takes over at its key frame");
      }
    }
    auto decoded = decoder->decode(item->data, item->frame_id.value_or(kNoFrameId), pts_us(item->rtp_timestamp));
    if (decoded.ok()) {
      stats.frames_decoded.fetch_add(1);
      if (!sps.empty()) stream_sps.assign(sps.begin(), sps.end());
      const auto& picture = decoded.value();
      p.prepared->state.lock()->decoding = {picture.visible_width, picture.visible_height};
      if (in.records->screenshots.take_request()) {
        in.records->screenshots.deliver(take_screenshot(in.device, decoded.value()));
      }
      still.picture(decoded.value());
      const std::uint64_t done_ns = in.clock->now_ns();
      (void)p.decode_to_present->push(DecodedVideo{item->frame_id, item->place, item->rtp_timestamp, item->recv_ns,
                                                   done_ns, std::move(decoded).value()});
      replaced.reset();
      continue;
    }
    const media::CodecError& error = decoded.error();
    if (error.kind == media::CodecErrorKind::DroppedAfterReset) {
      stats.frames_skipped.fetch_add(1);
    } else if (error.kind == media::CodecErrorKind::DeviceLost) {
      base::diag(kController, "decode DEVICE LOST: " + error.text);
      stats.decode_device_lost.fetch_add(1);
    } else {
      // The picture and those that refer to it are lost: start again from a key frame.
      stats.decode_errors.fetch_add(1);
      base::diag(kController, "decode error: " + error.to_string());
      note_decoder_lost(p, *item);
    }
  }
  put_back(in.pools->decoder, std::move(decoder));
  p.decode_to_present->close();
}

// prepare_loop(): thread "decode-prep": for each request, the newest first, a new decoder readied and
// offered in place of the one offered before, until the pipeline stops.
void prepare_loop(std::stop_token stop, PreparedDecoder& slot, ControllerStats& stats) {
  for (;;) {
    media::EncoderConfig config;
    {
      auto s = slot.state.lock();
      if (!slot.wake.wait(s.native(), stop, [&] { return s->wanted.has_value(); })) break;
      config = *std::exchange(s->wanted, std::nullopt);
      if (s->decoding == std::pair{config.width, config.height}) continue;
      s->readying = true;
    }
    const auto done = [&slot](std::unique_ptr<VideoDecoder> decoder) {
      std::unique_ptr<VideoDecoder> replaced;  // made on this thread, and released here
      {
        auto s = slot.state.lock();
        s->readying = false;
        if (decoder) replaced = std::exchange(s->offered, std::move(decoder));
      }
      slot.ready.notify_all();
    };
    auto created = slot.platform->create_decoder(slot.device);
    if (!created.ok()) {
      base::diag(kController, "decoder for the next stream: " + created.error().message);
      done(nullptr);
      continue;
    }
    std::unique_ptr<VideoDecoder> decoder = std::move(created).value();
    if (auto readied = decoder->prepare(config); !readied.ok()) {
      base::diag(kController, "decoder for the next stream: " + readied.error().to_string());
      done(nullptr);
      continue;
    }
    stats.decoders_prepared.fetch_add(1);
    done(std::move(decoder));
    base::diag(kController, "decoder readied for the next stream (" + std::to_string(config.width) + "x" +
                                std::to_string(config.height) + ")");
  }
  std::unique_ptr<VideoDecoder> unused = std::move(slot.state.lock()->offered);
}

void present_loop(ControllerPipelineInputs& in, const ControllerLinks& p, std::unique_ptr<node::RecordSink> sink) {
  ControllerStats& stats = *p.stats;
  auto viewer = Viewer::create(*in.platform, in.device, in.title, in.width, in.height, *p.viewer);
  if (!viewer.ok()) {
    base::diag(kController, "viewer window creation failed");
    stats.viewer_closed.store(true);
    return;
  }
  p.viewer_hwnd->store(viewer->window_id());
  PictureAge age;
  for (;;) {
    std::optional<DecodedVideo> item = p.decode_to_present->pop_timeout(std::chrono::milliseconds(20));
    if (!item && !p.decode_to_present->is_open()) break;
    if (in.records->shared.link_interrupted()) {
      viewer->show_notice(ViewerNotice::LinkInterrupted);
    } else {
      const bool stalled = p.liveness->lock()->stalled_ms(in.clock->now_ns()).has_value();
      viewer->show_notice(stalled ? ViewerNotice::PictureInterrupted : ViewerNotice::None);
    }
    while (auto cursor = p.cursor_slot->take()) {
      if (cursor->get_if<protocol::CursorMessage::Position>()) stats.cursor_positions.fetch_add(1);
    }
    if (!viewer->step(item ? &item->picture : nullptr, *p.viewer)) {
      stats.viewer_closed.store(true);
      break;
    }
    if (!item) continue;
    p.liveness->lock()->on_shown(item->place);
    const std::uint64_t present_ns = in.clock->now_ns();
    // The age first: whoever sees the count move finds the age of that picture.
    stats.picture_age_ms.store(age.on_presented(item->rtp_timestamp, item->recv_ns, present_ns));
    stats.frames_presented.fetch_add(1);
    node::FrameTiming t;
    t.session_id = in.session->get();
    t.origin = node::MetricsOrigin::Controller;
    t.frame_id = item->frame_id.value_or(kNoFrameId);
    t.recv_ns = item->recv_ns;
    t.decode_done_ns = item->decode_done_ns;
    t.present_ns = present_ns;
    sink->record(std::move(t));
  }
}

}  // namespace

std::unique_ptr<VideoDecoder> PreparedDecoder::take_for(std::span<const std::uint8_t> key_frame,
                                                        std::chrono::milliseconds limit) {
  auto s = state.lock();
  ready.wait_for(s.native(), limit, [&] { return !s->readying; });
  if (!s->offered || !s->offered->prepared_for(key_frame)) return nullptr;
  return std::move(s->offered);
}

node::CpuPicture screenshot_picture(media::CpuFrame frame) {
  node::CpuPicture out;
  out.width = frame.width;
  out.height = frame.height;
  if (frame.format != media::PixelFormat::Nv12) {
    out.format = node::ScreenshotPixelFormat::Bgra8;
    out.data = std::move(frame.data);
    return out;
  }
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  // The read-back packs chroma rows in `w` bytes; an odd width leaves the last pair without its V,
  // which the conversion would read from the next row: give each row room for it, V borrowed from the
  // pair to its left (neutral when there is none).
  const std::uint32_t uv_pitch = w + (w & 1u);
  const std::uint32_t uv_rows = (h + 1) / 2;
  const std::size_t luma = std::size_t{w} * h;
  if (w == 0 || h == 0 || frame.data.size() < luma + std::size_t{w} * uv_rows) {
    out.format = node::ScreenshotPixelFormat::Nv12;  // refused by the encoder's own checks
    out.data = std::move(frame.data);
    return out;
  }
  base::Bytes uv(std::size_t{uv_pitch} * uv_rows, 128);
  for (std::uint32_t row = 0; row < uv_rows; ++row) {
    const std::uint8_t* from = frame.data.data() + luma + std::size_t{w} * row;
    std::uint8_t* to = uv.data() + std::size_t{uv_pitch} * row;
    std::copy(from, from + w, to);
    if ((w & 1u) && w >= 3) to[w] = to[w - 2];
  }
  out.format = node::ScreenshotPixelFormat::Bgra8;
  out.data.resize(luma * 4);
  media::nv12_to_bgra_bt709(frame.data.data(), w, uv.data(), uv_pitch, w, h, out.data.data(), w * 4);
  return out;
}

void take_received(const ControllerLinks& p, node::ReceivedVideoFrame frame, std::uint64_t recv_ns,
                   const std::function<base::Instant()>& clock) {
  auto intake = p.intake->lock();
  // The flush is raised before the frame is queued, so that the decoder drops what it holds first.
  if (intake->recovery.on_frame(clock(), frame)) {
    p.flush_decoder->store(true);
    // What was lost is newer than every unit queued so far.
    p.liveness->lock()->on_behind(intake->pushed, behind_since_loss_ns(recv_ns, intake->last_pushed_ns));
  }
  if (frame.data.empty()) return;  // a loss notice: nothing to decode
  p.stats->frames_received.fetch_add(1);
  const std::uint64_t place = ++intake->pushed;
  intake->last_pushed_ns = recv_ns;
  if (frame.keyframe) intake->last_keyframe_place = place;
  (void)p.recv_to_decode->push(ReceivedVideo{frame.frame_id, std::move(frame.data), frame.rtp_timestamp,
                                             frame.lost_packets, recv_ns, frame.keyframe, place});
}

std::unique_ptr<ControllerPipeline> spawn_decode_thread(ControllerPipelineInputs inputs) {
  auto p = std::make_unique<ControllerPipeline>();
  p->intake = std::make_shared<base::Guarded<FrameIntake>>("frame intake");
  // Deep enough for the frames that queue behind a key frame while it is sent and decoded (a
  // 1080p key frame takes a few hundred milliseconds on a paced link): with only a few places, the
  // burst after every key frame overflowed, the gap it left asked for the next key frame, and the
  // video never recovered.
  p->recv_to_decode = std::make_shared<node::BoundedQueue<ReceivedVideo>>(
      node::QueueName::RecvToDecode, kRecvToDecodeCapacity, node::FullPolicy::ReplaceOldest, inputs.clock, inputs.make_sink(),
      inputs.session);
  p->decode_to_present = std::make_shared<node::BoundedQueue<DecodedVideo>>(
      node::QueueName::DecodeToPresent, 1, node::FullPolicy::ReplaceOldest, inputs.clock, inputs.make_sink(),
      inputs.session);
  p->flush_decoder = std::make_shared<std::atomic<bool>>(false);
  p->decoder_lost_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  p->liveness = std::make_shared<base::Guarded<PictureLiveness>>("picture liveness");
  p->stats = std::make_shared<ControllerStats>();
  p->viewer = std::make_shared<ViewerShared>(inputs.one_to_one);
  p->viewer_hwnd = std::make_shared<std::atomic<std::uint64_t>>(0);
  p->cursor_slot = std::make_shared<node::LatestSlot<protocol::CursorMessage>>();
  p->prepared = std::make_shared<PreparedDecoder>(inputs.platform, inputs.device);

  // Each thread holds its own copy of the shared parts (the threads themselves are not copied).
  const ControllerLinks& links = *p;
  p->decode = base::spawn_named("decode", [inputs, links]() mutable {
    base::favour_current_thread();
    decode_loop(inputs, links);
  });
  p->present = base::spawn_named("present", [inputs, links, sink = inputs.make_sink()]() mutable {
    base::favour_current_thread();  // and the helpers that draw in bands, which it starts
    present_loop(inputs, links, std::move(sink));
  });
  return p;
}

void ControllerPipeline::prepare_decoder(const media::EncoderConfig& config) {
  prepared->state.lock()->wanted = config;
  prepared->wake.notify_one();
  if (!prepare.joinable()) {
    prepare = base::spawn_named("decode-prep", [slot = prepared, stats = stats](std::stop_token stop) {
      prepare_loop(stop, *slot, *stats);
    });
  }
}

void ControllerPipeline::stop_and_join() {
  recv_to_decode->close();
  decode_to_present->close();
  if (decode.joinable()) decode.join();
  if (present.joinable()) present.join();
  if (prepare.joinable()) {
    prepare.request_stop();
    prepare.join();
  }
}

}  // namespace engine
