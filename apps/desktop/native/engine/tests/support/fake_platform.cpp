/*
 * Stands in for screen, codecs, window, input and network so that engine tests run without real
 * devices. The test scripts failures, delays and screen changes in a shared FakeMedia, and the
 * fakes read them and record what they did there, under its mutex, since pipeline threads and the
 * test both touch it. A captured image gets a counter, the encoder packs the frame's tag and size
 * into a small made-up access unit, and the decoder reads the size back to make its surface.
 * Scripted sleeps happen outside the lock, so a slow fake does not block the others.
 */
#include "fake_platform.hpp"

#include <cstring>
#include <thread>

#include "viewer/dest_rect.hpp"

namespace engine::testing {

namespace {

// Least significant byte first: 640 (0x280) becomes 80 02 00 00. `get_le` reads the same order.
void put_u32(base::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reading stops at the end of the input, and bytes that are not there count as zero.
std::uint64_t get_le(const base::Bytes& in, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n && at + i < in.size(); ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
  return v;
}

class FakeCapturer final : public ScreenCapturer {
 public:
  FakeCapturer(std::shared_ptr<FakeMedia> m, media::FrameDevice device, PlatformMonitor monitor)
      : m_(std::move(m)), device_(std::move(device)), monitor_(std::move(monitor)) {}

  media::CaptureResult<std::optional<media::CapturedFrame>> next_frame(std::chrono::milliseconds timeout) override {
    bool pointer_only = false;
    bool image = true;
    std::optional<protocol::CursorMessage> shape;
    std::vector<media::Rect> dirty;
    {
      // The script is copied out under the lock, and the sleep and the surface work below use the
      // copies.
      std::lock_guard lock(m_->mutex);
      // Each call uses up one entry. An empty entry lets that call go on as normal, so a test can
      // place an error after a number of good frames.
      if (!m_->frame_errors.empty()) {
        auto e = m_->frame_errors.front();
        m_->frame_errors.pop_front();
        if (e) {
          // Death is final: from here on `reinit()` fails too, while after other errors it
          // succeeds.
          if (e->kind == media::CaptureErrorKind::CaptureDead) dead_ = true;
          return *e;
        }
      }
      // A pointer-only frame repeats the last image, so the first frame has to be a real one
      // whatever the script says.
      pointer_only = m_->pointer_only && last_.has_value();
      // Only calls that could deliver an image use up the budget, and an unset budget means no
      // limit. At zero the screen counts as unchanged.
      if (!pointer_only && m_->images_left) {
        image = *m_->images_left > 0;
        if (image) --*m_->images_left;
      }
      shape = m_->cursor_shape;
      dirty = m_->dirty;
    }
    // A real screen changes at most once per interval; so does this one.
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(2)));
    const auto w = static_cast<std::uint32_t>(monitor_.right - monitor_.left);
    const auto h = static_cast<std::uint32_t>(monitor_.bottom - monitor_.top);
    const std::uint64_t ts = clock_ ? clock_() : 0;
    // A scripted cursor message is sent with each frame while it is set; otherwise a position with
    // a rising sequence number is.
    protocol::CursorMessage cursor =
        shape ? std::move(*shape) : protocol::CursorMessage{protocol::CursorMessage::Position{++cursor_seq_, 100, 200}};
    // With no image left, the frame turns into a pointer-only one over the last image. If there
    // never was an image, the result is an empty success, not an error.
    if (!image) {
      if (!last_) return std::optional<media::CapturedFrame>{};
      pointer_only = true;
    }
    if (pointer_only) {
      // `counter_` is the number of the next image, so the repeated one has the number before it:
      // after images 0, 1 and 2 the counter is 3 and the frame carries 2.
      return std::optional<media::CapturedFrame>(media::CapturedFrame{
          {}, true, std::move(cursor), *last_, counter_ == 0 ? 0 : counter_ - 1, ts, w, h});
    }
    auto s = media::FrameSurface::create(device_, w, h, media::PixelFormat::Bgra8);
    if (!s.ok()) return media::CaptureError::of(media::CaptureErrorKind::ConnectionLost, s.error().to_string());
    // The fill value is the low byte of the counter, so consecutive images differ; image 257 is
    // filled with 1.
    std::memset(s->pixels().data(), static_cast<int>(counter_ & 0xFF), s->pixels().size());
    last_ = s.value();
    media::CapturedFrame f{std::move(dirty), false, std::move(cursor), s.value(), counter_++, ts, w, h};
    return std::optional<media::CapturedFrame>(std::move(f));
  }
  media::CaptureResult<void> reinit() override {
    if (dead_) return media::CaptureError::of(media::CaptureErrorKind::CaptureDead, "fake dead");
    return {};
  }
  void release() override {
    std::lock_guard lock(m_->mutex);
    ++m_->capturers_released;
  }
  // Until a clock is set, frames are stamped 0.
  void set_hook(std::function<std::uint64_t()> clock) override { clock_ = std::move(clock); }
  std::string monitor_id() const override { return monitor_.id; }
  std::pair<std::uint32_t, std::uint32_t> output_size() const override {
    return {static_cast<std::uint32_t>(monitor_.right - monitor_.left),
            static_cast<std::uint32_t>(monitor_.bottom - monitor_.top)};
  }
  bool dead() const override { return dead_; }

