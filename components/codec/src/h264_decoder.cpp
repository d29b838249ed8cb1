// openh264 as the controller's decoder. All openh264 decoder calls live here.
#include "codec/h264_decoder.hpp"

#include <libyuv/convert_from.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "codec/annexb.hpp"
#include "openh264_encoder.hpp"
#include "openh264_status.hpp"
#include "shutdown_debug.hpp"

namespace media {

namespace {

// Access units beyond this size are refused before they reach the decoder: no screen picture
// comes near it, and a forged length must not make the decoder allocate without bound.
constexpr std::size_t kMaxAccessUnit = 16 * 1024 * 1024;

// Surfaces the decoder keeps: the one on screen, the one queued for it and the one being written.
constexpr std::size_t kSlots = 3;

// open_decoder() creates and initialises a decoder, or names the call that failed and its status.
CodecResult<ISVCDecoder*> open_decoder() {
  ISVCDecoder* d = nullptr;
  if (const long status = WelsCreateDecoder(&d); status != 0 || d == nullptr) {
    return CodecError::format_negotiation("openh264 WelsCreateDecoder: " +
                                          codec_internal::openh264_status(static_cast<int>(status)));
  }
  int trace = WELS_LOG_QUIET;
  d->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = ERROR_CON_DISABLE;  // hand out only correctly decoded pictures
  p.uiTargetDqLayer = UCHAR_MAX;
  if (const long status = d->Initialize(&p); status != 0) {
    WelsDestroyDecoder(d);
    return CodecError::format_negotiation("openh264 decoder Initialize: " +
                                          codec_internal::openh264_status(static_cast<int>(status)));
  }
  return d;
}

}  // namespace

struct H264Decoder::Impl {
  std::string name = "OpenH264 Decoder";
  std::vector<FrameSurface> slots;  // surfaces decoded into, reused once nobody else holds them
  FrameDevice device;
  ISVCDecoder* decoder = nullptr;
  std::thread::id owner = std::this_thread::get_id();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> prepared_sps;  // of the stream decoder_prepare() readied the decoder for
  bool awaiting_idr = false;
  bool shut_down = false;

