// openh264 as the host's encoder. All openh264 encoder calls live here.
#include "openh264_encoder.hpp"

#include <libyuv/planar_functions.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/log.hpp"
#include "openh264_status.hpp"
#include "shutdown_debug.hpp"

namespace media::codec_internal {

namespace {

// Real-time camera mode: on desktop content it measured two to three times faster than the
// screen-content mode at no loss of quality.
constexpr EUsageType kUsage = CAMERA_VIDEO_REAL_TIME;

// A threaded encoder encodes a frame's slices on this many threads (openh264 takes no more).
constexpr int kSliceThreads = 4;

std::string call_failed(const char* call, int status) {
  return std::string("openh264 ") + call + ": " + openh264_status(status);
}

// Threaded encoders and their release.
//
// openh264 encodes the slices of every threaded encoder on one pool of threads that they all share
// (as many as the first threaded encoder asked for: kSliceThreads, as every threaded encoder here
// does). A pool thread ends a frame's last slice by waking the EncodeFrame call that waits for it and
// only then unlocks that encoder's own task lock, so EncodeFrame may return, and the encoder be
// destroyed, while the thread still writes the lock: after it was freed. The pool joins its threads
// only when the last threaded encoder goes, which does not help while another one lives.
//
// Each pool thread holds a lock of its own over each whole task, and handing it a task takes that
// lock. So once every pool thread has been handed a task after an encoder's last frame, nothing of
// that encoder runs any more: settle_pool() does that before a threaded encoder is destroyed. While
// it holds `pool_encodes` exclusively no threaded encode runs (each holds it shared), so every pool
// thread waits in the pool's idle queue (a thread goes back there before it wakes the encode), and
// one frame of the fence, a small threaded encoder kept for the process, hands one of its
// kSliceThreads slices to each of them from the calling thread.

// A shared lock that an exclusive taker gets ahead of new shared takers: encodes come one after
// another, on several encoders at once during a quality change, and would otherwise hold a release
// (on the engine thread) off indefinitely.
class PoolTurns {
 public:
  void lock_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !exclusive_ && exclusive_waiting_ == 0; });
    ++shared_;
  }
  void unlock_shared() {
    std::lock_guard lock(mutex_);
    if (--shared_ == 0) changed_.notify_all();
  }
  void lock() {
    std::unique_lock lock(mutex_);
    ++exclusive_waiting_;
    changed_.wait(lock, [this] { return !exclusive_ && shared_ == 0; });
    --exclusive_waiting_;
    exclusive_ = true;
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    exclusive_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int shared_ = 0;
  int exclusive_waiting_ = 0;
  bool exclusive_ = false;
};

PoolTurns& pool_encodes() {
  static auto* turns = new PoolTurns;  // never destroyed: encoders may go during exit
  return *turns;
}

// fill_params() is the configuration of an encoder of `config` on `threads` threads.
void fill_params(ISVCEncoder& encoder, const EncoderConfig& config, int bitrate, int gop, int threads,
                 SEncParamExt& p) {
  encoder.GetDefaultParams(&p);
  p.iUsageType = kUsage;
  p.iPicWidth = static_cast<int>(config.width);
  p.iPicHeight = static_cast<int>(config.height);
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(std::max<std::uint32_t>(config.fps, 1));
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.uiIntraPeriod = static_cast<unsigned>(gop);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iEntropyCodingModeFlag = 0;
  // One output per input: a skipped frame would leave its tag without an access unit.
  p.bEnableFrameSkip = false;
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
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = bitrate;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
}

// encode_picture() encodes one I420 picture of the encoder's size; openh264's status.
int encode_picture(ISVCEncoder& encoder, int width, int height, const std::uint8_t* y, int y_pitch,
                   const std::uint8_t* u, const std::uint8_t* v, int chroma_pitch, std::int64_t timestamp_ms,
                   SFrameBSInfo& info) {
  SSourcePicture pic{};
  pic.iColorFormat = videoFormatI420;
  pic.iPicWidth = width;
  pic.iPicHeight = height;
  pic.iStride[0] = y_pitch;
  pic.iStride[1] = chroma_pitch;
  pic.iStride[2] = chroma_pitch;
  pic.pData[0] = const_cast<std::uint8_t*>(y);
  pic.pData[1] = const_cast<std::uint8_t*>(u);
  pic.pData[2] = const_cast<std::uint8_t*>(v);
  pic.uiTimeStamp = timestamp_ms;
  return encoder.EncodeFrame(&pic, &info);
}

// The fence: a threaded encoder of a small grey picture whose frames only hand each pool thread a
// task. Made at the first release of a threaded encoder and kept for the process (the pool then
// keeps its threads too, idle).
class Fence {
 public:
  // pass() encodes one frame; false when the fence could not be made or its frame failed.
  bool pass() {
    if (encoder_ == nullptr) return false;
    SFrameBSInfo info{};
    return encode_picture(*encoder_, kSize, kSize, luma_.data(), kSize, chroma_.data(), chroma_.data(), kSize / 2,
                          timestamp_ms_++, info) == cmResultSuccess;
  }
  static Fence& get() {
    static auto* fence = new Fence;  // never destroyed: its pool threads may still end a frame of it
    return *fence;
  }

