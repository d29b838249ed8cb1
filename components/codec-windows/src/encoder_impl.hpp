// The encoder's state, shared by the encoding and reconfiguration code.
#pragma once

#include <deque>
#include <thread>

#include "codec/mft_encoder.hpp"
#include "codec/video_converter.hpp"
#include "encoder_worker.hpp"

namespace media {

struct MftEncoder::Impl {
  GpuDevice device;
  std::string name;
  EncoderConfig config;
  std::vector<EncoderCandidate> candidates;  // kept for rebuilds
  LivePropertyCaps bitrate_caps;
  LivePropertyCaps gop_caps;
  bool software = true;
  bool key_frame_pending = false;
  std::thread::id owner = std::this_thread::get_id();
  std::int64_t next_sample_time = 0;
  std::vector<FrameSurface> pool;
  std::size_t next_slot = 0;
  std::optional<VideoConverter> converter;
  // Synchronous form: the transform and the tags of frames whose output is still due.
  std::unique_ptr<EncoderTransform> transform;
  std::deque<FrameTag> tags;
  // Asynchronous form: the worker owns the transform.
  std::unique_ptr<codec_internal::EncoderWorker> worker;

  explicit Impl(GpuDevice d) : device(std::move(d)) {}
  ~Impl() {
    if (transform && std::this_thread::get_id() == owner) mft_shutdown_sequence(*transform);
    pool.clear();
    converter.reset();
    if (worker) worker->stop();
    transform.reset();
  }
};

}  // namespace media
