// VideoConverter: converts a whole Bgra8 surface of the input size into an Nv12 surface of the output
// size (scaling and the BT.709 limited-range matrix) in one call.
//
// Used by one thread at a time (the encoder's owner). On the CPU device the conversion has finished
// when the call returns; a large picture is converted in bands of rows at once, on helper threads
// that the converter owns.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/split_worker.hpp"

#include "codec/codec_error.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

class VideoConverter {
 public:
  // create() fails only for a zero size.
  static CodecResult<VideoConverter> create(const GpuDevice& device, std::uint32_t input_width,
                                            std::uint32_t input_height, std::uint32_t output_width,
                                            std::uint32_t output_height);

  std::uint32_t input_width() const { return input_width_; }
  std::uint32_t input_height() const { return input_height_; }
  std::uint32_t output_width() const { return output_width_; }
  std::uint32_t output_height() const { return output_height_; }

 private:
  friend CodecResult<void> video_processor_convert(VideoConverter&, const FrameSurface&, const FrameSurface&);
  VideoConverter(GpuDevice device, std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh)
      : device_(std::move(device)), input_width_(iw), input_height_(ih), output_width_(ow), output_height_(oh) {}
  GpuDevice device_;
  std::uint32_t input_width_;
  std::uint32_t input_height_;
  std::uint32_t output_width_;
  std::uint32_t output_height_;
  std::vector<std::uint8_t> scaled_;  // BGRA at the output size, reused between calls
  std::unique_ptr<base::SplitWorker> bands_;  // large pictures only, made at their first conversion
};

// video_processor_convert() scales the input-size area of `source` (Bgra8) into the output-size area
// of `destination` (Nv12). Surfaces that do not hold those areas fail with Processing, naming the
// surface and the sizes ("converter output (in {}x{} -> out {}x{}, dst {}x{}): smaller than the output
// size").
CodecResult<void> video_processor_convert(VideoConverter& converter, const FrameSurface& source,
                                          const FrameSurface& destination);

}  // namespace media
