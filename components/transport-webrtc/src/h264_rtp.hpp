// H.264 over RTP (RFC 6184, non-interleaved mode, packetization-mode=1): splitting an Annex B access
// unit into RTP payloads, turning payloads back into Annex B, and the key-frame test.
//
// Pure functions and one small state machine; no clock, no I/O. The depacketizer bounds its fragment
// buffer so that a peer that never ends a fragmented NAL unit cannot grow it without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace transport {

inline constexpr std::size_t kMaxRtpPayload = 1200;

// NAL unit types used here (the low five bits of the first NAL byte).
inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;
inline constexpr std::uint8_t kNalAud = 9;
inline constexpr std::uint8_t kNalFiller = 12;
inline constexpr std::uint8_t kNalStapA = 24;
inline constexpr std::uint8_t kNalFuA = 28;

// split_annex_b() returns the NAL units of an access unit, each without its start code (3-byte
// 00 00 01 or 4-byte 00 00 00 01). Bytes before the first start code are ignored; empty units are
// skipped. The views point into `access_unit`.
std::vector<base::ByteView> split_annex_b(base::ByteView access_unit);

// h264_packetize() turns one access unit into RTP payloads of at most `limit` bytes (limit >= 3):
// access unit delimiters and filler data are dropped; the newest SPS and PPS are held back and sent
// ahead of the next other NAL unit, together in one STAP-A when both are held and fit, otherwise each
// on its own; a held parameter set with no NAL unit after it goes out at the end. Every other NAL
// unit travels whole when it fits, else as FU-A fragments. An empty access unit gives no payloads.
// Fails with "payload limit too small" for limit < 3.
base::Result<std::vector<base::Bytes>> h264_packetize(base::ByteView access_unit, std::size_t limit = kMaxRtpPayload);

// H264Depacketizer turns the payloads of one RTP stream back into Annex B bytes (4-byte start codes).
// Single NAL units and STAP-A aggregates come out at once; FU-A fragments are collected and come out
// with the end fragment. A fragmented NAL unit larger than `max_nal_bytes` fails the fragment.
class H264Depacketizer {
 public:
  explicit H264Depacketizer(std::size_t max_nal_bytes);

  // push() appends the Annex B output of one payload to `out`. Errors: "empty payload",
  // "truncated STAP-A", "truncated FU-A", "FU-A continuation without start", "fragmented NAL unit
  // exceeds <n> bytes", "unsupported NAL unit type <t>". After an error the fragment state is reset.
  base::Status push(base::ByteView payload, base::Bytes& out);

  // reset() forgets a partly received fragmented NAL unit.
  void reset();

 private:
  std::size_t max_nal_bytes_;
  base::Bytes fragment_;  // the fragmented NAL unit so far, header byte first
  bool in_fragment_ = false;
};

// h264_is_keyframe() is true when the Annex B access unit holds a NAL unit of type 5 (IDR slice) or
// 7 (sequence parameter set).
bool h264_is_keyframe(base::ByteView access_unit);

}  // namespace transport
