// The controller's H.264 decoder: one Annex B access unit in, at most one Nv12 picture out, with an
// IDR gate after every flush. Decoding runs on the CPU (openh264); pictures are uploaded into an Nv12
// surface that the present thread shows.
//
// Used by one thread at a time; decoder_bind_thread() makes the calling thread the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "codec/codec_error.hpp"
#include "codec/h264_encoder.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

struct DecodedFrame {
  std::uint64_t frame_id = 0;
  std::uint64_t pts_us = 0;
  FrameSurface surface;  // Nv12
  std::uint32_t visible_width = 0;
  std::uint32_t visible_height = 0;
};

class H264Decoder {
 public:
  struct Impl;
  explicit H264Decoder(std::unique_ptr<Impl> impl);
  ~H264Decoder();  // decoder_shutdown: the transform is shut down on the owner thread
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// create_h264_decoder() makes the decoder; FormatNegotiation with the openh264 call that failed.
CodecResult<H264Decoder> create_h264_decoder(const FrameDevice& device);

// decoder_describe() is "{name} (software, {w}x{h}, CPU)": openh264 decodes on the CPU.
std::string decoder_describe(const H264Decoder& decoder);
void decoder_bind_thread(H264Decoder& decoder);

// decoder_flush() drops what the decoder holds and waits for the next IDR picture.
CodecResult<void> decoder_flush(H264Decoder& decoder);

// decoder_decode() decodes one access unit. Errors: DroppedAfterReset "frame {} is not an IDR" while
// waiting for an IDR; Timeout "decoder needs more input (expected one-in-one-out)" when the unit
// yields no picture; Processing for malformed input.
CodecResult<DecodedFrame> decoder_decode(H264Decoder& decoder, std::span<const std::uint8_t> access_unit,
                                         std::uint64_t frame_id, std::uint64_t pts_us);

// decoder_prepare() readies the decoder for the stream that an encoder of `config` makes, so that the
// stream's first picture decodes as fast as the later ones: it decodes, and throws away, a blank key
// frame from such an encoder, on which openh264 allocates its pictures of that size, and makes the
// surfaces for it. A decoder's first picture of a new size costs several times a later one, most of
// it in first touching the new memory (150 to 300 ms against 20 for a 2560x1440 key frame on a busy
// machine). Slow itself, so run it away from the thread that decodes the running stream. The
// decoder then waits for an IDR, as after a flush. Errors: those of the encoder and of decoding.
CodecResult<void> decoder_prepare(H264Decoder& decoder, const EncoderConfig& config);

// decoder_prepared_for() is true when the access unit carries the sequence parameters of the last
// decoder_prepare()'s key frame: it starts the stream that the decoder was readied for.
bool decoder_prepared_for(const H264Decoder& decoder, std::span<const std::uint8_t> access_unit);

}  // namespace media
