// The engine's platform on this machine: X11 capture, openh264, the X11 viewer window, XTest input.
#include <mutex>

#include "capture/x11_display.hpp"
#include "engine/engine_platform.hpp"
#include "viewer/window_input_source.hpp"
#include "input/xtest_backend.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace engine {

namespace {

// Owns one open capture and forwards to the capture layer's free functions. The size is stored
// beside it because open_capturer() reads it from the list of outputs.
class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer(std::unique_ptr<media::ScreenCapture> capture, std::pair<std::uint32_t, std::uint32_t> size)
      : capture_(std::move(capture)), size_(size) {}
  media::CaptureResult<std::optional<media::CapturedFrame>> next_frame(std::chrono::milliseconds timeout) override {
    return media::capture_next_frame(*capture_, timeout);
  }
  media::CaptureResult<void> reinit() override { return media::capture_reinit(*capture_); }
  void release() override { media::capture_release(*capture_); }
  void set_hook(std::function<std::uint64_t()> clock) override { media::capture_set_hook(*capture_, std::move(clock)); }
  // The output's name serves as the monitor's id, as in list_monitors(), so the ids from both can
  // be compared.
  std::string monitor_id() const override { return capture_->output_name(); }
  std::pair<std::uint32_t, std::uint32_t> output_size() const override { return size_; }
  bool dead() const override { return capture_->dead(); }

 private:
  std::unique_ptr<media::ScreenCapture> capture_;
  std::pair<std::uint32_t, std::uint32_t> size_;
};

// Holds the encoder by value and passes calls on to the media functions, so the engine depends
// only on the VideoEncoder interface.
class OpenH264Encoder final : public VideoEncoder {
 public:
  explicit OpenH264Encoder(media::H264Encoder encoder) : encoder_(std::move(encoder)) {}
  media::CodecResult<media::EncodedFrame> encode(const media::EncoderFrame& frame, bool force) override {
    return media::encoder_encode_frame(encoder_, frame, force);
  }
  media::CodecResult<media::ReconfigureOutcome> reconfigure(const media::EncoderReconfigure& request) override {
    return media::encoder_reconfigure(encoder_, request);
  }
  std::string describe() const override { return media::encoder_describe(encoder_); }
  void bind_thread() override { media::encoder_bind_thread(encoder_); }
  media::EncoderConfig config() const override { return encoder_.config(); }

 private:
  media::H264Encoder encoder_;
};

// The decoder counterpart of OpenH264Encoder: it owns the decoder, and its state lasts from one
// decode() to the next until flush() is called.
class OpenH264Decoder final : public VideoDecoder {
 public:
  explicit OpenH264Decoder(media::H264Decoder decoder) : decoder_(std::move(decoder)) {}
  media::CodecResult<media::DecodedFrame> decode(std::span<const std::uint8_t> unit, std::uint64_t frame_id,
                                                 std::uint64_t pts) override {
    return media::decoder_decode(decoder_, unit, frame_id, pts);
  }
  media::CodecResult<void> flush() override { return media::decoder_flush(decoder_); }
  std::string describe() const override { return media::decoder_describe(decoder_); }
  void bind_thread() override { media::decoder_bind_thread(decoder_); }
  media::CodecResult<void> prepare(const media::EncoderConfig& config) override {
    return media::decoder_prepare(decoder_, config);
  }
  bool prepared_for(std::span<const std::uint8_t> key_frame) const override {
    return media::decoder_prepared_for(decoder_, key_frame);
  }

 private:
  media::H264Decoder decoder_;
};

