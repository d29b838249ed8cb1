// EnginePlatform: what the engine needs from this machine, as small objects a test can script: the
// frame device, the monitor list, screen capture, the H.264 encoder and decoder, the viewer window,
// input injection and the session transport.
//
// make_linux_platform() is the real one (X11 under the given display, openh264, XTest, the WebRTC
// transport). Every object here is used by one thread at a time; which one is said at each class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "capture/screen_capture.hpp"
#include "codec/h264_decoder.hpp"
#include "codec/h264_encoder.hpp"
#include "engine_handle/monitor_entry.hpp"
#include "frame_surface/frame_surface.hpp"
#include "input/input_record.hpp"
#include "session_runtime/session_roles.hpp"
#include "session_runtime/session_transport.hpp"
#include "transport_webrtc/transport_config.hpp"
#include "viewer/dest_rect.hpp"
#include "viewer/presenter.hpp"
#include "viewer/render_error.hpp"
#include "viewer/viewer_input.hpp"

namespace engine {

// One monitor's capture (host "capture" thread; it may move to the capture pool and back).
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // next_frame() waits up to `timeout` for a new image or pointer change.
  virtual media::CaptureResult<std::optional<media::CapturedFrame>> next_frame(std::chrono::milliseconds timeout) = 0;
  virtual media::CaptureResult<void> reinit() = 0;
  virtual void release() = 0;
  // set_hook() replaces the clock that stamps the frames' capture times.
  virtual void set_hook(std::function<std::uint64_t()> clock) = 0;
  // monitor_id() is the id of the captured output (never "primary").
  virtual std::string monitor_id() const = 0;
  // output_size() is the captured output's size, (0, 0) while none is known.
  virtual std::pair<std::uint32_t, std::uint32_t> output_size() const = 0;
  virtual bool dead() const = 0;
};

// One H.264 encoder (owned by the host "encode" thread or the engine's encoder pool).
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual media::CodecResult<media::EncodedFrame> encode(const media::EncoderFrame& frame, bool force_key_frame) = 0;
  virtual media::CodecResult<media::ReconfigureOutcome> reconfigure(const media::EncoderReconfigure& request) = 0;
  // describe() is one line for the status and the logs: name, size, frame rate, bitrate.
  virtual std::string describe() const = 0;
  virtual void bind_thread() = 0;
  // config() is the size, rate and bitrate the encoder works with now.
  virtual media::EncoderConfig config() const = 0;
};

// One H.264 decoder (owned by the controller "decode" thread or the engine's decoder pool).
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual media::CodecResult<media::DecodedFrame> decode(std::span<const std::uint8_t> access_unit,
                                                         std::uint64_t frame_id, std::uint64_t pts_us) = 0;
  virtual media::CodecResult<void> flush() = 0;
  virtual std::string describe() const = 0;
  virtual void bind_thread() = 0;
  // prepare() readies the decoder for the stream that an encoder of `config` makes, so that the
  // stream's first picture decodes as fast as the later ones (slow itself: not on the thread that
  // decodes the running stream); prepared_for() tells that stream's first key frame by its bytes.
  virtual media::CodecResult<void> prepare(const media::EncoderConfig& config) = 0;
  virtual bool prepared_for(std::span<const std::uint8_t> key_frame) const = 0;
};

// The controller's viewer window with its renderer and input capture (controller "present" thread).
// Releasing it destroys the window.
class ViewerWindow {
 public:
  virtual ~ViewerWindow() = default;
  virtual std::uint64_t window_id() const = 0;
  // create_renderer() makes the back buffers (width x height) that present() draws into.
  virtual media::RenderResult<void> create_renderer(const media::FrameDevice& device, std::uint32_t width,
                                                    std::uint32_t height) = 0;
  // install_input() starts capturing the window's input into a new ViewerInput.
  virtual base::Result<std::shared_ptr<media::ViewerInput>> install_input() = 0;
  // pump() handles waiting window events; false once the window was closed.
  virtual bool pump() = 0;
  virtual std::uint32_t client_width() const = 0;
  virtual std::uint32_t client_height() const = 0;
  virtual bool resized() const = 0;
  virtual void clear_resized() = 0;
  virtual void set_fullscreen(bool& is_fullscreen, std::optional<media::WindowPlacement>& saved) = 0;
  virtual media::RenderResult<void> resize_buffers(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_scale(media::PresenterScale scale) = 0;
  virtual media::DestRect dest_rect(std::uint32_t frame_width, std::uint32_t frame_height) const = 0;
  virtual media::RenderResult<void> present(const media::DecodedFrame& frame) = 0;
  // set_title() names the window anew.
  virtual void set_title(const std::string& title) = 0;
};

// One monitor as the platform lists it (unsorted, without a label).
struct PlatformMonitor {
  std::string id;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool primary = false;
};

class EnginePlatform {
 public:
  virtual ~EnginePlatform() = default;

  virtual media::SurfaceResult<media::FrameDevice> create_device() = 0;
  // list_monitors() gives nothing when the monitors cannot be read.
  virtual std::vector<PlatformMonitor> list_monitors() = 0;
  // open_capturer() opens "primary" or a monitor id.
  virtual media::CaptureResult<std::unique_ptr<ScreenCapturer>> open_capturer(const media::FrameDevice& device,
                                                                              const std::string& monitor_id) = 0;
  virtual base::Result<std::unique_ptr<VideoEncoder>> create_encoder(const media::FrameDevice& device,
                                                                     const media::EncoderConfig& config) = 0;
  virtual base::Result<std::unique_ptr<VideoDecoder>> create_decoder(const media::FrameDevice& device) = 0;
  // create_viewer_window() opens a visible window with the title and a width x height client area.
  virtual media::RenderResult<std::unique_ptr<ViewerWindow>> create_viewer_window(const std::string& title,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) = 0;
  // open_input_backend() is what the host's injector replays input records into.
  virtual base::Result<std::unique_ptr<media::InputBackend>> open_input_backend() = 0;
  // create_transport() builds a new session transport for the role: the host's answers and sends
  // video, the controller's offers and receives it.
  virtual base::Result<std::unique_ptr<node::SessionTransport>> create_transport(node::MachineRole role) = 0;
};

struct LinuxPlatformOptions {
  std::string display;  // X display for capture, the viewer and injection; "" is $DISPLAY
  // The WebRTC transport's configuration; none: TransportConfig::defaults(). The controller's
  // transport never gets the congestion tuning (only the host's sends video).
  std::optional<transport::TransportConfig> transport_config;
  // Builds the session transport instead of the WebRTC transport (tests).
  std::function<base::Result<std::unique_ptr<node::SessionTransport>>(node::MachineRole)> transport;
};

std::shared_ptr<EnginePlatform> make_linux_platform(LinuxPlatformOptions options = {});

}  // namespace engine
