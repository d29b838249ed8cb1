/*
 * Converts H.264 access units between Annex B byte streams, where start codes separate the NAL
 * units, and RTP payloads. Sending splits the stream into units, holds parameter sets back until
 * the next unit that is sent, and fragments what exceeds the payload limit. Receiving appends each
 * completed unit to the caller's buffer behind a 4-byte start code, and keeps an unfinished
 * fragmented unit between calls. Payloads carry no sequence numbers here, so the caller must push
 * them in order and without gaps.
 */
#include "h264_rtp.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace transport {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

std::uint8_t nal_type(std::uint8_t header) { return header & 0x1F; }

void append(base::Bytes& out, base::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append_annex_b(base::Bytes& out, base::ByteView nal) {
  append(out, kStartCode);
  append(out, nal);
}

// The offset just past the start code found at or after `from`, and the offset where that start
// code begins; nothing when none is left.
struct StartCode {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Matches the 3-byte form and then widens backwards over zeros, never before `from`. For 00 00 00
// 01 at offset 0 the match is at 1, begin becomes 0 and end is 4.
std::optional<StartCode> next_start_code(base::ByteView data, std::size_t from) {
  for (std::size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (data[i + 2] == 1) {
      // Zeros before "00 00 01" are the 4-byte form or trailing zero bytes: no NAL unit ends in one.
      std::size_t begin = i;
      while (begin > from && data[begin - 1] == 0) --begin;
      return StartCode{begin, i + 3};
    }
  }
  return std::nullopt;
}

// Needs a non-empty unit and a limit of at least 3. With limit 1200, a 3000-byte unit has 2999
// bytes after its header, sent as fragments of 1198, 1198 and 603 bytes.
void emit_nal(std::vector<base::Bytes>& out, base::ByteView nal, std::size_t limit) {
  if (nal.size() <= limit) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // FU-A: indicator keeps F and NRI, header carries S/E and the original type (RFC 6184 5.8).
  const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kNalFuA);
  const std::uint8_t type = nal_type(nal[0]);
  const std::size_t body = limit - 2;
  // The NAL header itself is not sent: the receiver rebuilds it from the indicator and the type
  // bits. Since the unit is larger than the limit, there are at least two fragments, so S and E
  // never meet in one.
  std::size_t offset = 1;
  while (offset < nal.size()) {
    const std::size_t take = std::min(body, nal.size() - offset);
    const bool start = offset == 1;
    const bool end = offset + take == nal.size();
    base::Bytes payload;
    payload.reserve(take + 2);
    payload.push_back(indicator);
    payload.push_back(static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type));
    append(payload, nal.subspan(offset, take));
    out.push_back(std::move(payload));
    offset += take;
  }
}

void emit_parameter_sets(std::vector<base::Bytes>& out, std::optional<base::ByteView>& sps,
                         std::optional<base::ByteView>& pps, std::size_t limit) {
  // One byte of STAP-A header plus a 2-byte size before each unit: an SPS of 20 bytes and a PPS of
  // 4 make 29. A lone set, or a pair over the limit, goes out as separate units.
  if (sps && pps && 1 + 2 + sps->size() + 2 + pps->size() <= limit) {
    base::Bytes stap;
    // F is the OR of the aggregated units' F bits, NRI their maximum (RFC 6184 5.7.1).
    const std::uint8_t f = static_cast<std::uint8_t>(((*sps)[0] | (*pps)[0]) & 0x80);
    const std::uint8_t nri = std::max<std::uint8_t>((*sps)[0] & 0x60, (*pps)[0] & 0x60);
    stap.push_back(static_cast<std::uint8_t>(f | nri | kNalStapA));
    for (const base::ByteView nal : {*sps, *pps}) {
      stap.push_back(static_cast<std::uint8_t>(nal.size() >> 8));
      stap.push_back(static_cast<std::uint8_t>(nal.size() & 0xFF));
      append(stap, nal);
    }
    out.push_back(std::move(stap));
  } else {
    if (sps) emit_nal(out, *sps, limit);
    if (pps) emit_nal(out, *pps, limit);
  }
  // Cleared so that the next call does not send the same sets again.
  sps.reset();
  pps.reset();
}

}  // namespace

