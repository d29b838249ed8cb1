#include "codec/h264_encoder.hpp"

#include <algorithm>
#include <thread>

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

// The pool slot to convert into: the next one that no consumer still holds, or a fresh surface in
// its place when every slot is held (on the CPU device nothing orders a write after a reader).
CodecResult<FrameSurface> take_nv12_slot(H264Encoder::Impl& e) {
  while (e.pool.size() < 4) {
    auto s = FrameSurface::create(e.device, e.config.width, e.config.height, PixelFormat::Nv12);
    if (!s.ok()) return CodecError::device_lost(s.error().to_string());
    e.pool.push_back(std::move(s).value());
  }
  for (std::size_t i = 0; i < e.pool.size(); ++i) {
    const std::size_t slot = (e.next_slot + i) % e.pool.size();
    if (!e.pool[slot].is_shared()) {
      e.next_slot = (slot + 1) % e.pool.size();
      return e.pool[slot];
    }
  }
  const std::size_t slot = e.next_slot;
  auto fresh = FrameSurface::create(e.device, e.config.width, e.config.height, PixelFormat::Nv12);
  if (!fresh.ok()) return CodecError::device_lost(fresh.error().to_string());
  e.pool[slot] = std::move(fresh).value();
  e.next_slot = (slot + 1) % e.pool.size();
  return e.pool[slot];
}

}  // namespace

CodecResult<H264Encoder> create_h264_encoder(const GpuDevice& device, const EncoderConfig& config) {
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
      ORV_ASSIGN_OR_RETURN(auto converter, VideoConverter::create(e.device, src.width(), src.height(),
                                                                 e.config.width, e.config.height));
      e.converter = std::move(converter);
    }
    ORV_ASSIGN_OR_RETURN(FrameSurface nv12, take_nv12_slot(e));
    auto converted = video_processor_convert(*e.converter, src, nv12);
    if (!converted.ok()) return CodecError::processing(converted.error().to_string());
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
