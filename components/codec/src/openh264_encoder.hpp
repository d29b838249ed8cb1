// One openh264 encoder instance, configured for a size, frame rate, bitrate and key-frame interval,
// with live bitrate and interval changes. All openh264 encoder calls live in openh264_encoder.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/codec_error.hpp"
#include "codec/h264_encoder.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media::codec_internal {

struct EncoderOutput {
  std::vector<std::uint8_t> bytes;  // one Annex B access unit
  bool key_frame = false;
};

// How many threads an encoder works on: as many slices as its size wants (the host's), or one, which
// writes the same sequence parameters and is made in about half the time.
enum class EncoderThreads { BySize, One };

class OpenH264Session {
 public:
  // open() creates and initialises an encoder; FormatNegotiation with the refusing call otherwise.
  static CodecResult<std::unique_ptr<OpenH264Session>> open(const EncoderConfig& config,
                                                            EncoderThreads threads = EncoderThreads::BySize);
  ~OpenH264Session();  // destroys the encoder without the shutdown calls when close() did not run
  OpenH264Session(const OpenH264Session&) = delete;
  OpenH264Session& operator=(const OpenH264Session&) = delete;

  // Live changes; a refused one leaves the encoder as it was (Processing with openh264's status).
  CodecResult<void> set_bitrate(std::uint32_t bitrate_bps);
  CodecResult<void> set_key_frame_interval(std::uint32_t frames);

  // encode() encodes one Nv12 picture of the configured size; nothing when openh264 skipped it.
  CodecResult<std::optional<EncoderOutput>> encode(const FrameSurface& nv12, std::int64_t timestamp_ms,
                                                   bool force_key_frame);

  // close() uninitialises and destroys the encoder, writing the shutdown debug lines when enabled.
  void close();

 private:
  struct Encoder;
  explicit OpenH264Session(std::unique_ptr<Encoder> encoder);
  std::unique_ptr<Encoder> encoder_;
};

}  // namespace media::codec_internal