 private:
  static constexpr int kSize = 128;  // eight rows of macroblocks: two to each slice
  Fence() : luma_(kSize * kSize, 128), chroma_(kSize / 2 * kSize / 2, 128) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr) {
      encoder_ = nullptr;
      return;
    }
    SEncParamExt p;
    const EncoderConfig config{.width = kSize, .height = kSize, .fps = 30, .bitrate_bps = 100'000, .gop_size = 1000};
    fill_params(*encoder_, config, 100'000, 1000, kSliceThreads, p);
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    if (encoder_->InitializeExt(&p) != 0) {
      WelsDestroySVCEncoder(encoder_);  // never initialised: it has no tasks
      encoder_ = nullptr;
      return;
    }
    // An encoder's first frame is its slow one: taken here beside the other encodes, not later while
    // they wait for settle_pool().
    std::shared_lock encoding(pool_encodes());
    pass();
  }
  ISVCEncoder* encoder_ = nullptr;
  std::vector<std::uint8_t> luma_, chroma_;
  std::int64_t timestamp_ms_ = 0;
};

// settle_pool() returns once no pool thread still runs any part of a threaded encoder's earlier
// frames; false when that cannot be made sure of (no fence).
bool settle_pool() {
  Fence& fence = Fence::get();
  std::unique_lock lock(pool_encodes());
  return fence.pass();
}

}  // namespace

struct OpenH264Session::Encoder {
  ISVCEncoder* encoder = nullptr;
  bool initialized = false;
  bool threaded = false;  // its slices run on openh264's shared threads
  std::uint32_t width = 0, height = 0;
  int bitrate = 0;
  int gop = 0;
  std::vector<std::uint8_t> chroma;  // U plane, then V plane

  ~Encoder() { destroy(); }

  // destroy() uninitialises and destroys the encoder once nothing of it runs; Uninitialize's status,
  // 0 when it was not initialised. An encoder whose shared threads cannot be settled is left as it is
  // (its memory kept) rather than freed under them.
  int destroy() {
    if (encoder == nullptr) return 0;
    if (threaded && !settle_pool()) {
      base::diag("[codec] ", "openh264's threads could not be settled: the encoder is kept, not released");
      encoder = nullptr;
      initialized = false;
      return 0;
    }
    const int status = initialized ? encoder->Uninitialize() : 0;
    initialized = false;
    WelsDestroySVCEncoder(encoder);
    encoder = nullptr;
    return status;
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
  // kSliceThreads slices on their own threads from 1080p up, where one thread leaves no headroom in a
  // 60 fps frame (a 1080p desktop frame, conversion included, measured 7.6 ms on one thread, 6.5 on two
  // and 5.7 on four, for about one per cent more bits); camera mode barely gains at smaller sizes.
  // Although a frame waits for its slowest slice, four threads also keep the p95 lowest, or equal, on
  // two to eight cores idle and beside one busy thread per core (1080p desktop scenes): two threads
  // took a smaller share of a loaded machine (p95 17.6 against 19.2 ms on two cores, 13.4 against 15.4
  // on four), eight or more slices cost 10 to 35 % more bits on a typical desktop without a steady
  // gain, and openh264 takes no more than four threads.
  const bool sliced = threads_wanted == EncoderThreads::BySize && std::uint64_t(config.width) * config.height >= 1920ull * 1080;
  const int threads = sliced ? kSliceThreads : 1;
  SEncParamExt p;
  fill_params(*e.encoder, config, e.bitrate, e.gop, threads, p);
  int trace = WELS_LOG_QUIET;
  e.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  if (const int status = e.encoder->InitializeExt(&p); status != 0) {
    return CodecError::format_negotiation(call_failed("InitializeExt", status));
  }
  e.initialized = true;
  e.threaded = threads > 1;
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
  if (force_key_frame) e.encoder->ForceIntraFrame(true);
  SFrameBSInfo info{};
  int status = 0;
  if (e.threaded) {
    std::shared_lock encoding(pool_encodes());  // no settle_pool() meanwhile
    status = encode_picture(*e.encoder, w, h, px.data(), pitch, u, v, cw, timestamp_ms, info);
  } else {
    status = encode_picture(*e.encoder, w, h, px.data(), pitch, u, v, cw, timestamp_ms, info);
  }
  if (status != cmResultSuccess) return CodecError::processing(call_failed("EncodeFrame", status));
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
  const bool initialized = e.initialized;
  const int status = e.destroy();
  if (debug && initialized) shutdown_debug_line("Uninitialize", status);
  if (debug) shutdown_debug_line("WelsDestroySVCEncoder", 0);
}

}  // namespace media::codec_internal
