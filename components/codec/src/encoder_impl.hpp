// The encoder's state, shared by the encoding and reconfiguration code.
#pragma once

#include <thread>

#include "codec/h264_encoder.hpp"
#include "codec/video_converter.hpp"
#include "openh264_encoder.hpp"

namespace media {

struct H264Encoder::Impl {
  FrameDevice device;
  std::string name = "OpenH264 Encoder";
  EncoderConfig config;
  bool key_frame_pending = false;
  std::thread::id owner = std::this_thread::get_id();
  std::int64_t next_timestamp_us = 0;
  std::vector<FrameSurface> pool;
  std::size_t next_slot = 0;
  // The pool slot that holds the conversion of the last frame given to the encoder, if any.
  std::optional<std::size_t> converted_slot;
  std::optional<VideoConverter> converter;
  std::unique_ptr<codec_internal::OpenH264Session> session;

  explicit Impl(FrameDevice d) : device(std::move(d)) {}
  ~Impl() {
    // The owner thread shuts the encoder down; any other thread only destroys it.
    if (session && std::this_thread::get_id() == owner) session->close();
    pool.clear();
    converter.reset();
    session.reset();
  }
};

}  // namespace media
