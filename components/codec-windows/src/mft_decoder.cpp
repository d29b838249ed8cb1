// openh264 as the decoder transform. All openh264 decoder calls live here.
#include "codec/mft_decoder.hpp"

#include <wels/codec_api.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "codec/annexb.hpp"

namespace media {

namespace {

// Access units beyond this size are refused before they reach the decoder: no screen picture
// comes near it, and a forged length must not make the decoder allocate without bound.
constexpr std::size_t kMaxAccessUnit = 16 * 1024 * 1024;

// Returns an initialised decoder, or null if creation or initialisation fails; a decoder that was
// created but not initialised is destroyed here. The caller owns the result and gives it back
// through close_decoder().
ISVCDecoder* open_decoder() {
  ISVCDecoder* d = nullptr;
  if (WelsCreateDecoder(&d) != 0 || d == nullptr) return nullptr;
  int trace = WELS_LOG_QUIET;
  d->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  p.eEcActiveIdc = ERROR_CON_DISABLE;  // hand out only correctly decoded pictures
  p.uiTargetDqLayer = UCHAR_MAX;
  if (d->Initialize(&p) != 0) {
    WelsDestroyDecoder(d);
    return nullptr;
  }
  return d;
}

// Accepts null because a failed reopen in decoder_flush() leaves the pointer null, and the
// destructor of Impl still passes it here.
void close_decoder(ISVCDecoder* d) {
  if (d == nullptr) return;
  d->Uninitialize();
  WelsDestroyDecoder(d);
}

void shutdown_debug(const char* step) {
  if (std::getenv("OV_CODEC_SHUTDOWN_DEBUG") != nullptr) base::diag("[codec-shutdown] ", std::string(step) + ": Ok(())");
}

}  // namespace

struct MftDecoder::Impl {
  std::string name = "OpenH264 Decoder";
  // Surface kept from one picture to the next so that uploads can reuse it. decoder_decode() lets
  // go of it when someone else still holds it.
  std::optional<FrameSurface> upload_slot;
  GpuDevice device;
  ISVCDecoder* decoder = nullptr;
  // The creating thread until decoder_bind_thread() names another; the destructor compares it with
  // its own thread.
  std::thread::id owner = std::this_thread::get_id();
  // Size of the last decoded picture, 0x0 until there is one; decoder_describe() reports it.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Set by a flush and cleared by the next unit that holds an IDR; units before that one are
  // refused.
  bool awaiting_idr = false;
  bool shut_down = false;

