// FakePlatform: a scripted EnginePlatform for engine tests. Screens produce small numbered pictures,
// the encoder writes access units that only the fake decoder reads (their size and frame number in
// the clear), the viewer window lives in memory, input is recorded, and transports come from a
// MemoryNetwork. Every script and counter sits in FakeMedia behind one mutex, so tests may read and
// change it while pipeline threads run.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_platform.hpp"
#include "memory_transport.hpp"

namespace engine::testing {

struct FakeMedia {
  mutable std::mutex mutex;
  std::optional<int> device_error;  // create_device fails with this errno
  // Screens.
  std::vector<PlatformMonitor> monitors{{"FAKE-1", 0, 0, 64, 48, true}};
  std::optional<media::CaptureError> open_error;          // every open fails with it
  std::map<std::string, media::CaptureError> open_errors;  // opens of that id fail with it
  // next_frame() takes these first, in order: an error is returned, nothing delivers a frame.
  std::deque<std::optional<media::CaptureError>> frame_errors;
  bool pointer_only = false;                             // frames carry no new image
  // How many new images the screens show yet (none: no end); past them frames carry only the pointer,
  // so that a test reads everything the pipeline makes however late it comes to read.
  std::optional<int> images_left;
  std::vector<media::Rect> dirty;                        // what each new image names as changed
  // While set, every frame carries this instead of a position: the engine sends only the newest cursor
  // message it finds, so a shape carried by one frame alone is replaced by the next frame's position
  // whenever the engine's turn comes later than that frame.
  std::optional<protocol::CursorMessage> cursor_shape;
  std::vector<std::string> opened;                       // ids asked of open_capturer
  int capturers_released = 0;
  // Encoder.
  std::optional<std::string> encoder_error;               // create_encoder fails with it
  std::deque<media::CodecError> encode_errors;             // encode() returns these first
  std::chrono::milliseconds encode_delay{0};              // each encode takes this long
  std::chrono::milliseconds first_encodes_delay{0};       // and each encoder's first two this long more
  std::chrono::milliseconds create_encoder_delay{0};      // making an encoder takes this long
  std::vector<media::EncoderConfig> encoders_created;
  std::vector<media::EncoderReconfigure> reconfigures;
  // Each encoded frame's image number and the changes it came with.
  std::vector<std::pair<std::uint64_t, std::optional<std::vector<media::PictureRect>>>> encoded_changes;
  // Each frame encoded, in order: the encoder's picture size and whether it came out a key frame.
  struct Encoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool key = false;
  };
  std::vector<Encoded> encoded;
  // Decoder.
  int decoders_created = 0;
  int decoder_flushes = 0;
  std::deque<media::CodecError> decode_errors;
  std::chrono::milliseconds key_decode_delay{0};  // decoding a key frame takes this long
  std::atomic<bool> decoding_held{false};          // while set, decode() waits before it starts
  std::vector<std::uint64_t> decoded_ids;
  // Of each picture in decoded_ids: the decoder's number (1 for the first one created) and its width.
  std::vector<std::pair<int, std::uint32_t>> decoded_by;
  std::map<int, media::EncoderConfig> decoders_prepared;  // by the decoder's number
  std::optional<media::CodecError> prepare_error;         // every prepare() fails with it
  std::atomic<bool> preparing_held{false};                // while set, prepare() waits before it ends
  int prepares_started = 0;
  // Viewer.
  std::optional<std::string> window_error;
  std::uint64_t next_window_id = 0x2a00001;
  int viewers_open = 0;
  std::vector<std::string> window_titles;  // of every viewer window opened, in order
  std::vector<std::string> retitles;       // titles given to open viewer windows, in order
  bool close_window = false;                        // the next pump reports the window closed
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resize_to;  // the next pump measures this client size
  int fullscreen_toggles = 0;
  int presented = 0;
  std::shared_ptr<media::ViewerInput> viewer_input;  // the newest window's input capture
  // Input.
  std::shared_ptr<media::RecordingInputBackend::State> input = std::make_shared<media::RecordingInputBackend::State>();
  std::optional<std::string> input_error;
  // Transport.
  std::optional<std::string> transport_error;
  std::vector<node::MachineRole> transports;
  // Builds the transports in place of the memory network (a real one on loopback, say); empty: the
  // memory network.
  std::function<base::Result<std::unique_ptr<node::SessionTransport>>(node::MachineRole)> make_transport;
};

class FakePlatform final : public EnginePlatform {
 public:
  explicit FakePlatform(std::shared_ptr<MemoryNetwork> network, std::shared_ptr<FakeMedia> media = nullptr)
      : network_(std::move(network)), media_(media ? std::move(media) : std::make_shared<FakeMedia>()) {}

  FakeMedia& media() { return *media_; }
  std::shared_ptr<FakeMedia> shared_media() { return media_; }

  media::SurfaceResult<media::FrameDevice> create_device() override;
  std::vector<PlatformMonitor> list_monitors() override;
  media::CaptureResult<std::unique_ptr<ScreenCapturer>> open_capturer(const media::FrameDevice& device,
                                                                      const std::string& monitor_id) override;
  base::Result<std::unique_ptr<VideoEncoder>> create_encoder(const media::FrameDevice& device,
                                                             const media::EncoderConfig& config) override;
  base::Result<std::unique_ptr<VideoDecoder>> create_decoder(const media::FrameDevice& device) override;
  media::RenderResult<std::unique_ptr<ViewerWindow>> create_viewer_window(const std::string& title, std::uint32_t w,
                                                                         std::uint32_t h) override;
  base::Result<std::unique_ptr<media::InputBackend>> open_input_backend() override;
  base::Result<std::unique_ptr<node::SessionTransport>> create_transport(node::MachineRole role) override;

 private:
  std::shared_ptr<MemoryNetwork> network_;
  std::shared_ptr<FakeMedia> media_;
};

// fake_access_unit(): what the fake encoder writes: a start code, an IDR (5) or non-IDR (1) slice
// type, then width, height and the frame's image number.
base::Bytes fake_access_unit(bool key, std::uint32_t width, std::uint32_t height, std::uint64_t seq);

}  // namespace engine::testing
