#include "codec/h264_encoder.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "codec/video_converter.hpp"
#include "encoder_impl.hpp"

namespace media {

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::~H264Encoder() = default;
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
const EncoderConfig& H264Encoder::config() const { return impl_->config; }
const std::string& H264Encoder::name() const { return impl_->name; }
bool H264Encoder::key_frame_pending() const { return impl_->key_frame_pending; }

namespace {

// The pool slot to convert into: `converted`, the one holding the last frame's conversion, while no
// consumer still holds it (so that only what changed needs converting), else the next one that no
// consumer holds, or a fresh surface in its place when every slot is held (on the CPU device nothing
// orders a write after a reader).
CodecResult<std::size_t> take_nv12_slot(H264Encoder::Impl& e, std::optional<std::size_t> converted) {
  while (e.pool.size() < 4) {
    auto s = FrameSurface::create(e.device, e.config.width, e.config.height, PixelFormat::Nv12);
    if (!s.ok()) return CodecError::device_lost(s.error().to_string());
    e.pool.push_back(std::move(s).value());
  }
  if (converted && *converted < e.pool.size() && !e.pool[*converted].is_shared()) return *converted;
  for (std::size_t i = 0; i < e.pool.size(); ++i) {
    const std::size_t slot = (e.next_slot + i) % e.pool.size();
    if (!e.pool[slot].is_shared()) {
      e.next_slot = (slot + 1) % e.pool.size();
      return slot;
    }
  }
  const std::size_t slot = e.next_slot;
  auto fresh = FrameSurface::create(e.device, e.config.width, e.config.height, PixelFormat::Nv12);
  if (!fresh.ok()) return CodecError::device_lost(fresh.error().to_string());
  e.pool[slot] = std::move(fresh).value();
  e.next_slot = (slot + 1) % e.pool.size();
  return slot;
}

// Changes covering at least a quarter of the picture are converted whole, in bands on the
// converter's helpers; smaller ones on the caller's thread alone.
bool worth_converting_whole(const std::vector<PictureRect>& changed, std::uint32_t width, std::uint32_t height) {
  std::uint64_t area = 0;
  for (const PictureRect& r : changed) {
    if (r.right > r.left && r.bottom > r.top) area += std::uint64_t(r.right - r.left) * (r.bottom - r.top);
  }
  return area * 4 >= std::uint64_t(width) * height;
}

}  // namespace

CodecResult<H264Encoder> create_h264_encoder(const FrameDevice& device, const EncoderConfig& config) {
  auto impl = std::make_unique<H264Encoder::Impl>(device);
  impl->config = config;
  ORV_ASSIGN_OR_RETURN(impl->session, codec_internal::OpenH264Session::open(config));
  ORV_ASSIGN_OR_RETURN(auto converter,
                       VideoConverter::create(device, config.width, config.height, config.width, config.height));
  impl->converter = std::move(converter);
  return H264Encoder(std::move(impl));
}

CodecResult<EncodedFrame> encoder_encode_frame(H264Encoder& encoder, const EncoderFrame& frame, bool force_key_frame) {
  H264Encoder::Impl& e = encoder.impl();
  bool force = force_key_frame;
  if (!force_key_frame) {
    force = e.key_frame_pending;
    e.key_frame_pending = false;
  }
  auto result = [&]() -> CodecResult<EncodedFrame> {
    const FrameSurface& src = frame.surface;
    if (!e.converter || src.width() != e.converter->input_width() || src.height() != e.converter->input_height()) {
      e.converted_slot.reset();
      ORV_ASSIGN_OR_RETURN(auto converter, VideoConverter::create(e.device, src.width(), src.height(),
                                                                 e.config.width, e.config.height));
      e.converter = std::move(converter);
    }
    // Into the slot that holds the previous frame, only the changes are converted.
    const std::optional<std::size_t> previous = std::exchange(e.converted_slot, std::nullopt);
    ORV_ASSIGN_OR_RETURN(const std::size_t slot, take_nv12_slot(e, previous));
    const FrameSurface nv12 = e.pool[slot];
    const bool only_changes = frame.changed && previous == slot &&
                              !worth_converting_whole(*frame.changed, e.config.width, e.config.height);
    auto converted = only_changes ? video_processor_convert_changed(*e.converter, src, nv12, *frame.changed)
                                  : video_processor_convert(*e.converter, src, nv12);
    if (!converted.ok()) return CodecError::processing(converted.error().to_string());
    e.converted_slot = slot;
    const std::int64_t timestamp_ms = e.next_timestamp_us / 1000;
    e.next_timestamp_us += 1'000'000 / std::max<std::uint32_t>(e.config.fps, 1);
    ORV_ASSIGN_OR_RETURN(auto out, e.session->encode(nv12, timestamp_ms, force));
    if (!out) return CodecError::timeout("openh264 skipped the frame");
    return EncodedFrame{std::move(out->bytes), frame.tag, out->key_frame};
  }();
  // A requested key frame stays requested until a key frame actually comes out.
  if (force && !(result.ok() && result->key_frame)) e.key_frame_pending = true;
  return result;
}

std::string encoder_describe(const H264Encoder& encoder) {
  const auto& c = encoder.config();
  return encoder.name() + " (software, " + std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
         std::to_string(c.fps) + "fps, " + std::to_string(c.bitrate_bps) + " bps CBR, GOP " +
         std::to_string(c.gop_size) + ")";
}

void encoder_bind_thread(H264Encoder& encoder) { encoder.impl().owner = std::this_thread::get_id(); }

}  // namespace media