  explicit Impl(GpuDevice d) : device(std::move(d)) {}
  ~Impl() {
    // The owner check covers only the step log. The surface and the decoder are released on
    // whichever thread destroys the object.
    if (!shut_down && std::this_thread::get_id() == owner) {
      shut_down = true;
      for (const char* step : {"DRAIN", "END_OF_STREAM", "END_STREAMING", "DETACH_D3D_MANAGER", "IMFShutdown"}) {
        shutdown_debug(step);
      }
    }
    upload_slot.reset();
    close_decoder(decoder);
  }
};

MftDecoder::MftDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MftDecoder::~MftDecoder() = default;
MftDecoder::MftDecoder(MftDecoder&&) noexcept = default;
MftDecoder& MftDecoder::operator=(MftDecoder&&) noexcept = default;

CodecResult<MftDecoder> create_mft_decoder(const GpuDevice& device, bool /*use_dxva*/) {
  auto impl = std::make_unique<MftDecoder::Impl>(device);
  impl->decoder = open_decoder();
  if (impl->decoder == nullptr) {
    return CodecError::format_negotiation("no usable H.264 decoder MFT; candidates tried:  [OpenH264 Decoder]: " +
                                          CodecError::format_negotiation(platform_message(kEOutOfMemory)).to_string());
  }
  return MftDecoder(std::move(impl));
}

std::string decoder_describe(const MftDecoder& decoder) {
  const auto& d = decoder.impl();
  return d.name + " (software, " + std::to_string(d.width) + "x" + std::to_string(d.height) + ", CPU)";
}

void decoder_bind_thread(MftDecoder& decoder) { decoder.impl().owner = std::this_thread::get_id(); }

// Drops all decoding state, after which decoder_decode() turns units away until an IDR arrives. If
// the reopen fails, the decoder stays null and that IDR is answered with "decoder unavailable";
// another flush tries to open it again.
CodecResult<void> decoder_flush(MftDecoder& decoder) {
  auto& d = decoder.impl();
  d.awaiting_idr = true;
  // openh264 has no flush: a fresh decoder drops every reference picture it held.
  close_decoder(d.decoder);
  d.decoder = open_decoder();
  if (d.decoder == nullptr) return CodecError::processing(platform_message(kEOutOfMemory));
  return {};
}

// Takes one access unit and returns one picture: the unit is checked, decoded to I420 planes owned
// by openh264, repacked as NV12 and uploaded to the slot surface.
CodecResult<DecodedFrame> decoder_decode(MftDecoder& decoder, std::span<const std::uint8_t> unit,
                                         std::uint64_t frame_id, std::uint64_t pts_us) {
  auto& d = decoder.impl();
  if (d.awaiting_idr) {
    if (!annexb_has_idr(unit)) return CodecError::dropped_after_reset("frame " + std::to_string(frame_id) + " is not an IDR");
    d.awaiting_idr = false;
  }
  if (d.decoder == nullptr) return CodecError::not_ready("decoder unavailable");
  // The upper bound also keeps the cast to int below in range.
  if (unit.empty() || unit.size() > kMaxAccessUnit) return CodecError::processing(platform_message(kEInvalidArg));
  std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state =
      d.decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  // A status of 1 means the planes hold a picture. The decoder state is looked at only without
  // one, to tell a real error from a decoder that wants more data.
  if (info.iBufferStatus != 1) {
    if (state != dsErrorFree) {
      char text[64];
      std::snprintf(text, sizeof text, "ProcessOutput: decoder state 0x%x", static_cast<unsigned>(state));
      return CodecError::processing(text);
    }
    return CodecError::timeout("decoder needs more input (expected one-in-one-out)");
  }
  const auto& sys = info.UsrData.sSystemBuffer;
  // The frame is at least 2x2 even if the decoder reports less, so the copy loops below are
  // bounded by both the frame size and the reported size.
  const std::uint32_t w = static_cast<std::uint32_t>(std::max(sys.iWidth, 2));
  const std::uint32_t h = static_cast<std::uint32_t>(std::max(sys.iHeight, 2));
  d.width = static_cast<std::uint32_t>(sys.iWidth);
  d.height = static_cast<std::uint32_t>(sys.iHeight);
  // Strided I420 into the packed NV12 layout: luma rows of w bytes, then interleaved chroma rows of
  // w bytes; a short frame buffer (odd height) ends the chroma early.
  CpuFrame frame = CpuFrame::make_nv12(w, h);
  const int ys = sys.iStride[0], cs = sys.iStride[1];
  for (std::uint32_t r = 0; r < h && r < static_cast<std::uint32_t>(sys.iHeight); ++r) {
    // Source rows are a stride apart, destination rows exactly w. With a width of 1920 and a
    // stride of 1984, row 2 is read at offset 3968 and written at 3840.
    std::memcpy(frame.data.data() + std::size_t(r) * w, planes[0] + std::size_t(r) * ys, std::min<std::uint32_t>(w, sys.iWidth));
  }
  std::uint8_t* uv = frame.data.data() + std::size_t(w) * h;
  const std::size_t uv_bytes = frame.data.size() - std::size_t(w) * h;
  // Rounds up so that an odd last luma row keeps its chroma: 1081 rows give 541 chroma rows.
  const std::uint32_t chroma_rows = (std::min<std::uint32_t>(h, sys.iHeight) + 1) / 2;
  for (std::uint32_t r = 0; r < chroma_rows; ++r) {
    const std::uint8_t* u = planes[1] + std::size_t(r) * cs;
    const std::uint8_t* v = planes[2] + std::size_t(r) * cs;
    for (std::uint32_t x = 0; x < w && x < static_cast<std::uint32_t>(sys.iWidth); x += 2) {
      const std::size_t at = std::size_t(r) * w + x;
      if (at < uv_bytes) uv[at] = u[x / 2];
      // With an odd w the last V has no room in its row. For w = 5 and x = 4, U goes to offset 4
      // of the row, and V would land on offset 5, the first byte of the next row.
      if (at + 1 < uv_bytes && x + 1 < w) uv[at + 1] = v[x / 2];
    }
  }
  // The present thread may still show the last picture: never write a surface someone holds.
  if (d.upload_slot && d.upload_slot->is_shared()) d.upload_slot.reset();
  auto uploaded = upload_nv12(d.device, frame, d.upload_slot);
  if (!uploaded.ok()) return CodecError::processing(uploaded.error().to_string());
  // The slot is dereferenced unchecked, so a successful upload_nv12() has to leave it filled.
  return DecodedFrame{frame_id, pts_us, *d.upload_slot, w, h};
}

}  // namespace media
