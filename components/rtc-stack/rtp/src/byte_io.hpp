// Bounds-checked big-endian reading and writing for the packet codecs (private to rtc_rtp).
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.hpp"

namespace rtc::detail {

// Reader never reads past its view; every getter reports failure instead.
class Reader {
 public:
  explicit Reader(base::ByteView data) : data_(data) {}
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  // Each byte is promoted to int before the shift, so the high byte keeps its bits: 0x12, 0x34
  // gives 0x1234.
  bool u16(std::uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // The result is zero-extended to 0..0xFFFFFF; a caller reading a signed 24-bit field has to
  // extend the sign itself.
  bool u24(std::uint32_t& out) {
    if (remaining() < 3) return false;
    out = static_cast<std::uint32_t>(data_[pos_]) << 16 | static_cast<std::uint32_t>(data_[pos_ + 1]) << 8 |
          data_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    // The casts come before the shifts because a byte would otherwise promote to signed int, where
    // 0x80 << 24 does not fit.
    out = static_cast<std::uint32_t>(data_[pos_]) << 24 | static_cast<std::uint32_t>(data_[pos_ + 1]) << 16 |
          static_cast<std::uint32_t>(data_[pos_ + 2]) << 8 | data_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t& out) {
    std::uint32_t hi = 0, lo = 0;
    // Checking all eight bytes first means neither u32() call can fail, and a short view leaves
    // the position unmoved.
    if (remaining() < 8) return false;
    u32(hi);
    u32(lo);
    out = static_cast<std::uint64_t>(hi) << 32 | lo;
    return true;
  }
  // Hands out a window into the input, not a copy, so it must not outlive the underlying buffer.
  bool bytes(std::size_t n, base::ByteView& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  base::ByteView rest() const { return data_.subspan(pos_); }

 private:
  base::ByteView data_;
  // Never exceeds data_.size(), since each getter checks before advancing; this keeps the
  // subtraction in remaining() from wrapping.
  std::size_t pos_ = 0;
};

inline void put_u8(base::Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void put_u16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u24(base::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_u32(base::Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}
inline void put_u64(base::Bytes& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
inline void put_bytes(base::Bytes& out, base::ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
// Overwrites two bytes already present and does no bounds check: at + 1 must be below out.size().
inline void set_u16_at(base::Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
// Counts from the start of the buffer, not of the current packet, so a packet must itself start on
// a multiple of 4. Size 10 grows to 12.
inline void pad_to_4(base::Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

}  // namespace rtc::detail
