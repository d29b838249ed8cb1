// The host's H.264 encoder over openh264: converts captured Bgra8 frames to Nv12 and encodes them
// into Annex B access units with a key-frame flag, one access unit per frame, on the caller's thread.
// Live bitrate and key-frame interval changes go to the running encoder; size and frame-rate changes
// rebuild it.
//
// An encoder has one owner at a time and may move between threads; encoder_bind_thread() makes the
// calling thread the one on which the encoder is shut down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec_error.hpp"
#include "codec/video_converter.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

struct EncoderConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_bps = 6'000'000;
  std::uint32_t gop_size = 120;
  bool operator==(const EncoderConfig&) const = default;
};

struct FrameTag {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const FrameTag&) const = default;
};

struct EncoderFrame {
  FrameTag tag;
  FrameSurface surface;  // Bgra8
  // Where this picture differs from the frame given to the encoder just before it, when the caller
  // knows; absent, it may differ anywhere. Only those areas are converted again then.
  std::optional<std::vector<PictureRect>> changed = std::nullopt;
};

struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  FrameTag tag;
  bool key_frame = false;
};

class H264Encoder {
 public:
  struct Impl;
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  ~H264Encoder();  // shuts the encoder down on the owning thread (elsewhere it is only destroyed)
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;

  const EncoderConfig& config() const;
  const std::string& name() const;
  bool key_frame_pending() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// create_h264_encoder() opens an openh264 encoder for the configuration. Failure: FormatNegotiation
// with the openh264 call that refused it and its status.
CodecResult<H264Encoder> create_h264_encoder(const FrameDevice& device, const EncoderConfig& config);

// encoder_encode_frame() encodes one frame. Errors: Timeout when openh264 gave no access unit for it;
// Processing with the failed call's status; DeviceLost when no surface could be allocated.
CodecResult<EncodedFrame> encoder_encode_frame(H264Encoder& encoder, const EncoderFrame& frame, bool force_key_frame);
// encoder_describe() is "{name} (software, {w}x{h}@{fps}fps, {bps} bps CBR, GOP {gop})".
std::string encoder_describe(const H264Encoder& encoder);
void encoder_bind_thread(H264Encoder& encoder);

struct EncoderReconfigure {
  std::optional<std::uint32_t> bitrate_bps = std::nullopt;
  std::optional<std::uint32_t> fps = std::nullopt;
  std::optional<std::uint32_t> width = std::nullopt;
  std::optional<std::uint32_t> height = std::nullopt;
  std::optional<std::uint32_t> gop_size = std::nullopt;
};

// The changes a running encoder takes as they are.
struct LivePlan {
  std::optional<std::uint32_t> bitrate_bps;
  std::optional<std::uint32_t> gop_size;
};
using ReconfigurePlan = std::variant<LivePlan, std::string>;  // the changes, or a rebuild reason

// plan_live_reconfigure() is the rebuild reason for a size or frame-rate change ("width 320 -> 352
// is a media-type change"), else the bitrate and interval changes requested.
ReconfigurePlan plan_live_reconfigure(const EncoderConfig& current, const EncoderReconfigure& request);

struct ReconfigureLive {};
struct ReconfigureRebuilt {
  std::string reason;
};
struct ReconfigureUnchanged {};
using ReconfigureOutcome = std::variant<ReconfigureLive, ReconfigureRebuilt, ReconfigureUnchanged>;

// encoder_reconfigure() applies the plan; a refused live change leaves the encoder as it was.
CodecResult<ReconfigureOutcome> encoder_reconfigure(H264Encoder& encoder, const EncoderReconfigure& request);

}  // namespace media