 private:
  std::shared_ptr<FakeMedia> m_;
  media::FrameDevice device_;
  PlatformMonitor monitor_;
  std::function<std::uint64_t()> clock_;
  std::optional<media::FrameSurface> last_;
  std::uint64_t counter_ = 0;
  std::uint64_t cursor_seq_ = 0;
  bool dead_ = false;
};

class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<FakeMedia> m, media::EncoderConfig config) : m_(std::move(m)), config_(config) {}
  media::CodecResult<media::EncodedFrame> encode(const media::EncoderFrame& frame, bool force) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(m_->mutex);
      // The extra delay applies to the first two calls of this encoder, and failed calls count as
      // well.
      delay = m_->encode_delay + (encodes_ < 2 ? m_->first_encodes_delay : std::chrono::milliseconds(0));
    }
    ++encodes_;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard lock(m_->mutex);
      // Recorded before the scripted error is looked at, so `encoded_changes` includes failed
      // attempts while `encoded` holds the successful ones.
      m_->encoded_changes.emplace_back(frame.tag.a, frame.changed);
      if (!m_->encode_errors.empty()) {
        auto e = m_->encode_errors.front();
        m_->encode_errors.pop_front();
        // A key frame that was asked for is still owed after a failure: the next successful call
        // makes it, even without `force`.
        if (force) key_pending_ = true;
        return e;
      }
    }
    const bool key = force || key_pending_ || first_;
    first_ = false;
    key_pending_ = false;
    {
      std::lock_guard lock(m_->mutex);
      m_->encoded.push_back({config_.width, config_.height, key});
    }
    return media::EncodedFrame{fake_access_unit(key, config_.width, config_.height, frame.tag.a), frame.tag, key};
  }
  media::CodecResult<media::ReconfigureOutcome> reconfigure(const media::EncoderReconfigure& r) override {
    {
      std::lock_guard lock(m_->mutex);
      m_->reconfigures.push_back(r);
    }
    // Compared before `config_` is overwritten below. A value equal to the current one is no
    // change, so a new bitrate sent with the same width stays live, while a new width, height or
    // rate reports a rebuild.
    const bool rebuild = (r.width && *r.width != config_.width) || (r.height && *r.height != config_.height) ||
                         (r.fps && *r.fps != config_.fps);
    if (r.width) config_.width = *r.width;
    if (r.height) config_.height = *r.height;
    if (r.fps) config_.fps = *r.fps;
    if (r.bitrate_bps) config_.bitrate_bps = *r.bitrate_bps;
    if (r.gop_size) config_.gop_size = *r.gop_size;
    // Both outcomes make the next frame a key frame.
    key_pending_ = true;
    if (rebuild) return media::ReconfigureOutcome(media::ReconfigureRebuilt{"size or rate is a media-type change"});
    return media::ReconfigureOutcome(media::ReconfigureLive{});
  }
  std::string describe() const override {
    return "FakeEncoder (software, " + std::to_string(config_.width) + "x" + std::to_string(config_.height) + "@" +
           std::to_string(config_.fps) + "fps, " + std::to_string(config_.bitrate_bps) + " bps)";
  }
  void bind_thread() override {}
  media::EncoderConfig config() const override { return config_; }

 private:
  std::shared_ptr<FakeMedia> m_;
  media::EncoderConfig config_;
  bool first_ = true;
  bool key_pending_ = false;
  int encodes_ = 0;
};