// The window exists from construction, while the renderer and the input source are added later by
// create_renderer() and install_input(). Both are optional members because either step can fail or
// not have happened yet.
class X11ViewerWindow final : public ViewerWindow {
 public:
  explicit X11ViewerWindow(media::PresenterWindow window) : window_(std::move(window)) {}
  // The input source and the renderer were made from this window, so they go first. Left to the
  // members' own destruction they would go after this body, when presenter_destroy() has already
  // run.
  ~X11ViewerWindow() override {
    input_.reset();
    renderer_.reset();
    media::presenter_destroy(window_);
  }
  std::uint64_t window_id() const override { return window_.x_window(); }
  // Must succeed before resize_buffers(), set_scale(), dest_rect() or present() is called, as
  // those use `renderer_` without checking it. A failure returns the error and leaves `renderer_`
  // unchanged.
  media::RenderResult<void> create_renderer(const media::FrameDevice& device, std::uint32_t w, std::uint32_t h) override {
    auto r = media::presenter_create_swap_chain(device, window_, w, h);
    if (!r.ok()) return std::move(r).error();
    renderer_.emplace(std::move(r).value());
    return {};
  }
  base::Result<std::shared_ptr<media::ViewerInput>> install_input() override {
    auto r = media::install_window_input_source(window_);
    if (!r.ok()) return std::move(r).error();
    // The window keeps the input source itself, and the caller gets shared ownership of its
    // ViewerInput only.
    input_.emplace(std::move(r).value());
    return input_->input();
  }
  bool pump() override { return media::presenter_pump(window_); }
  std::uint32_t client_width() const override { return window_.client_width(); }
  std::uint32_t client_height() const override { return window_.client_height(); }
  bool resized() const override { return window_.resized(); }
  void clear_resized() override { window_.clear_resized(); }
  // The fullscreen flag and the saved placement belong to the caller, who must pass the same two
  // variables again to leave fullscreen.
  void set_fullscreen(bool& is_fullscreen, std::optional<media::WindowPlacement>& saved) override {
    media::presenter_set_fullscreen(window_, is_fullscreen, saved);
  }
  media::RenderResult<void> resize_buffers(std::uint32_t w, std::uint32_t h) override {
    return media::presenter_resize_buffers(*renderer_, w, h);
  }
  void set_scale(media::PresenterScale scale) override { renderer_->set_scale(scale); }
  media::DestRect dest_rect(std::uint32_t w, std::uint32_t h) const override {
    return media::presenter_dest_rect(*renderer_, w, h);
  }
  media::RenderResult<void> present(const media::DecodedFrame& frame) override {
    return media::presenter_present(*renderer_, frame);
  }
  void set_title(const std::string& title) override { media::presenter_set_title(window_, title); }

 private:
  media::PresenterWindow window_;
  std::optional<media::PresenterRenderer> renderer_;
  std::optional<media::WindowInputSource> input_;
};

// Makes the engine's devices, capturers, codecs, windows and transports from one set of options.
// It keeps no display connection of its own: the methods that need X11 pass `options_.display` on,
// so they all reach the same display.
class LinuxPlatform final : public EnginePlatform {
 public:
  explicit LinuxPlatform(LinuxPlatformOptions options) : options_(std::move(options)) {}

  media::SurfaceResult<media::FrameDevice> create_device() override { return media::create_device(); }

  // Opens a connection for this one listing. A display that cannot be opened and a failed
  // enumeration both give an empty list, which callers cannot tell from a machine without
  // monitors.
  std::vector<PlatformMonitor> list_monitors() override {
    auto display = media::open_x11_display(options_.display);
    if (!display.ok()) return {};
    auto outputs = media::enumerate_outputs(*display.value());
    if (!outputs.ok()) return {};
    // The primary monitor is the one capture opens for "primary": the first at the desktop's origin
    // in the capture layer's order (a screen split into monitors has its own monitor there as well).
    std::vector<PlatformMonitor> out;
    bool primary_found = false;
    for (const auto& o : outputs.value()) {
      // Only the first output at (0, 0) is marked. If two mirrored outputs both start there, the
      // second gets false because `primary_found` is already set.
      const bool primary = !primary_found && o.left == 0 && o.top == 0;
      primary_found |= primary;
      out.push_back(PlatformMonitor{o.name, o.left, o.top, o.right, o.bottom, primary});
    }
    return out;
  }