  explicit Impl(FrameDevice d) : device(std::move(d)) {}
  ~Impl() {
    slots.clear();
    if (decoder == nullptr) return;
    // The owner thread shuts the decoder down before releasing it; any other thread only releases it.
    const bool owned = !shut_down && std::this_thread::get_id() == owner;
    const bool debug = owned && codec_internal::shutdown_debug_enabled();
    if (owned) {
      shut_down = true;
      const auto status = static_cast<std::int32_t>(decoder->Uninitialize());
      if (debug) codec_internal::shutdown_debug_line("Uninitialize", status);
    }
    WelsDestroyDecoder(decoder);
    if (debug) codec_internal::shutdown_debug_line("WelsDestroyDecoder", 0);
  }
};

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::~H264Decoder() = default;
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;

CodecResult<H264Decoder> create_h264_decoder(const FrameDevice& device) {
  auto impl = std::make_unique<H264Decoder::Impl>(device);
  ORV_ASSIGN_OR_RETURN(impl->decoder, open_decoder());
  return H264Decoder(std::move(impl));
}

std::string decoder_describe(const H264Decoder& decoder) {
  const auto& d = decoder.impl();
  return d.name + " (software, " + std::to_string(d.width) + "x" + std::to_string(d.height) + ", CPU)";
}

void decoder_bind_thread(H264Decoder& decoder) { decoder.impl().owner = std::this_thread::get_id(); }

CodecResult<void> decoder_flush(H264Decoder& decoder) {
  auto& d = decoder.impl();
  // openh264 decodes one unit in, one picture out, so it holds no pending input to drop; the IDR
  // picture that the gate waits for drops every reference picture by itself. Building a fresh
  // decoder here instead cost a busy machine hundreds of milliseconds per flush, and more for the
  // first picture it then decoded: the frames that queued meanwhile overflowed, their gap flushed
  // again, and the video never recovered.
  d.awaiting_idr = true;
  return {};
}

CodecResult<void> decoder_prepare(H264Decoder& decoder, const EncoderConfig& config) {
  auto& d = decoder.impl();
  // One encoder thread: the host's sliced encoder writes the same sequence parameters, and this one
  // is made faster.
  ORV_ASSIGN_OR_RETURN(auto encoder, codec_internal::OpenH264Session::open(config, codec_internal::EncoderThreads::One));
  auto blank = FrameSurface::create(d.device, config.width, config.height, PixelFormat::Nv12);
  if (!blank.ok()) return CodecError::processing(blank.error().to_string());
  ORV_ASSIGN_OR_RETURN(auto key, encoder->encode(*blank, 0, true));
  encoder->close();
  if (!key) return CodecError::processing("the encoder skipped the blank key frame");
  d.awaiting_idr = false;
  ORV_ASSIGN_OR_RETURN(auto picture, decoder_decode(decoder, key->bytes, 0, 0));
  // Every surface the running stream will take, made (and zeroed) now.
  for (std::size_t i = 1; i < kSlots; ++i) {
    auto surface = FrameSurface::create(d.device, picture.surface.width(), picture.surface.height(), PixelFormat::Nv12);
    if (!surface.ok()) return CodecError::processing(surface.error().to_string());
    d.slots.push_back(std::move(surface).value());
  }
  const auto sps = annexb_sequence_parameters(key->bytes);
  d.prepared_sps.assign(sps.begin(), sps.end());
  d.awaiting_idr = true;
  return {};
}

bool decoder_prepared_for(const H264Decoder& decoder, std::span<const std::uint8_t> unit) {
  const auto& d = decoder.impl();
  const auto sps = annexb_sequence_parameters(unit);
  return !d.prepared_sps.empty() && std::equal(sps.begin(), sps.end(), d.prepared_sps.begin(), d.prepared_sps.end());
}

CodecResult<DecodedFrame> decoder_decode(H264Decoder& decoder, std::span<const std::uint8_t> unit,
                                         std::uint64_t frame_id, std::uint64_t pts_us) {
  auto& d = decoder.impl();
  if (d.awaiting_idr) {
    if (!annexb_has_idr(unit)) return CodecError::dropped_after_reset("frame " + std::to_string(frame_id) + " is not an IDR");
    d.awaiting_idr = false;
  }
  if (d.decoder == nullptr) return CodecError::not_ready("decoder unavailable");
  if (unit.empty() || unit.size() > kMaxAccessUnit) {
    return CodecError::processing("access unit of " + std::to_string(unit.size()) + " bytes refused");
  }
  std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state =
      d.decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  if (info.iBufferStatus != 1) {
    if (state != dsErrorFree) {
      return CodecError::processing("openh264 DecodeFrameNoDelay: " +
                                    codec_internal::decoding_state(static_cast<unsigned>(state)));
    }
    return CodecError::timeout("decoder needs more input (expected one-in-one-out)");
  }
  const auto& sys = info.UsrData.sSystemBuffer;
  const std::uint32_t w = static_cast<std::uint32_t>(std::max(sys.iWidth, 2));
  const std::uint32_t h = static_cast<std::uint32_t>(std::max(sys.iHeight, 2));
  d.width = static_cast<std::uint32_t>(sys.iWidth);
  d.height = static_cast<std::uint32_t>(sys.iHeight);
  // The present thread may still show an earlier picture: write only a surface nobody else holds.
  FrameSurface* target = nullptr;
  for (auto& slot : d.slots) {
    if (slot.width() == w && slot.height() == h && !slot.is_shared()) {
      target = &slot;
      break;
    }
  }
  if (target == nullptr) {
    auto created = FrameSurface::create(d.device, w, h, PixelFormat::Nv12);
    if (!created.ok()) return CodecError::processing(created.error().to_string());
    if (d.slots.size() >= kSlots) d.slots.erase(d.slots.begin());
    d.slots.push_back(std::move(created).value());
    target = &d.slots.back();
  }
  // Strided I420 into the surface's NV12 planes. A picture narrower or shorter than two pixels (a
  // cropped stream) leaves the rest of the surface zero.
  const int vw = std::min<int>(sys.iWidth, static_cast<int>(w)), vh = std::min<int>(sys.iHeight, static_cast<int>(h));
  auto px = target->pixels();
  const int pitch = static_cast<int>(target->row_pitch());
  if (vw != static_cast<int>(w) || vh != static_cast<int>(h)) std::fill(px.begin(), px.end(), std::uint8_t{0});
  if (vw > 0 && vh > 0) {
    libyuv::I420ToNV12(planes[0], sys.iStride[0], planes[1], sys.iStride[1], planes[2], sys.iStride[1], px.data(), pitch,
                       px.data() + target->chroma_offset(), pitch, vw, vh);
  }
  return DecodedFrame{frame_id, pts_us, *target, w, h};
}

}  // namespace media
