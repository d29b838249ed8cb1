/*
 * Converts Bgra8 pictures to Nv12, scaling them first when the input and output sizes differ. Both
 * conversion functions check the surfaces, size the scaling buffer they share and pass output
 * rectangles to convert_rect, which scales and converts the colours. The whole-picture path splits
 * large pictures into bands of rows. The other path maps each changed input rectangle to the
 * output samples that depend on it and converts those one after another.
 */
#include "codec/video_converter.hpp"

#include <algorithm>

#include "codec/color_convert.hpp"

namespace media {

CodecResult<VideoConverter> VideoConverter::create(const FrameDevice& device, std::uint32_t input_width,
                                                   std::uint32_t input_height, std::uint32_t output_width,
                                                   std::uint32_t output_height) {
  if (input_width == 0 || input_height == 0 || output_width == 0 || output_height == 0) {
    return CodecError::processing("converter size " + std::to_string(input_width) + "x" + std::to_string(input_height) +
                                  " -> " + std::to_string(output_width) + "x" + std::to_string(output_height) +
                                  " is empty");
  }
  return VideoConverter(device, input_width, input_height, output_width, output_height);
}

// Surfaces may be larger than the configured sizes: the picture is then their top left part, and
// the rest is neither read nor written.
CodecResult<void> VideoConverter::check_surfaces(const FrameSurface& source, const FrameSurface& destination) const {
  const VideoConverter& c = *this;
  const std::string sizes = std::to_string(c.input_width_) + "x" + std::to_string(c.input_height_);
  if (source.format() != PixelFormat::Bgra8 || source.width() < c.input_width_ || source.height() < c.input_height_) {
    return CodecError::processing("converter input (src " + std::to_string(source.width()) + "x" +
                                  std::to_string(source.height()) + " fmt=" + to_string(source.format()) + ", conv " +
                                  sizes + "): not a Bgra8 surface of the input size");
  }
  if (destination.format() != PixelFormat::Nv12) {
    return CodecError::processing("converter output (dst " + std::to_string(destination.width()) + "x" +
                                  std::to_string(destination.height()) + " fmt=" + to_string(destination.format()) +
                                  "): not an Nv12 surface");
  }
  if (destination.width() < c.output_width_ || destination.height() < c.output_height_) {
    return CodecError::processing("converter output (in " + sizes + " -> out " + std::to_string(c.output_width_) +
                                  "x" + std::to_string(c.output_height_) + ", dst " +
                                  std::to_string(destination.width()) + "x" + std::to_string(destination.height()) +
                                  "): smaller than the output size");
  }
  return {};
}

// `r` is in output pixels, with right and bottom exclusive. Its left and top must be even, because
// the chroma address is derived from them: top 10 and left 6 start at chroma row 5, byte 6, which
// is the U of the fourth pair.
void VideoConverter::convert_rect(const FrameSurface& source, const FrameSurface& destination, PictureRect r) {
  const std::uint8_t* bgra = source.pixels().data();
  std::uint32_t pitch = source.row_pitch();
  if (input_width_ != output_width_ || input_height_ != output_height_) {
    const std::uint32_t scaled_pitch = output_width_ * 4;
    // The buffer is laid out as the whole output picture and only the part in `r` is filled, so
    // bands can share it and the offsets below hold with or without scaling.
    scale_bgra_part(bgra, pitch, input_width_, input_height_, scaled_.data(), scaled_pitch, output_width_,
                    output_height_, r.left, r.right, r.top, r.bottom);
    bgra = scaled_.data();
    pitch = scaled_pitch;
  }
  auto dst = destination.pixels();
  const std::uint32_t dst_pitch = destination.row_pitch();
  bgra_to_nv12_bt709(bgra + std::size_t(r.top) * pitch + std::size_t(r.left) * 4, pitch, r.right - r.left,
                     r.bottom - r.top, dst.data() + std::size_t(r.top) * dst_pitch + r.left, dst_pitch,
                     dst.data() + destination.chroma_offset() + std::size_t(r.top / 2) * dst_pitch + r.left, dst_pitch);
}

CodecResult<void> video_processor_convert(VideoConverter& c, const FrameSurface& source,
                                          const FrameSurface& destination) {
  ORV_TRY(c.check_surfaces(source, destination));
  const std::uint32_t w = c.output_width_, h = c.output_height_;
  // Sized before any band starts: the bands write into this buffer at the same time, and a resize
  // among them could move it.
  if (w != c.input_width_ || h != c.input_height_) c.scaled_.resize(std::size_t(w) * h * 4);
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {  // `begin` is even: rows pair from there
    c.convert_rect(source, destination, {0, begin, w, end});
  };
  // A large picture is converted in bands at once: at 1080p one core needs well over a millisecond,
  // which the encoder's frame budget cannot spare (and scaling it first takes as long again).
  if (std::uint64_t(w) * h < base::SplitWorker::kPicturePixels) {
    rows(0, h);
    return {};
  }
  // The worker is made at the first large picture and kept for the next ones.
  if (!c.bands_) c.bands_ = std::make_unique<base::SplitWorker>("convert", base::SplitWorker::picture_helpers());
  // Bands must begin at even rows, or two of them would write the same chroma row.
  c.bands_->run(h, 2, rows);
  return {};
}

// `changed` is in input pixels, and `destination` must still hold the previous picture's
// conversion, since whatever the rectangles don't reach keeps its old bytes. Overlapping
// rectangles just repeat work.
CodecResult<void> video_processor_convert_changed(VideoConverter& c, const FrameSurface& source,
                                                  const FrameSurface& destination, std::span<const PictureRect> changed) {
  ORV_TRY(c.check_surfaces(source, destination));
  const std::uint32_t w = c.output_width_, h = c.output_height_;
  const bool scales = w != c.input_width_ || h != c.input_height_;
  if (scales) c.scaled_.resize(std::size_t(w) * h * 4);
  for (PictureRect r : changed) {
    // Clamping comes before the empty test, so a rectangle wholly outside the input is skipped and
    // the `- 1` below can't wrap.
    r.right = std::min(r.right, c.input_width_);
    r.bottom = std::min(r.bottom, c.input_height_);
    if (r.right <= r.left || r.bottom <= r.top) continue;
    if (scales) {
      // The output samples that read the changed ones, in whole groups of the scaler's columns.
      const SampleSpan cols = scale_bgra_reach(r.left, r.right - 1, c.input_width_, w);
      // The reach takes and returns inclusive ends, hence `- 1` going in and `+ 1` coming out.
      const SampleSpan rows = scale_bgra_reach(r.top, r.bottom - 1, c.input_height_, h);
      r = {cols.first / kScaleBgraColumns * kScaleBgraColumns, rows.first,
           (cols.last + kScaleBgraColumns) / kScaleBgraColumns * kScaleBgraColumns, rows.last + 1};
    }
    // Even edges: a 2x2 chroma block is converted whole or not at all.
    r.left &= ~1u;
    r.top &= ~1u;
    // Rounds up to even, but never past the picture: at width 161 a right edge of 27 becomes 28,
    // while 161 becomes 162 and is cut back to 161, keeping the odd last column.
    r.right = std::min((std::min(r.right, w) + 1) & ~1u, w);
    r.bottom = std::min((std::min(r.bottom, h) + 1) & ~1u, h);
    c.convert_rect(source, destination, r);
  }
  return {};
}

}  // namespace media
