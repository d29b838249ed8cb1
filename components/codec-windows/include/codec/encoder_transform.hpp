// The encoder transform: one H.264 encoder instance as the encoder logic drives it, in the shape of a
// media transform (typed input and output, codec properties, stream messages, and for asynchronous
// transforms a need-input / have-output event queue). The software implementation is openh264; tests
// script their own, including asynchronous ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec_error.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

enum class CodecProperty : std::uint8_t {
  LowLatencyMode,
  DefaultBPictureCount,
  GopSize,
  RateControlMode,
  MeanBitRate,
  BufferSize,
  ForceKeyFrame,
};
const char* to_string(CodecProperty property);

enum class TransformMessage : std::uint8_t {
  BeginStreaming,
  StartOfStream,
  Drain,
  EndOfStream,
  EndStreaming,
  DetachDeviceManager,
  Flush,
};

inline constexpr std::int32_t kNeedMoreInput = static_cast<std::int32_t>(0xC00D6D72);
inline constexpr std::int32_t kStreamChange = static_cast<std::int32_t>(0xC00D6D61);
inline constexpr std::uint32_t kEventNeedInput = 601;
inline constexpr std::uint32_t kEventHaveOutput = 602;

struct PropertyRange {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

struct EncoderInput {
  FrameSurface nv12;
  std::int64_t sample_time = 0;  // 100 ns units
  std::int64_t duration = 0;
};

struct EncoderOutput {
  std::vector<std::uint8_t> bytes;   // one Annex B access unit
  std::optional<bool> clean_point;   // the transform's key-frame mark, when it gives one
};

class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  // has_codec_api() is false for a transform without property access.
  virtual bool has_codec_api() const = 0;
  virtual std::int32_t is_supported(CodecProperty property) = 0;
  virtual std::int32_t is_modifiable(CodecProperty property) = 0;
  virtual std::optional<PropertyRange> parameter_range(CodecProperty property) = 0;
  virtual std::int32_t set_value(CodecProperty property, std::uint64_t value) = 0;
  virtual std::int32_t set_output_type(std::uint32_t width, std::uint32_t height, std::uint32_t fps) = 0;
  virtual std::int32_t set_input_type(std::uint32_t width, std::uint32_t height, std::uint32_t fps) = 0;
  virtual std::int32_t process_input(const EncoderInput& input) = 0;
  // process_output() gives one output, or kNeedMoreInput.
  virtual std::int32_t process_output(EncoderOutput& output) = 0;
  virtual std::int32_t send_message(TransformMessage message) = 0;
  // get_event() is the next queued event of an asynchronous transform without waiting.
  virtual std::optional<std::uint32_t> get_event() = 0;
  virtual std::int32_t shutdown() = 0;
};

struct EncoderCandidate {
  std::string name;
  bool hardware = false;
  bool async = false;                  // driven by the "mft-encoder-worker" thread
  std::optional<AdapterLuid> adapter;  // the adapter a hardware transform is bound to
  std::function<CodecResult<std::unique_ptr<EncoderTransform>>()> activate;
};

// make_openh264_encoder_candidate() is the software (synchronous) openh264 transform.
EncoderCandidate make_openh264_encoder_candidate();

}  // namespace media
