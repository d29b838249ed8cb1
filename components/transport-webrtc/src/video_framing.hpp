// The RTP framing of the video track that both peers share: the 90 kHz timestamp of a frame, the
// frame-identifier header extension "urn:ov:frame-id", and the RTP packets of one encoded frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/rtp/packet.hpp"

namespace transport {

inline constexpr const char* kFrameIdExtensionUri = "urn:ov:frame-id";
inline constexpr std::size_t kFrameIdSize = 8;

// rtp_timestamp_90khz() converts nanoseconds to the 90 kHz clock, rounding the sub-second part to the
// nearest tick, truncated to 32 bits: 1e9 ns gives 90000, 5 555 000 ns gives 500.
std::uint32_t rtp_timestamp_90khz(std::uint64_t timestamp_ns);

// write_frame_id() writes the frame id as 8 big-endian bytes at the start of `out`; fails with
// "frame-id buffer too short" when `out` holds fewer than 8 bytes.
base::Status write_frame_id(std::uint64_t frame_id, std::span<std::uint8_t> out);
// frame_id_bytes() is the 8-byte value of the extension.
base::Bytes frame_id_bytes(std::uint64_t frame_id);
// read_frame_id() reads the extension value: exactly 8 bytes, big-endian; nothing otherwise.
std::optional<std::uint64_t> read_frame_id(base::ByteView value);

// The header fields of the video sender.
struct VideoStreamParams {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};

// video_packet_header() is the RTP header of one packet of a frame: version 2, no padding, no CSRC,
// the marker only on the last packet (`last`).
rtc::rtp::Header video_packet_header(const VideoStreamParams& params, std::uint16_t sequence,
                                     std::uint32_t timestamp, bool last);

}  // namespace transport
