// VideoConverter: converts a whole Bgra8 surface of the input size into an Nv12 surface of the output
// size (scaling and the BT.709 limited-range matrix) in one call.
//
// Used by one thread at a time (the encoder's owner). On the CPU device the conversion has finished
// when the call returns; a large picture is converted in bands of rows at once, on helper threads
// that the converter owns. A picture that is scaled is scaled and converted band by band, each band
// converted while its scaled rows are still in the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/split_worker.hpp"

#include "codec/codec_error.hpp"
#include "frame_surface/frame_surface.hpp"

namespace media {

// A rectangle of a picture in pixels: columns [left, right), rows [top, bottom).
struct PictureRect {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PictureRect&) const = default;
};

class VideoConverter {
 public:
  // create() fails only for a zero size.
  static CodecResult<VideoConverter> create(const FrameDevice& device, std::uint32_t input_width,
                                            std::uint32_t input_height, std::uint32_t output_width,
                                            std::uint32_t output_height);

  std::uint32_t input_width() const { return input_width_; }
  std::uint32_t input_height() const { return input_height_; }
  std::uint32_t output_width() const { return output_width_; }
  std::uint32_t output_height() const { return output_height_; }

 private:
  friend CodecResult<void> video_processor_convert(VideoConverter&, const FrameSurface&, const FrameSurface&);
  friend CodecResult<void> video_processor_convert_changed(VideoConverter&, const FrameSurface&, const FrameSurface&,
                                                           std::span<const PictureRect>);
  VideoConverter(FrameDevice device, std::uint32_t iw, std::uint32_t ih, std::uint32_t ow, std::uint32_t oh)
      : device_(std::move(device)), input_width_(iw), input_height_(ih), output_width_(ow), output_height_(oh) {}
  // Processing with the step text when the surfaces do not hold the input and output areas.
  CodecResult<void> check_surfaces(const FrameSurface& source, const FrameSurface& destination) const;
  // Converts the output rectangle `r` (even left and top, right and bottom even or the output's edge)
  // of `source` into `destination`, scaling it first into scaled_ when the sizes differ.
  void convert_rect(const FrameSurface& source, const FrameSurface& destination, PictureRect r);
  FrameDevice device_;
  std::uint32_t input_width_;
  std::uint32_t input_height_;
  std::uint32_t output_width_;
  std::uint32_t output_height_;
  std::vector<std::uint8_t> scaled_;  // BGRA at the output size, reused between calls; each band or
                                      // changed rectangle scales into its own place
  std::unique_ptr<base::SplitWorker> bands_;  // large pictures only, made at their first conversion
};

// video_processor_convert() scales the input-size area of `source` (Bgra8) into the output-size area
// of `destination` (Nv12). Surfaces that do not hold those areas fail with Processing, naming the
// surface and the sizes ("converter output (in {}x{} -> out {}x{}, dst {}x{}): smaller than the output
// size").
CodecResult<void> video_processor_convert(VideoConverter& converter, const FrameSurface& source,
                                          const FrameSurface& destination);

// video_processor_convert_changed() converts only the `changed` rectangles of `source` (clipped to
// the picture, widened to even rows and columns, where chroma samples begin), for a `destination`
// that holds the conversion of a picture that differs from `source` nowhere else. What it writes is
// what video_processor_convert() would write there. A converter that scales writes the part of the
// output that reads the changed rectangles (a little more: whole groups of columns of the scaler's
// vector kernels). The surfaces are checked, and fail, as video_processor_convert() checks them.
CodecResult<void> video_processor_convert_changed(VideoConverter& converter, const FrameSurface& source,
                                                  const FrameSurface& destination, std::span<const PictureRect> changed);

}  // namespace media