// Takes units made by `fake_access_unit()`. After `flush()` or a successful `prepare()` it refuses
// units until a key frame comes; a newly made decoder has no such wait and accepts a delta frame
// first. Its number tells the test which decoder handled a unit.
class FakeDecoder final : public VideoDecoder {
 public:
  FakeDecoder(std::shared_ptr<FakeMedia> m, media::FrameDevice device, int number)
      : m_(std::move(m)), device_(std::move(device)), number_(number) {}
  media::CodecResult<media::DecodedFrame> decode(std::span<const std::uint8_t> unit, std::uint64_t frame_id,
                                                 std::uint64_t pts) override {
    while (m_->decoding_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base::Bytes bytes(unit.begin(), unit.end());
    {
      std::lock_guard lock(m_->mutex);
      // A scripted error uses up the unit before it is parsed, so a key frame lost this way does
      // not end the wait for one.
      if (!m_->decode_errors.empty()) {
        auto e = m_->decode_errors.front();
        m_->decode_errors.pop_front();
        return e;
      }
    }
    // A whole unit is 21 bytes: 4 of start code, 1 of type, 4 of width, 4 of height and 8 of
    // sequence number.
    if (bytes.size() < 21) return media::CodecError::processing("not a fake access unit");
    // The low five bits are the H.264 unit type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a
    // non-IDR slice.
    const bool key = (bytes[4] & 0x1F) == 5;
    if (awaiting_idr_ && !key) {
      return media::CodecError::dropped_after_reset("frame " + std::to_string(frame_id) + " is not an IDR");
    }
    awaiting_idr_ = false;
    if (key) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(m_->mutex);
        delay = m_->key_decode_delay;
      }
      std::this_thread::sleep_for(delay);
    }
    const auto w = static_cast<std::uint32_t>(get_le(bytes, 5, 4));
    const auto h = static_cast<std::uint32_t>(get_le(bytes, 9, 4));
    // The surface is at least 2 by 2, but the decoded frame reports the size found in the unit.
    auto s = media::FrameSurface::create(device_, std::max(w, 2u), std::max(h, 2u), media::PixelFormat::Nv12);
    if (!s.ok()) return media::CodecError::device_lost(s.error().to_string());
    {
      std::lock_guard lock(m_->mutex);
      m_->decoded_ids.push_back(frame_id);
      m_->decoded_by.emplace_back(number_, w);
    }
    return media::DecodedFrame{frame_id, pts, s.value(), w, h};
  }
  media::CodecResult<void> flush() override {
    std::lock_guard lock(m_->mutex);
    ++m_->decoder_flushes;
    awaiting_idr_ = true;
    return {};
  }
  std::string describe() const override { return "FakeDecoder (software, CPU)"; }
  void bind_thread() override {}
  // A readied decoder knows its stream's key frames by their size.
  media::CodecResult<void> prepare(const media::EncoderConfig& config) override {
    {
      std::lock_guard lock(m_->mutex);
      ++m_->prepares_started;
    }
    while (m_->preparing_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The lock is taken only after the hold ends, so the test can use FakeMedia meanwhile. An
    // error set during the hold still takes effect, and it leaves the earlier `prepared_` as it
    // was.
    std::lock_guard lock(m_->mutex);
    if (m_->prepare_error) return *m_->prepare_error;
    m_->decoders_prepared[number_] = config;
    prepared_ = std::pair{config.width, config.height};
    awaiting_idr_ = true;
    return {};
  }
  bool prepared_for(std::span<const std::uint8_t> key) const override {
    // Width and height end at byte 13, so a shorter unit cannot be matched. The unit type is not
    // checked: the caller must pass a key frame.
    if (!prepared_ || key.size() < 13) return false;
    const base::Bytes bytes(key.begin(), key.end());
    return *prepared_ == std::pair{static_cast<std::uint32_t>(get_le(bytes, 5, 4)), static_cast<std::uint32_t>(get_le(bytes, 9, 4))};
  }

 private:
  std::shared_ptr<FakeMedia> m_;
  media::FrameDevice device_;
  int number_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> prepared_;
  bool awaiting_idr_ = false;
};

