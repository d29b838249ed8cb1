/*
 * Creates an H.264 encoder from the first candidate that accepts the configuration and turns
 * source surfaces into encoded frames. Each frame is converted to NV12 at the configured size in a
 * pooled surface, then goes either straight through a transform on the calling thread or through
 * the channels of an EncoderWorker. Which path is taken is settled at creation by the candidate's
 * async flag. The per-encoder state, such as the pool, the sample clock, the queued tags and the
 * pending key frame request, lives in Impl and is updated by each encode call.
 */
#include "codec/mft_encoder.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "base/log.hpp"
#include "codec/video_converter.hpp"
#include "encoder_impl.hpp"

namespace media {

using codec_internal::AsyncInput;
using base::BoundedChannel;
using codec_internal::EncoderWorker;
using codec_internal::PropertyCommand;

MftEncoder::MftEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class because unique_ptr needs the complete Impl to delete it.
MftEncoder::~MftEncoder() = default;
MftEncoder::MftEncoder(MftEncoder&&) noexcept = default;
MftEncoder& MftEncoder::operator=(MftEncoder&&) noexcept = default;
const EncoderConfig& MftEncoder::config() const { return impl_->config; }
const std::string& MftEncoder::name() const { return impl_->name; }
bool MftEncoder::software() const { return impl_->software; }
bool MftEncoder::key_frame_pending() const { return impl_->key_frame_pending; }
LivePropertyCaps MftEncoder::bitrate_caps() const { return impl_->bitrate_caps; }
LivePropertyCaps MftEncoder::gop_caps() const { return impl_->gop_caps; }

const char* to_string(EncoderPreference preference) {
  switch (preference) {
    case EncoderPreference::Auto: return "Auto";
    case EncoderPreference::Hardware: return "Hardware";
    case EncoderPreference::Software: return "Software";
  }
  return "Auto";
}

// A Hardware preference yields an empty list, so creation then fails without having tried a
// candidate.
std::vector<EncoderCandidate> enumerate_encoder_mfts(EncoderPreference preference) {
  std::vector<EncoderCandidate> out;
  // No hardware video encoder is reachable on this platform; the hardware pass finds nothing.
  if (preference != EncoderPreference::Hardware) out.push_back(make_openh264_encoder_candidate());
  return out;
}

namespace {

// Finds out whether a property can be changed and within which range. Either a non-negative
// "supported" answer or a zero "modifiable" answer is enough; default caps come back only when
// both refuse. A missing or inverted range means Supported without limits: the openh264 transform
// answers 0, 0 and no range, and so ends up there.
LivePropertyCaps query_caps(EncoderTransform& t, CodecProperty property) {
  const std::int32_t supported = t.is_supported(property);
  const std::int32_t modifiable = t.is_modifiable(property);
  if (std::getenv("CODEC_DEBUG_CAPS") != nullptr) {
    char line[96];
    std::snprintf(line, sizeof line, "  caps query: IsSupported hr=0x%08x IsModifiable hr=0x%08x",
                  static_cast<std::uint32_t>(supported < 0 ? supported : 0), static_cast<std::uint32_t>(modifiable));
    base::diag("", line);
  }
  if (supported < 0 && modifiable != 0) return {};
  if (auto range = t.parameter_range(property); range && range->max >= range->min) {
    return {LivePropertyCaps::Kind::Ranged, range->min, range->max};
  }
  return {LivePropertyCaps::Kind::Supported, 0, 0};
}

// Builds a complete encoder from one candidate, or returns the reason it can't be used, which the
// caller adds to its error text. The order matters: the openh264 transform creates its parameters
// in set_input_type() from the bitrate and GOP set before, and checks the size against the one
// given to set_output_type().
CodecResult<std::unique_ptr<MftEncoder::Impl>> try_candidate(const GpuDevice& device, const EncoderConfig& config,
                                                             const EncoderCandidate& candidate) {
  if (candidate.adapter) {
    auto luid = adapter_luid(device);
    // A candidate tied to another adapter is refused before it is activated. If the device's LUID
    // can't be read, the check is passed over.
    if (luid.ok() && !(*luid == *candidate.adapter)) {
      return CodecError::format_negotiation(
          "adapter mismatch (mft " + std::to_string(static_cast<std::int32_t>(candidate.adapter->low_part)) + ":" +
          std::to_string(candidate.adapter->high_part) + ", device " +
          std::to_string(static_cast<std::int32_t>(luid->low_part)) + ":" + std::to_string(luid->high_part) + ")");
    }
  }
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<EncoderTransform> transform, candidate.activate());
  auto impl = std::make_unique<MftEncoder::Impl>(device);
  impl->name = candidate.name;
  impl->config = config;
  impl->software = !candidate.hardware;
  if (transform->has_codec_api()) {
    impl->bitrate_caps = query_caps(*transform, CodecProperty::MeanBitRate);
    impl->gop_caps = query_caps(*transform, CodecProperty::GopSize);
    // Bytes in one average frame, so the rate control buffer spans about one frame time: 8,000,000
    // bps at 60 fps gives 1,000,000 / 60 = 16,666. The inner limits avoid a division by zero, and
    // the outer one keeps the result at 1 or more.
    const std::uint32_t buffer = std::max<std::uint32_t>(std::max<std::uint32_t>(config.bitrate_bps / 8, 1) /
                                                             std::max<std::uint32_t>(config.fps, 1),
                                                         1);
    // Settings the transform may refuse; a refusal only leaves its default in place.
    transform->set_value(CodecProperty::LowLatencyMode, 1);
    transform->set_value(CodecProperty::DefaultBPictureCount, 0);
    transform->set_value(CodecProperty::GopSize, config.gop_size);
    transform->set_value(CodecProperty::RateControlMode, 0);
    transform->set_value(CodecProperty::MeanBitRate, config.bitrate_bps);
    transform->set_value(CodecProperty::BufferSize, buffer);
  }
  if (std::int32_t hr = transform->set_output_type(config.width, config.height, config.fps); hr != 0) {
    return CodecError::format_negotiation("SetOutputType: " + platform_message(hr));
  }
  if (std::int32_t hr = transform->set_input_type(config.width, config.height, config.fps); hr != 0) {
    return CodecError::format_negotiation("SetInputType: " + platform_message(hr));
  }
  transform->send_message(TransformMessage::BeginStreaming);
  transform->send_message(TransformMessage::StartOfStream);
  // Starts with equal input and output sizes; encoder_encode_frame() replaces the converter once a
  // source of another size arrives.
  auto converter = VideoConverter::create(device, config.width, config.height, config.width, config.height);
  if (!converter.ok()) {
    // Streaming has already been announced to the transform, so it goes through the shutdown
    // sequence before it is dropped.
    mft_shutdown_sequence(*transform);
    return std::move(converter).error();
  }
  impl->converter = std::move(converter).value();
  if (candidate.async) {
    // From here the worker thread owns the transform and impl->transform stays empty; a set worker
    // is what selects the asynchronous path later.
    impl->worker = std::make_unique<EncoderWorker>();
    try {
      impl->worker->start(std::move(transform));
    } catch (const base::InvariantBroken& e) {
      // Turned into an ordinary error so that the next candidate still gets its turn.
      return CodecError::not_ready(e.what());
    }
  } else {
    impl->transform = std::move(transform);
  }
  return impl;
}

// The pool slot to convert into: the next one that no consumer still holds, or a fresh surface in
// its place when every slot is held (on the CPU device nothing orders a write after a reader).
CodecResult<FrameSurface> take_nv12_slot(MftEncoder::Impl& e) {
  // The first call fills the pool with four surfaces; later calls find it full.
  while (e.pool.size() < 4) {
    auto s = FrameSurface::create(e.device, e.config.width, e.config.height, PixelFormat::Nv12);
    if (!s.ok()) return CodecError::device_lost(s.error().to_string());
    e.pool.push_back(std::move(s).value());
  }
  for (std::size_t i = 0; i < e.pool.size(); ++i) {
    // The search starts after the slot used last and wraps round: with next_slot 3 and slot 3
    // held, i = 1 gives (3 + 1) % 4 = 0. If slot 0 is free, next_slot becomes 1.
    const std::size_t slot = (e.next_slot + i) % e.pool.size();
    if (!e.pool[slot].is_shared()) {
      e.next_slot = (slot + 1) % e.pool.size();
      return e.pool[slot];
    }
  }
  const std::size_t slot = e.next_slot;
  auto fresh = FrameSurface::create(e.device, e.config.width, e.config.height, PixelFormat::Nv12);
  if (!fresh.ok()) return CodecError::device_lost(fresh.error().to_string());
  // Only the pool's own reference is replaced; whoever holds the old surface keeps it, and the
  // pool stays at four.
  e.pool[slot] = std::move(fresh).value();
  e.next_slot = (slot + 1) % e.pool.size();
  return e.pool[slot];
}

// Pairs an output with the tag that has waited longest. The fallback serves an output that finds
// the queue empty.
FrameTag pop_oldest_tag(MftEncoder::Impl& e, const FrameTag& fallback) {
  if (e.tags.empty()) return fallback;
  FrameTag tag = e.tags.front();
  e.tags.pop_front();
  return tag;
}

CodecResult<EncodedFrame> encode_sync(MftEncoder::Impl& e, const EncoderFrame& frame, const EncoderInput& input,
                                      bool force) {
  EncoderTransform& t = *e.transform;
  if (auto early = codec_internal::collect_output(t)) {
    early->tag = pop_oldest_tag(e, frame.tag);
    return std::move(*early);
  }
  // Set before the input goes in, because the openh264 transform only notes the request and spends
  // it on the next process_input().
  if (force && t.has_codec_api()) t.set_value(CodecProperty::ForceKeyFrame, 1);
  if (std::int32_t hr = t.process_input(input); hr != 0) {
    return CodecError::processing("sync ProcessInput: " + platform_message(hr));
  }
  e.tags.push_back(frame.tag);
  // At most two tags stay queued: a third one pushes out the oldest, so inputs that never yield an
  // output can't make the queue grow.
  if (e.tags.size() >= 3) e.tags.pop_front();
  auto out = codec_internal::collect_output(t);
  // The tag stays queued here, ready for an output that comes out later.
  if (!out) return CodecError::timeout("sync encoder output deferred to next input");
  out->tag = pop_oldest_tag(e, frame.tag);
  return std::move(*out);
}

CodecResult<EncodedFrame> encode_async(MftEncoder::Impl& e, const EncoderFrame& frame, EncoderInput input,
                                       bool force) {
  // The key frame request travels with its input, so the worker raises it right before feeding
  // this very frame.
  if (!e.worker->inputs.send(AsyncInput{std::move(input), force})) {
    return CodecError::processing("encoder worker gone");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  auto out = e.worker->outputs.recv_until(deadline);
  if (!out) {
    // An empty result has two causes: a closed channel means no more frames will come, while an
    // open one only means that the 100 ms ran out.
    if (e.worker->outputs.closed()) return CodecError::processing("encoder worker gone");
    return CodecError::timeout("async encoder did not produce output");
  }
  out->tag = frame.tag;
  return std::move(*out);
}

}  // namespace

// Tries the candidates in the order given and keeps the first that works. Every refusal is
// collected, so the final error names each candidate with its own reason.
CodecResult<MftEncoder> create_mft_encoder_from(const GpuDevice& device, const EncoderConfig& config,
                                                std::vector<EncoderCandidate> candidates) {
  std::string errors;
  for (const auto& candidate : candidates) {
    auto impl = try_candidate(device, config, candidate);
    if (impl.ok()) {
      impl.value()->candidates = candidates;
      return MftEncoder(std::move(impl).value());
    }
    errors += " [" + candidate.name + "]: " + impl.error().to_string();
  }
  return CodecError::format_negotiation(std::string("no usable H.264 encoder MFT (preference ") +
                                        to_string(config.preference) + "); last errors: " + errors);
}

CodecResult<MftEncoder> create_mft_encoder(const GpuDevice& device, const EncoderConfig& config) {
  return create_mft_encoder_from(device, config, enumerate_encoder_mfts(config.preference));
}

// Encodes one surface, scaling it to the configured size if needed. A frame that yields no output
// comes back as an error result, and the encoder can be called again with the next frame.
CodecResult<EncodedFrame> encoder_encode_frame(MftEncoder& encoder, const EncoderFrame& frame, bool force_key_frame) {
  MftEncoder::Impl& e = encoder.impl();
  bool force = force_key_frame;
  if (!force_key_frame) {
    // Takes over a request left by an earlier call. It is cleared here and set again below if this
    // call doesn't deliver the key frame either.
    force = e.key_frame_pending;
    e.key_frame_pending = false;
  }
  // The lambda catches every early return, those inside ORV_ASSIGN_OR_RETURN included, so the key
  // frame bookkeeping after it runs on failures too.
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
    // Sample times count in units of 100 ns, which the openh264 transform divides by 10,000 to get
    // milliseconds. At 60 fps a frame lasts 166,666 units, and an fps of 0 is treated as 1.
    const std::int64_t duration = 10'000'000 / std::max<std::uint32_t>(e.config.fps, 1);
    EncoderInput input{std::move(nv12), e.next_sample_time, duration};
    // The clock moves on before encoding, so a frame that fails in the encoder still uses up its
    // time and the next one doesn't repeat it. A failed conversion leaves the clock alone.
    e.next_sample_time += duration;
    if (e.worker) return encode_async(e, frame, std::move(input), force);
    return encode_sync(e, frame, input, force);
  }();
  // A requested key frame stays requested until a key frame actually comes out.
  if (force && !(result.ok() && result->key_frame)) e.key_frame_pending = true;
  return result;
}

std::string encoder_describe(const MftEncoder& encoder) {
  const auto& c = encoder.config();
  return encoder.name() + " (" + (encoder.software() ? "software" : "hardware") + ", " +
         std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) + "fps, " +
         std::to_string(c.bitrate_bps) + " bps CBR, GOP " + std::to_string(c.gop_size) + ")";
}

void encoder_bind_thread(MftEncoder& encoder) { encoder.impl().owner = std::this_thread::get_id(); }

// Nothing has to be set up for the whole process, so startup always succeeds and the two calls
// need not be balanced.
CodecResult<void> mf_startup() { return {}; }
void mf_shutdown() {}

}  // namespace media