  media::CaptureResult<std::unique_ptr<ScreenCapturer>> open_capturer(const media::FrameDevice& device,
                                                                      const std::string& monitor_id) override {
    // Each capturer has its own display connection, so capture threads never share one.
    auto display = media::open_x11_display(options_.display);
    if (!display.ok()) {
      return media::CaptureError::of(media::CaptureErrorKind::ConnectionLost, display.error().message);
    }
    // The connection is passed without being moved out of `display`, because the size lookup below
    // uses it again.
    auto capture = media::capture_open(device, monitor_id, display.value());
    if (!capture.ok()) return std::move(capture).error();
    // Stays 0 by 0 when the outputs cannot be listed or none has the capture's name; the capturer
    // is still returned.
    std::pair<std::uint32_t, std::uint32_t> size{0, 0};
    if (auto outputs = media::enumerate_outputs(*display.value()); outputs.ok()) {
      for (const auto& o : outputs.value()) {
        // Compares with the name of the output actually opened, not with `monitor_id`, which may
        // be the word "primary" and match no output name.
        if (o.name == capture.value()->output_name()) {
          // The edges are desktop coordinates, so the size is their difference: an output from
          // left 1920 to right 3840 is 1920 wide.
          size = {static_cast<std::uint32_t>(o.right - o.left), static_cast<std::uint32_t>(o.bottom - o.top)};
        }
      }
    }
    return std::unique_ptr<ScreenCapturer>(std::make_unique<X11Capturer>(std::move(capture).value(), size));
  }

  base::Result<std::unique_ptr<VideoEncoder>> create_encoder(const media::FrameDevice& device,
                                                             const media::EncoderConfig& config) override {
    auto e = media::create_h264_encoder(device, config);
    // The codec layer has its own error type, so its text is carried over into a base error, which
    // is what this interface returns.
    if (!e.ok()) return base::internal_error(e.error().to_string());
    return std::unique_ptr<VideoEncoder>(std::make_unique<OpenH264Encoder>(std::move(e).value()));
  }

  base::Result<std::unique_ptr<VideoDecoder>> create_decoder(const media::FrameDevice& device) override {
    auto d = media::create_h264_decoder(device);
    if (!d.ok()) return base::internal_error(d.error().to_string());
    return std::unique_ptr<VideoDecoder>(std::make_unique<OpenH264Decoder>(std::move(d).value()));
  }

  media::RenderResult<std::unique_ptr<ViewerWindow>> create_viewer_window(const std::string& title, std::uint32_t w,
                                                                         std::uint32_t h) override {
    // Uses the display from the options, so the viewer window opens on the same X server that
    // capture and input use.
    auto window = media::presenter_create(title, w, h, options_.display);
    if (!window.ok()) return std::move(window).error();
    return std::unique_ptr<ViewerWindow>(std::make_unique<X11ViewerWindow>(std::move(window).value()));
  }

  base::Result<std::unique_ptr<media::InputBackend>> open_input_backend() override {
    auto b = media::open_xtest_backend(options_.display);
    // InputRouting::ensure_pump() logs this message and falls back to recording, so a missing back
    // end does not stop the host.
    if (!b.ok()) return base::io_error(b.error().to_string());
    return std::move(b).value();
  }

  // A transport factory in the options takes precedence, and `transport_config` then plays no
  // part.
  base::Result<std::unique_ptr<node::SessionTransport>> create_transport(node::MachineRole role) override {
    if (options_.transport) return options_.transport(role);
    // A copy of the configured value, so the change below for a controller does not reach
    // `options_` or a later call.
    transport::TransportConfig config = options_.transport_config.value_or(transport::TransportConfig::defaults());
    const bool host = role == node::MachineRole::Host;
    // Tuning is kept for the host role alone; a controller's transport is created without it.
    if (!host) config.tuning.reset();
    auto built = transport::WebRtcTransport::create(host ? transport::TransportRole::Host
                                                         : transport::TransportRole::Controller,
                                                    std::move(config));
    if (!built.ok()) return std::move(built).error();
    return std::unique_ptr<node::SessionTransport>(std::move(built).value());
  }

 private:
  LinuxPlatformOptions options_;
};

}  // namespace

// Opens nothing yet: a display that cannot be reached shows up only in the later calls that need
// it.
std::shared_ptr<EnginePlatform> make_linux_platform(LinuxPlatformOptions options) {
  return std::make_shared<LinuxPlatform>(std::move(options));
}

}  // namespace engine