// Keeps two sizes: the client size, which a scripted resize changes in `pump()`, and the buffer
// size, which changes when the renderer is created or its buffers are resized. The destructor
// takes the media mutex, so a window must not be destroyed while that is held.
class FakeWindow final : public ViewerWindow {
 public:
  FakeWindow(std::shared_ptr<FakeMedia> m, std::uint64_t id, std::uint32_t w, std::uint32_t h)
      : m_(std::move(m)), id_(id), cw_(w), ch_(h) {}
  ~FakeWindow() override {
    std::lock_guard lock(m_->mutex);
    --m_->viewers_open;
  }
  std::uint64_t window_id() const override { return id_; }
  media::RenderResult<void> create_renderer(const media::FrameDevice&, std::uint32_t w, std::uint32_t h) override {
    bw_ = w;
    bh_ = h;
    return {};
  }
  base::Result<std::shared_ptr<media::ViewerInput>> install_input() override {
    auto input = std::make_shared<media::ViewerInput>();
    std::lock_guard lock(m_->mutex);
    // The test gets the same object as the engine, so what either does with it the other sees.
    m_->viewer_input = input;
    return input;
  }
  bool pump() override {
    std::lock_guard lock(m_->mutex);
    if (m_->close_window) return false;
    if (m_->resize_to) {
      // A resize to the current size raises no flag. Once raised, the flag stays until
      // `clear_resized()`, however many pumps follow.
      if (m_->resize_to->first != cw_ || m_->resize_to->second != ch_) resized_ = true;
      cw_ = m_->resize_to->first;
      ch_ = m_->resize_to->second;
      m_->resize_to.reset();
    }
    return true;
  }
  std::uint32_t client_width() const override { return cw_; }
  std::uint32_t client_height() const override { return ch_; }
  bool resized() const override { return resized_; }
  void clear_resized() override { resized_ = false; }
  void set_fullscreen(bool& is_fullscreen, std::optional<media::WindowPlacement>&) override {
    // Only the flag and the count change; a test that wants the size to follow must script a
    // resize.
    is_fullscreen = !is_fullscreen;
    std::lock_guard lock(m_->mutex);
    ++m_->fullscreen_toggles;
  }
  media::RenderResult<void> resize_buffers(std::uint32_t w, std::uint32_t h) override {
    bw_ = w;
    bh_ = h;
    return {};
  }
  void set_scale(media::PresenterScale scale) override { scale_ = scale; }
  void set_title(const std::string& title) override {
    std::lock_guard lock(m_->mutex);
    m_->retitles.push_back(title);
  }
  media::DestRect dest_rect(std::uint32_t w, std::uint32_t h) const override {
    // Uses the buffer size, so after a client resize the rectangle stays as it was until
    // `resize_buffers()` is called.
    return media::compute_dest_rect(scale_, bw_, bh_, w, h);
  }
  media::RenderResult<void> present(const media::DecodedFrame&) override {
    std::lock_guard lock(m_->mutex);
    ++m_->presented;
    return {};
  }

 private:
  std::shared_ptr<FakeMedia> m_;
  std::uint64_t id_;
  std::uint32_t cw_, ch_;
  std::uint32_t bw_ = 1, bh_ = 1;
  bool resized_ = false;
  media::PresenterScale scale_ = media::PresenterScale::Fit;
};

}  // namespace

