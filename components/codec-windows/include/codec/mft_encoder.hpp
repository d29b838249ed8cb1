// The host's H.264 encoder: converts captured Bgra8 frames to Nv12 and encodes them into Annex B
// access units with a key-frame flag, over a synchronous transform driven on the caller's thread or an
// asynchronous one driven by its "mft-encoder-worker" thread. Live bitrate and key-frame interval
// changes go through codec properties; size and frame-rate changes rebuild the encoder.
//
// An encoder has one owner at a time and may move between threads; encoder_bind_thread() makes the
// calling thread the one on which a synchronous transform is shut down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec_error.hpp"
#include "codec/encoder_transform.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

enum class EncoderPreference : std::uint8_t { Auto, Hardware, Software };
const char* to_string(EncoderPreference preference);  // "Auto", "Hardware", "Software"

struct EncoderConfig {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 60;
  std::uint32_t bitrate_bps = 6'000'000;
  std::uint32_t gop_size = 120;
  EncoderPreference preference = EncoderPreference::Auto;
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
};

struct EncodedFrame {
  std::vector<std::uint8_t> bytes;
  FrameTag tag;
  bool key_frame = false;
};

struct LivePropertyCaps {
  enum class Kind : std::uint8_t { Unsupported, Supported, Ranged } kind = Kind::Unsupported;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

class MftEncoder {
 public:
  struct Impl;
  explicit MftEncoder(std::unique_ptr<Impl> impl);
  ~MftEncoder();  // releases the encoder (shutdown sequence on the owning thread, worker joined)
  MftEncoder(MftEncoder&&) noexcept;
  MftEncoder& operator=(MftEncoder&&) noexcept;

  const EncoderConfig& config() const;
  const std::string& name() const;
  bool software() const;
  bool key_frame_pending() const;
  LivePropertyCaps bitrate_caps() const;
  LivePropertyCaps gop_caps() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// enumerate_encoder_mfts() lists the transforms of this machine for the preference: hardware ones
// first (none on a machine without a video encoder device), then the software one.
std::vector<EncoderCandidate> enumerate_encoder_mfts(EncoderPreference preference);

// create_mft_encoder() tries the machine's candidates in order; create_mft_encoder_from() tries the
// given ones (tests). Failure: FormatNegotiation "no usable H.264 encoder MFT (preference {}); last
// errors: {}".
CodecResult<MftEncoder> create_mft_encoder(const GpuDevice& device, const EncoderConfig& config);
CodecResult<MftEncoder> create_mft_encoder_from(const GpuDevice& device, const EncoderConfig& config,
                                                std::vector<EncoderCandidate> candidates);

CodecResult<EncodedFrame> encoder_encode_frame(MftEncoder& encoder, const EncoderFrame& frame, bool force_key_frame);
std::string encoder_describe(const MftEncoder& encoder);
void encoder_bind_thread(MftEncoder& encoder);

struct EncoderReconfigure {
  std::optional<std::uint32_t> bitrate_bps = std::nullopt;
  std::optional<std::uint32_t> fps = std::nullopt;
  std::optional<std::uint32_t> width = std::nullopt;
  std::optional<std::uint32_t> height = std::nullopt;
  std::optional<std::uint32_t> gop_size = std::nullopt;
};

struct PropertyChange {
  CodecProperty property;
  std::uint64_t value;
  bool operator==(const PropertyChange&) const = default;
};

struct LivePlan {
  std::vector<PropertyChange> changes;
  std::vector<std::string> clamped;
};
using ReconfigurePlan = std::variant<LivePlan, std::string>;  // the changes, or a rebuild reason

ReconfigurePlan plan_live_reconfigure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                      const LivePropertyCaps& bitrate_caps, const LivePropertyCaps& gop_caps,
                                      const EncoderReconfigure& request);

struct ReconfigureLive {
  std::vector<std::string> clamped;
};
struct ReconfigureRebuilt {
  std::string reason;
};
struct ReconfigureUnchanged {};
using ReconfigureOutcome = std::variant<ReconfigureLive, ReconfigureRebuilt, ReconfigureUnchanged>;

CodecResult<ReconfigureOutcome> encoder_reconfigure(MftEncoder& encoder, const EncoderReconfigure& request);

// Process-wide start-up of the media stack; nothing to start on this platform, kept so the engine
// brackets its media use the same way everywhere.
CodecResult<void> mf_startup();
void mf_shutdown();

// mft_shutdown_sequence() sends drain, end of stream, end streaming and detach, then shuts the
// transform down; with OV_CODEC_SHUTDOWN_DEBUG set each step writes a "[codec-shutdown] " line.
void mft_shutdown_sequence(EncoderTransform& transform);

}  // namespace media
