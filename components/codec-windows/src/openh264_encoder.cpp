// openh264 as the software (synchronous) encoder transform. All openh264 encoder calls live here.
#include <libyuv/planar_functions.h>
#include <wels/codec_api.h>

#include <cstring>

#include "codec/encoder_transform.hpp"

namespace media {

namespace {

// Real-time camera mode: on desktop content it measured two to three times faster than the
// screen-content mode at no loss of quality.
constexpr EUsageType kUsage = CAMERA_VIDEO_REAL_TIME;

class OpenH264Encoder : public EncoderTransform {
 public:
  explicit OpenH264Encoder(ISVCEncoder* encoder) : encoder_(encoder) {}
  ~OpenH264Encoder() override {
    if (initialized_) encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  bool has_codec_api() const override { return true; }
  std::int32_t is_supported(CodecProperty) override { return 0; }
  std::int32_t is_modifiable(CodecProperty) override { return 0; }
  std::optional<PropertyRange> parameter_range(CodecProperty) override { return std::nullopt; }

  std::int32_t set_value(CodecProperty property, std::uint64_t value) override {
    switch (property) {
      case CodecProperty::MeanBitRate: {
        const int next = static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX));
        if (!initialized_) {
          bitrate_ = next;
          return 0;
        }
        if (!set_bitrate(next)) return kEInvalidArg;
        bitrate_ = next;
        return 0;
      }
      case CodecProperty::GopSize: {
        gop_ = static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX));
        if (!initialized_) return 0;
        int period = gop_;
        return encoder_->SetOption(ENCODER_OPTION_IDR_INTERVAL, &period) == 0 ? 0 : kEInvalidArg;
      }
      case CodecProperty::ForceKeyFrame:
        force_key_ = value != 0;
        return 0;
      case CodecProperty::LowLatencyMode:
      case CodecProperty::DefaultBPictureCount:  // baseline profile has no B-frames
      case CodecProperty::RateControlMode:       // always constant bitrate
      case CodecProperty::BufferSize: return 0;
    }
    return kEInvalidArg;
  }

  // The layer's target may not exceed its maximum: a raise lifts the maximum first, a cut lowers the
  // target first. A refused step puts back what the steps before it changed.
  bool set_bitrate(int next) {
    SBitrateInfo target{SPATIAL_LAYER_0, next};
    SBitrateInfo max{SPATIAL_LAYER_0, next};
    SBitrateInfo old_max{SPATIAL_LAYER_0, bitrate_};
    SBitrateInfo old_target{SPATIAL_LAYER_0, bitrate_};
    if (next >= bitrate_) {
      if (encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max) != 0) return false;
      if (encoder_->SetOption(ENCODER_OPTION_BITRATE, &target) == 0) return true;
      encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &old_max);
      return false;
    }
    if (encoder_->SetOption(ENCODER_OPTION_BITRATE, &target) != 0) return false;
    if (encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max) == 0) return true;
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &old_target);
    return false;
  }

  std::int32_t set_output_type(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override {
    width_ = width;
    height_ = height;
    fps_ = fps;
    return width == 0 || height == 0 ? kEInvalidArg : 0;
  }

  std::int32_t set_input_type(std::uint32_t width, std::uint32_t height, std::uint32_t fps) override {
    if (width != width_ || height != height_ || fps != fps_ || width == 0 || height == 0) return kEInvalidArg;
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = kUsage;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = bitrate_;
    p.iMaxBitrate = bitrate_;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(std::max<std::uint32_t>(fps, 1));
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.uiIntraPeriod = static_cast<unsigned>(gop_);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iEntropyCodingModeFlag = 0;
    // One output per input: a skipped frame would leave its tag without an access unit.
    p.bEnableFrameSkip = false;
    // Four slices on their own threads from 1080p up, where one thread leaves no headroom in a 60 fps
    // frame (a 1080p desktop frame, conversion included, measured 7.6 ms on one thread, 6.5 on two and
    // 5.7 on four, for about one per cent more bits); camera mode barely gains at smaller sizes.
    const int threads = std::uint64_t(width) * height >= 1920ull * 1080 ? 4 : 1;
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
    layer.iSpatialBitrate = bitrate_;
    layer.iMaxSpatialBitrate = bitrate_;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (encoder_->InitializeExt(&p) != 0) return kEInvalidArg;
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    initialized_ = true;
    const std::size_t chroma = std::size_t((width + 1) / 2) * ((height + 1) / 2);
    chroma_.resize(2 * chroma);
    return 0;
  }

  std::int32_t process_input(const EncoderInput& input) override {
    if (!initialized_) return kEFail;
    const FrameSurface& s = input.nv12;
    if (s.format() != PixelFormat::Nv12 || s.width() != width_ || s.height() != height_) return kEInvalidArg;
    const int w = static_cast<int>(width_), h = static_cast<int>(height_);
    const int cw = (w + 1) / 2;
    // The luma plane is read in place; only the interleaved chroma is split into U and V planes.
    std::uint8_t* u = chroma_.data();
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
    pic.uiTimeStamp = input.sample_time / 10000;  // milliseconds
    if (force_key_) {
      encoder_->ForceIntraFrame(true);
      force_key_ = false;
    }
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return kEFail;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return 0;
    EncoderOutput out;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      std::size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.clean_point = info.eFrameType == videoFrameTypeIDR;
    pending_ = std::move(out);
    return 0;
  }

  std::int32_t process_output(EncoderOutput& output) override {
    if (!pending_) return kNeedMoreInput;
    output = std::move(*pending_);
    pending_.reset();
    return 0;
  }

  std::int32_t send_message(TransformMessage) override { return 0; }
  std::optional<std::uint32_t> get_event() override { return std::nullopt; }
  std::int32_t shutdown() override {
    if (initialized_) encoder_->Uninitialize();
    initialized_ = false;
    return 0;
  }

 private:
  ISVCEncoder* encoder_;
  bool initialized_ = false;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0;
  int bitrate_ = 2'000'000;
  int gop_ = 0;
  bool force_key_ = false;
  std::vector<std::uint8_t> chroma_;  // U plane, then V plane
  std::optional<EncoderOutput> pending_;
};

}  // namespace

EncoderCandidate make_openh264_encoder_candidate() {
  EncoderCandidate c;
  c.name = "OpenH264 Encoder";
  c.hardware = false;
  c.async = false;
  c.activate = []() -> CodecResult<std::unique_ptr<EncoderTransform>> {
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0 || encoder == nullptr) {
      return CodecError::format_negotiation(platform_message(kEOutOfMemory));
    }
    return std::unique_ptr<EncoderTransform>(std::make_unique<OpenH264Encoder>(encoder));
  };
  return c;
}

const char* to_string(CodecProperty property) {
  switch (property) {
    case CodecProperty::LowLatencyMode: return "AVLowLatencyMode";
    case CodecProperty::DefaultBPictureCount: return "AVEncMPVDefaultBPictureCount";
    case CodecProperty::GopSize: return "AVEncMPVGOPSize";
    case CodecProperty::RateControlMode: return "AVEncCommonRateControlMode";
    case CodecProperty::MeanBitRate: return "AVEncCommonMeanBitRate";
    case CodecProperty::BufferSize: return "AVEncCommonBufferSize";
    case CodecProperty::ForceKeyFrame: return "AVEncVideoForceKeyFrame";
  }
  return "unknown";
}

}  // namespace media