// Layout: start code at 0, type at 4, width at 5, height at 9, sequence number at 13. The two
// halves of the sequence number go low first, which makes them one 8-byte little-endian value. The
// decoder's offsets depend on this order.
base::Bytes fake_access_unit(bool key, std::uint32_t width, std::uint32_t height, std::uint64_t seq) {
  base::Bytes out{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  put_u32(out, width);
  put_u32(out, height);
  put_u32(out, static_cast<std::uint32_t>(seq));
  put_u32(out, static_cast<std::uint32_t>(seq >> 32));
  return out;
}

media::SurfaceResult<media::FrameDevice> FakePlatform::create_device() {
  {
    std::lock_guard lock(media_->mutex);
    if (media_->device_error) return media::SurfaceError::of_errno("create_device", *media_->device_error);
  }
  return media::create_device();
}

std::vector<PlatformMonitor> FakePlatform::list_monitors() {
  std::lock_guard lock(media_->mutex);
  return media_->monitors;
}

media::CaptureResult<std::unique_ptr<ScreenCapturer>> FakePlatform::open_capturer(const media::FrameDevice& device,
                                                                                 const std::string& id) {
  std::lock_guard lock(media_->mutex);
  // Recorded before the checks, so failed attempts are listed too. The general error wins over one
  // set for this monitor.
  media_->opened.push_back(id);
  if (media_->open_error) return *media_->open_error;
  if (auto it = media_->open_errors.find(id); it != media_->open_errors.end()) return it->second;
  const PlatformMonitor* picked = nullptr;
  for (const auto& m : media_->monitors) {
    if ((id == "primary" && m.primary) || m.id == id) picked = &m;
  }
  // When no monitor is marked primary, the first one listed serves. With an empty list the request
  // fails as not found.
  if (id == "primary" && !picked && !media_->monitors.empty()) picked = &media_->monitors.front();
  if (!picked) return media::CaptureError::of(media::CaptureErrorKind::InvalidState, "monitor " + id + " not found");
  return std::unique_ptr<ScreenCapturer>(std::make_unique<FakeCapturer>(media_, device, *picked));
}

base::Result<std::unique_ptr<VideoEncoder>> FakePlatform::create_encoder(const media::FrameDevice&,
                                                                         const media::EncoderConfig& config) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(media_->mutex);
    delay = media_->create_encoder_delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // The error is read after the delay, so one set while the creation is under way still makes it
  // fail. Only configurations that led to an encoder are recorded.
  std::lock_guard lock(media_->mutex);
  if (media_->encoder_error) return base::internal_error(*media_->encoder_error);
  media_->encoders_created.push_back(config);
  return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(media_, config));
}

base::Result<std::unique_ptr<VideoDecoder>> FakePlatform::create_decoder(const media::FrameDevice& device) {
  std::lock_guard lock(media_->mutex);
  // Raised before it is used, so the decoder's number counts the decoder itself.
  ++media_->decoders_created;
  return std::unique_ptr<VideoDecoder>(std::make_unique<FakeDecoder>(media_, device, media_->decoders_created));
}

media::RenderResult<std::unique_ptr<ViewerWindow>> FakePlatform::create_viewer_window(const std::string& title,
                                                                                     std::uint32_t w, std::uint32_t h) {
  std::lock_guard lock(media_->mutex);
  if (media_->window_error) return media::RenderError::call_failed(*media_->window_error, "XCreateWindow");
  ++media_->viewers_open;
  media_->window_titles.push_back(title);
  // A close request left from an earlier window would otherwise close this one at its first
  // `pump()`.
  media_->close_window = false;
  return std::unique_ptr<ViewerWindow>(std::make_unique<FakeWindow>(media_, media_->next_window_id++, w, h));
}

base::Result<std::unique_ptr<media::InputBackend>> FakePlatform::open_input_backend() {
  std::lock_guard lock(media_->mutex);
  if (media_->input_error) return base::io_error(*media_->input_error);
  return std::unique_ptr<media::InputBackend>(std::make_unique<media::RecordingInputBackend>(media_->input));
}

base::Result<std::unique_ptr<node::SessionTransport>> FakePlatform::create_transport(node::MachineRole role) {
  // The factory is copied under the lock and called after its release, so it may use FakeMedia
  // itself. Without one, the memory network makes the transport.
  std::function<base::Result<std::unique_ptr<node::SessionTransport>>(node::MachineRole)> make;
  {
    std::lock_guard lock(media_->mutex);
    media_->transports.push_back(role);
    if (media_->transport_error) return base::internal_error(*media_->transport_error);
    make = media_->make_transport;
  }
  if (make) return make(role);
  return network_->make(role);
}

}  // namespace engine::testing
