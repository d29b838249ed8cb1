// openh264 as the host's encoder. All openh264 encoder calls live here.
#include "openh264_encoder.hpp"

#include <libyuv/planar_functions.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <string>

#include "openh264_status.hpp"
#include "shutdown_debug.hpp"

namespace media::codec_internal {

namespace {

// Real-time camera mode: on desktop content it measured two to three times faster than the
// screen-content mode at no loss of quality.
constexpr EUsageType kUsage = CAMERA_VIDEO_REAL_TIME;

std::string call_failed(const char* call, int status) {
  return std::string("openh264 ") + call + ": " + openh264_status(status);
}

}  // namespace

struct OpenH264Session::Encoder {
  ISVCEncoder* encoder = nullptr;
  bool initialized = false;
  std::uint32_t width = 0, height = 0;
  int bitrate = 0;
  int gop = 0;
  std::vector<std::uint8_t> chroma;  // U plane, then V plane

  ~Encoder() {
    if (encoder == nullptr) return;
    if (initialized) encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
};

OpenH264Session::OpenH264Session(std::unique_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}
OpenH264Session::~OpenH264Session() = default;

CodecResult<std::unique_ptr<OpenH264Session>> OpenH264Session::open(const EncoderConfig& config,
                                                                     EncoderThreads threads_wanted) {
  if (config.width == 0 || config.height == 0) {
    return CodecError::format_negotiation("encoder size " + std::to_string(config.width) + "x" +
                                          std::to_string(config.height) + " is empty");
  }
  auto owned = std::make_unique<Encoder>();
  Encoder& e = *owned;
  if (const int status = WelsCreateSVCEncoder(&e.encoder); status != 0 || e.encoder == nullptr) {
    e.encoder = nullptr;
    return CodecError::format_negotiation(call_failed("WelsCreateSVCEncoder", status));
  }
  e.width = config.width;
  e.height = config.height;
  e.bitrate = static_cast<int>(std::min<std::uint32_t>(config.bitrate_bps, INT32_MAX));
  e.gop = static_cast<int>(std::min<std::uint32_t>(config.gop_size, INT32_MAX));
  SEncParamExt p;
  e.encoder->GetDefaultParams(&p);
  p.iUsageType = kUsage;
  p.iPicWidth = static_cast<int>(config.width);
  p.iPicHeight = static_cast<int>(config.height);
  p.iTargetBitrate = e.bitrate;
  p.iMaxBitrate = e.bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(std::max<std::uint32_t>(config.fps, 1));
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.uiIntraPeriod = static_cast<unsigned>(e.gop);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iEntropyCodingModeFlag = 0;
  // One output per input: a skipped frame would leave its tag without an access unit.
  p.bEnableFrameSkip = false;
  // Four slices on their own threads from 1080p up, where one thread leaves no headroom in a 60 fps
  // frame (a 1080p desktop frame, conversion included, measured 7.6 ms on one thread, 6.5 on two and
  // 5.7 on four, for about one per cent more bits); camera mode barely gains at smaller sizes.
  // Although a frame waits for its slowest slice, four threads also keep the p95 lowest, or equal, on
  // two to eight cores idle and beside one busy thread per core (1080p desktop scenes): two threads
  // took a smaller share of a loaded machine (p95 17.6 against 19.2 ms on two cores, 13.4 against 15.4
  // on four), eight or more slices cost 10 to 35 % more bits on a typical desktop without a steady
  // gain, and openh264 takes no more than four threads.
  const bool sliced = threads_wanted == EncoderThreads::BySize && std::uint64_t(config.width) * config.height >= 1920ull * 1080;
  const int threads = sliced ? 4 : 1;
  p.iMultipleThreadIdc = threads;
  // Slices of a fixed share of the rows. openh264's load balancing, which moves slice borders from
  // frame to frame after the time each slice took, made a 1080p frame 1.2 to 1.6 ms slower, in full
  // motion and on a typical desktop alike, at the same rate and quality there (a near-static screen
  // takes about 9 % more bits with fixed borders).
  p.bUseLoadBalancing = false;
  // Screen text gains nothing from the deblocking filter, which softens glyph edges, and it costs
  // about a sixth of the encoding (and of the decoding) work.
  p.iLoopFilterDisableIdc = 1;
  auto& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = p.fMaxFrameRate;
  layer.iSpatialBitrate = e.bitrate;
  layer.iMaxSpatialBitrate = e.bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
  int trace = WELS_LOG_QUIET;
  e.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (const int status = e.encoder->InitializeExt(&p); status != 0) {
    return CodecError::format_negotiation(call_failed("InitializeExt", status));
  }
  e.initialized = true;
  int format = videoFormatI420;
  e.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  const std::size_t chroma = std::size_t((config.width + 1) / 2) * ((config.height + 1) / 2);
  e.chroma.resize(2 * chroma);
  return std::unique_ptr<OpenH264Session>(new OpenH264Session(std::move(owned)));
}

// The layer's target may not exceed its maximum: a raise lifts the maximum first, a cut lowers the
// target first. A refused step puts back what the steps before it changed.
CodecResult<void> OpenH264Session::set_bitrate(std::uint32_t bitrate_bps) {
  Encoder& e = *encoder_;
  const int next = static_cast<int>(std::min<std::uint32_t>(bitrate_bps, INT32_MAX));
  SBitrateInfo target{SPATIAL_LAYER_0, next};
  SBitrateInfo max{SPATIAL_LAYER_0, next};
  SBitrateInfo old_max{SPATIAL_LAYER_0, e.bitrate};
  SBitrateInfo old_target{SPATIAL_LAYER_0, e.bitrate};
  const bool raise = next >= e.bitrate;
  const ENCODER_OPTION first = raise ? ENCODER_OPTION_MAX_BITRATE : ENCODER_OPTION_BITRATE;
  const ENCODER_OPTION second = raise ? ENCODER_OPTION_BITRATE : ENCODER_OPTION_MAX_BITRATE;
  if (const int status = e.encoder->SetOption(first, raise ? &max : &target); status != 0) {
    return CodecError::processing(call_failed(raise ? "SetOption(MAX_BITRATE)" : "SetOption(BITRATE)", status));
  }
  if (const int status = e.encoder->SetOption(second, raise ? &target : &max); status != 0) {
    e.encoder->SetOption(first, raise ? &old_max : &old_target);
    return CodecError::processing(call_failed(raise ? "SetOption(BITRATE)" : "SetOption(MAX_BITRATE)", status));
  }
  e.bitrate = next;
  return {};
}

CodecResult<void> OpenH264Session::set_key_frame_interval(std::uint32_t frames) {
  Encoder& e = *encoder_;
  int period = static_cast<int>(std::min<std::uint32_t>(frames, INT32_MAX));
  if (const int status = e.encoder->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period); status != 0) {
    return CodecError::processing(call_failed("SetOption(IDR_INTERVAL)", status));
  }
  e.gop = period;
  return {};
}

CodecResult<std::optional<EncoderOutput>> OpenH264Session::encode(const FrameSurface& s, std::int64_t timestamp_ms,
                                                                   bool force_key_frame) {
  Encoder& e = *encoder_;
  if (!e.initialized) return CodecError::not_ready("the openh264 encoder is closed");
  if (s.format() != PixelFormat::Nv12 || s.width() != e.width || s.height() != e.height) {
    return CodecError::processing("encoder input is " + std::to_string(s.width()) + "x" + std::to_string(s.height()) +
                                  " " + to_string(s.format()) + ", not " + std::to_string(e.width) + "x" +
                                  std::to_string(e.height) + " Nv12");
  }
  const int w = static_cast<int>(e.width), h = static_cast<int>(e.height);
  const int cw = (w + 1) / 2;
  // The luma plane is read in place; only the interleaved chroma is split into U and V planes.
  std::uint8_t* u = e.chroma.data();
  std::uint8_t* v = u + std::size_t(cw) * ((h + 1) / 2);
  auto px = s.pixels();
  const int pitch = static_cast<int>(s.row_pitch());
  libyuv::SplitUVPlane(px.data() + s.chroma_offset(), pitch, u, cw, v, cw, cw, (h + 1) / 2);
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = w;
  pic.iPicHeight = h;
  pic.iStride[0] = pitch;
  pic.iStride[1] = cw;
  pic.iStride[2] = cw;
  pic.pData[0] = px.data();
  pic.pData[1] = u;
  pic.pData[2] = v;
  pic.uiTimeStamp = timestamp_ms;
  if (force_key_frame) e.encoder->ForceIntraFrame(true);
  SFrameBSInfo info{};
  if (const int status = e.encoder->EncodeFrame(&pic, &info); status != cmResultSuccess) {
    return CodecError::processing(call_failed("EncodeFrame", status));
  }
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
    return std::optional<EncoderOutput>{};
  }
  EncoderOutput out;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
  }
  out.key_frame = info.eFrameType == videoFrameTypeIDR;
  return std::optional<EncoderOutput>(std::move(out));
}

void OpenH264Session::close() {
  Encoder& e = *encoder_;
  if (e.encoder == nullptr) return;
  const bool debug = shutdown_debug_enabled();
  if (e.initialized) {
    const int status = e.encoder->Uninitialize();
    e.initialized = false;
    if (debug) shutdown_debug_line("Uninitialize", status);
  }
  WelsDestroySVCEncoder(e.encoder);
  e.encoder = nullptr;
  if (debug) shutdown_debug_line("WelsDestroySVCEncoder", 0);
}

}  // namespace media::codec_internal
