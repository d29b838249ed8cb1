/*
 * Stateless conversions between a frame's own values and what RTP carries: its time in 90 kHz
 * ticks, its id as eight big-endian bytes, and the header of each packet.
 */
#include "video_framing.hpp"

namespace transport {

std::uint32_t rtp_timestamp_90khz(std::uint64_t timestamp_ns) {
  constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
  // Seconds and remainder are scaled apart because timestamp_ns * 90'000 in one step would
  // overflow 64 bits after about 57 hours. The sum wraps at 32 bits, roughly every 13 hours.
  const std::uint64_t whole = (timestamp_ns / kNsPerSecond) * 90'000;
  const std::uint64_t part = ((timestamp_ns % kNsPerSecond) * 90'000 + kNsPerSecond / 2) / kNsPerSecond;
  return static_cast<std::uint32_t>(whole + part);
}

base::Status write_frame_id(std::uint64_t frame_id, std::span<std::uint8_t> out) {
  if (out.size() < kFrameIdSize) return base::invalid_input("frame-id buffer too short");
  for (std::size_t i = 0; i < kFrameIdSize; ++i) {
    // The most significant byte goes first: byte 0 is shifted by 56 bits, byte 7 by 0.
    out[i] = static_cast<std::uint8_t>(frame_id >> (8 * (kFrameIdSize - 1 - i)));
  }
  return {};
}

base::Bytes frame_id_bytes(std::uint64_t frame_id) {
  base::Bytes value(kFrameIdSize);
  write_frame_id(frame_id, value).ignore_error();  // the buffer has exactly the size needed
  return value;
}

std::optional<std::uint64_t> read_frame_id(base::ByteView value) {
  // A value of another length is refused whole, never padded or cut.
  if (value.size() != kFrameIdSize) return std::nullopt;
  std::uint64_t id = 0;
  for (const std::uint8_t b : value) id = (id << 8) | b;
  return id;
}

rtc::rtp::Header video_packet_header(const VideoStreamParams& params, std::uint16_t sequence,
                                     std::uint32_t timestamp, bool last) {
  rtc::rtp::Header header;
  header.marker = last;
  header.payload_type = params.payload_type;
  header.sequence_number = sequence;
  header.timestamp = timestamp;
  header.ssrc = params.ssrc;
  return header;
}

}  // namespace transport