// The views point into `access_unit`, which must outlive them. Bytes before the first start code
// are skipped, and empty units are left out, so callers may read nal[0] unchecked.
std::vector<base::ByteView> split_annex_b(base::ByteView access_unit) {
  std::vector<base::ByteView> units;
  auto code = next_start_code(access_unit, 0);
  while (code) {
    auto next = next_start_code(access_unit, code->end);
    const std::size_t stop = next ? next->begin : access_unit.size();
    if (stop > code->end) units.push_back(access_unit.subspan(code->end, stop - code->end));
    code = next;
  }
  return units;
}

base::Result<std::vector<base::Bytes>> h264_packetize(base::ByteView access_unit, std::size_t limit) {
  // A fragment takes two header bytes and must carry at least one more, or emit_nal() would never
  // advance.
  if (limit < 3) return base::invalid_input("payload limit too small");
  std::vector<base::Bytes> payloads;
  std::optional<base::ByteView> sps;
  std::optional<base::ByteView> pps;
  for (const base::ByteView nal : split_annex_b(access_unit)) {
    switch (nal_type(nal[0])) {
      // Only the latest set of each kind is held; a second SPS before the next slice replaces the
      // first.
      case kNalSps: sps = nal; break;
      case kNalPps: pps = nal; break;
      case kNalAud:
      case kNalFiller: break;
      default:
        // Pending sets go out ahead of this unit, because the decoder needs them before the slices
        // that refer to them.
        emit_parameter_sets(payloads, sps, pps, limit);
        emit_nal(payloads, nal, limit);
        break;
    }
  }
  // Sends sets that no other unit followed.
  emit_parameter_sets(payloads, sps, pps, limit);
  return payloads;
}

H264Depacketizer::H264Depacketizer(std::size_t max_nal_bytes) : max_nal_bytes_(max_nal_bytes) {}

void H264Depacketizer::reset() {
  fragment_.clear();
  in_fragment_ = false;
}

// Success does not mean that `out` grew: a fragment before the last one is only stored.
base::Status H264Depacketizer::push(base::ByteView payload, base::Bytes& out) {
  if (payload.empty()) {
    reset();
    return base::invalid_input("empty payload");
  }
  const std::uint8_t type = nal_type(payload[0]);
  if (type >= 1 && type <= 23) {
    reset();  // a whole NAL unit ends any unfinished fragment
    append_annex_b(out, payload);
    return {};
  }
  if (type == kNalStapA) {
    reset();
    // Units are gathered apart, so an aggregate that proves truncated halfway adds nothing to
    // `out`.
    base::Bytes units;
    std::size_t offset = 1;
    while (offset < payload.size()) {
      if (offset + 2 > payload.size()) return base::invalid_input("truncated STAP-A");
      // The size is big-endian: bytes 01 2C give 300.
      const std::size_t size = (std::size_t{payload[offset]} << 8) | payload[offset + 1];
      offset += 2;
      if (size == 0 || offset + size > payload.size()) return base::invalid_input("truncated STAP-A");
      append_annex_b(units, payload.subspan(offset, size));
      offset += size;
    }
    if (units.empty()) return base::invalid_input("truncated STAP-A");
    append(out, units);
    return {};
  }
  if (type == kNalFuA) {
    if (payload.size() < 3) {
      reset();
      return base::invalid_input("truncated FU-A");
    }
    const std::uint8_t header = payload[1];
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    if (start) {
      fragment_.clear();
      // F and NRI come from the indicator, the type from the FU header: 7C and 85 give back 65, an
      // IDR slice. A new start discards any unfinished unit.
      fragment_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | nal_type(header)));
      in_fragment_ = true;
    } else if (!in_fragment_) {
      return base::invalid_input("FU-A continuation without start");
    }
    // Checked before appending, so the stored unit never grows past the cap; the 2 is the
    // indicator and FU header, which are not copied.
    if (fragment_.size() + payload.size() - 2 > max_nal_bytes_) {
      reset();
      return base::invalid_input("fragmented NAL unit exceeds " + std::to_string(max_nal_bytes_) + " bytes");
    }
    append(fragment_, payload.subspan(2));
    if (end) {
      append_annex_b(out, fragment_);
      reset();
    }
    return {};
  }
  reset();
  return base::invalid_input("unsupported NAL unit type " + std::to_string(type));
}

bool h264_is_keyframe(base::ByteView access_unit) {
  for (const base::ByteView nal : split_annex_b(access_unit)) {
    const std::uint8_t type = nal_type(nal[0]);
    // An SPS alone is enough, even when no IDR slice is present.
    if (type == kNalIdr || type == kNalSps) return true;
  }
  return false;
}

}  // namespace transport
