// The compact binary form's primitives: variable-length integers, zigzag i32, bools, strings and byte
// lists, written through a sink (a size counter or a byte buffer) and read by CompactReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/wire_codec.hpp"

namespace protocol::compact {

// Varint first bytes: 0..250 stand for themselves; the markers announce 2, 4 or 8 little-endian bytes.
inline constexpr std::uint8_t kMaxSingleByte = 250;
inline constexpr std::uint8_t kMarkerU16 = 251;
inline constexpr std::uint8_t kMarkerU32 = 252;
inline constexpr std::uint8_t kMarkerU64 = 253;
inline constexpr std::uint8_t kMarkerU128 = 254;
inline constexpr std::uint8_t kMarkerReserved = 255;

// utf8_error() describes the first invalid position of `bytes` in utf8::describe()'s words, or returns
// nullopt when they are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// A sink that only counts bytes (the size pass). It also notes the first string that is not UTF-8,
// which a peer would refuse as corrupt.
struct SizeSink {
  std::uint64_t size = 0;
  std::optional<std::string> bad_text;
  void put_byte(std::uint8_t) { size += 1; }
  void put_bytes(const std::uint8_t*, std::size_t n) { size += n; }
  std::optional<std::size_t> bad_enum;  // the first enum value outside its range
  void check_text(std::string_view text) {
    if (!bad_text) bad_text = utf8_error(text);
  }
  void note_bad_enum(std::size_t value) {
    if (!bad_enum) bad_enum = value;
  }
};

// A sink that appends to a buffer (the write pass).
struct ByteSink {
  base::Bytes& out;
  void put_byte(std::uint8_t b) { out.push_back(b); }
  void put_bytes(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
  void check_text(std::string_view) {}
  void note_bad_enum(std::size_t) {}
};

template <class Sink>
void put_le(Sink& sink, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) sink.put_byte(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Always the shortest form.
template <class Sink>
void put_varint(Sink& sink, std::uint64_t value) {
  if (value <= kMaxSingleByte) {
    sink.put_byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFF) {
    sink.put_byte(kMarkerU16);
    put_le(sink, value, 2);
  } else if (value <= 0xFFFFFFFFull) {
    sink.put_byte(kMarkerU32);
    put_le(sink, value, 4);
  } else {
    sink.put_byte(kMarkerU64);
    put_le(sink, value, 8);
  }
}

constexpr std::uint64_t zigzag(std::int32_t n) {
  auto wide = static_cast<std::int64_t>(n);
  return static_cast<std::uint64_t>((wide << 1) ^ (wide >> 63));
}

constexpr std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

template <class Sink>
void put_i32(Sink& sink, std::int32_t n) { put_varint(sink, zigzag(n)); }

template <class Sink>
void put_bool(Sink& sink, bool b) { sink.put_byte(b ? 1 : 0); }

template <class Sink>
void put_index(Sink& sink, std::size_t index) { put_varint(sink, index); }

template <class Sink>
void put_string(Sink& sink, std::string_view text) {
  sink.check_text(text);
  put_varint(sink, text.size());
  sink.put_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

template <class Sink>
void put_byte_list(Sink& sink, const std::vector<std::uint8_t>& bytes) {
  put_varint(sink, bytes.size());
  sink.put_bytes(bytes.data(), bytes.size());
}

// Reads the compact form from a borrowed payload under a byte allowance. Every read of n bytes first
// checks the allowance (TooLarge), then the input (Truncated); a broken rule is Corrupt. The first
// failure is kept in error(); each read returns false once it failed.
class CompactReader {
 public:
  CompactReader(base::ByteView input, std::size_t allowance) : input_(input), allowance_(allowance) {}

  bool read_u8_raw(std::uint8_t& out);
  bool read_varint(std::uint64_t& out);
  bool read_u16(std::uint16_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out) { return read_varint(out); }
  bool read_i32(std::int32_t& out);
  bool read_bool(bool& out);
  // A variant index, read as u32 and checked against the enumeration's count.
  bool read_index(std::uint32_t count, std::uint32_t& out);
  bool read_string(std::string& out);
  bool read_byte_list(std::vector<std::uint8_t>& out);
  // A list's element count. reserve_hint() bounds what a list reader may reserve for it by the elements
  // that the rest of the input could hold at `min_element_bytes` each.
  bool read_count(std::uint64_t& out) { return read_varint(out); }
  std::size_t reserve_hint(std::uint64_t count, std::size_t min_element_bytes) const;

  std::size_t consumed() const { return pos_; }
  const std::optional<WireError>& error() const { return error_; }

 private:
  // Charges n bytes against the allowance and the input; on success returns their start.
  const std::uint8_t* take(std::uint64_t n);
  bool fail(WireError error);

  base::ByteView input_;
  std::size_t pos_ = 0;
  std::size_t allowance_;
  std::optional<WireError> error_;
};


}  // namespace protocol::compact
