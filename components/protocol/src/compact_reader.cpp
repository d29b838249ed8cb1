/*
 * Decodes integers, booleans, variant indices, strings and byte lists from a byte buffer in a
 * compact binary form. The typed readers get their bytes through take(), which moves the position
 * and spends an allowance that limits how much one decode may consume. The first failure is stored
 * in error_, and while it is set take() hands out nothing, so a caller may chain reads and look at
 * the error once. The readers write their out parameter only on success.
 */
#include <algorithm>
#include <limits>

#include "compact_form.hpp"
#include "jsonio/utf8.hpp"

namespace protocol::compact {
namespace {

// Shared wording for integers that decode properly but do not fit the field's type, such as
// "Invalid u16 70000: ...".
std::string invalid_width(const char* type, std::uint64_t value) {
  return std::string("Invalid ") + type + " " + std::to_string(value) + ": you may have a version disagreement?";
}

}  // namespace

// Keeps the first error, since later ones are usually consequences of it. Returning false lets a
// reader fail and report in one statement.
bool CompactReader::fail(WireError error) {
  if (!error_) error_ = std::move(error);
  return false;
}

const std::uint8_t* CompactReader::take(std::uint64_t n) {
  if (error_) return nullptr;
  // The allowance is tested before the input, so a length that breaks both limits reports
  // too_large, not truncated.
  if (n > allowance_) {
    fail(WireError::too_large());
    return nullptr;
  }
  allowance_ -= static_cast<std::size_t>(n);
  // pos_ stays at or below the input size, so the subtraction cannot wrap. Testing pos_ + n
  // instead could overflow for an n close to the 64-bit maximum.
  if (n > input_.size() - pos_) {
    fail(WireError::truncated());
    return nullptr;
  }
  const std::uint8_t* start = input_.data() + pos_;
  pos_ += static_cast<std::size_t>(n);
  return start;
}

bool CompactReader::read_u8_raw(std::uint8_t& out) {
  const std::uint8_t* p = take(1);
  if (!p) return false;
  out = *p;
  return true;
}

// A first byte that is not a marker is the value itself and costs one byte. A marker announces 2,
// 4 or 8 more bytes, so a 16-bit form costs three bytes of allowance in all.
bool CompactReader::read_varint(std::uint64_t& out) {
  std::uint8_t first = 0;
  if (!read_u8_raw(first)) return false;
  int width = 0;
  switch (first) {
    case kMarkerU16: width = 2; break;
    case kMarkerU32: width = 4; break;
    case kMarkerU64: width = 8; break;
    case kMarkerU128:
      return fail(WireError::corrupt("Invalid value (u128 range): you may have a version or configuration disagreement?"));
    case kMarkerReserved:
      return fail(WireError::corrupt("byte 255 is a reserved extension point and encodes no integer"));
    default:
      out = first;
      return true;
  }
  const std::uint8_t* p = take(static_cast<std::uint64_t>(width));
  if (!p) return false;
  std::uint64_t value = 0;
  // Bytes arrive lowest first: after the 16-bit marker, 0x2C 0x01 gives 0x2C + (0x01 << 8) = 300.
  // The cast to 64 bits must come before the shift, which reaches 56 for the last of eight bytes.
  for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  out = value;
  return true;
}

bool CompactReader::read_u16(std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!read_varint(v)) return false;
  // The value decides, not the width it was sent in: 65535 passes even in a 64-bit form, 65536
  // fails.
  if (v > std::numeric_limits<std::uint16_t>::max()) return fail(WireError::corrupt(invalid_width("u16", v)));
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool CompactReader::read_u32(std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_varint(v)) return false;
  if (v > std::numeric_limits<std::uint32_t>::max()) return fail(WireError::corrupt(invalid_width("u32", v)));
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool CompactReader::read_i32(std::int32_t& out) {
  std::uint64_t u = 0;
  if (!read_varint(u)) return false;
  // The range is checked on the 64-bit result before narrowing, so an oversized number is refused
  // instead of wrapping, and the message shows the signed value.
  std::int64_t v = unzigzag(u);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return fail(WireError::corrupt("Invalid i32 " + std::to_string(v) + ": you may have a version disagreement?"));
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

bool CompactReader::read_bool(bool& out) {
  std::uint8_t b = 0;
  // A boolean is one raw byte outside the varint scheme, so a marker byte here is just a number
  // above 1 and is refused.
  if (!read_u8_raw(b)) return false;
  if (b > 1) {
    return fail(WireError::corrupt("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b)));
  }
  out = b == 1;
  return true;
}

bool CompactReader::read_index(std::uint32_t count, std::uint32_t& out) {
  std::uint32_t index = 0;
  if (!read_u32(index)) return false;
  // With a count of 3 the indices 0, 1 and 2 pass. A count of 0 refuses every index.
  if (index >= count) {
    return fail(WireError::corrupt("invalid value: integer `" + std::to_string(index) +
                                   "`, expected variant index 0 <= i < " + std::to_string(count)));
  }
  out = index;
  return true;
}

bool CompactReader::read_string(std::string& out) {
  std::uint64_t length = 0;
  if (!read_varint(length)) return false;
  // take() charges the whole announced length to the allowance before looking at the input, so a forged
  // length fails without any allocation.
  const std::uint8_t* p = take(length);
  if (!p) return false;
  // The view points into the input buffer. The text is checked there first and copied into out
  // only when it is valid.
  std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
  if (auto problem = utf8_error(text)) return fail(WireError::corrupt("string is not valid utf8: " + *problem));
  out.assign(text);
  return true;
}

bool CompactReader::read_byte_list(std::vector<std::uint8_t>& out) {
  std::uint64_t count = 0;
  if (!read_count(count)) return false;
  // Elements are charged one by one: the list fails at the first element that either the allowance
  // (checked first) or the input cannot cover.
  std::size_t input_left = input_.size() - pos_;
  // take() alone would report too_large whenever the allowance is short. Here the smaller limit
  // decides: for 20 elements, an allowance of 10 and 4 input bytes give truncated, while an
  // allowance of 4 and 10 input bytes give too_large. Equal limits give too_large.
  if (count > allowance_ || count > input_left) {
    if (allowance_ <= input_left) return fail(WireError::too_large());
    return fail(WireError::truncated());
  }
  const std::uint8_t* p = take(count);
  if (!p) return false;
  out.assign(p, p + count);
  return true;
}

// Caps an announced element count by what the remaining input could hold, so a reservation cannot
// be driven by the count alone. A count of 1000000 with 12 bytes left and elements of at least 4
// bytes gives 3. A minimum size of 0 is taken as 1 to avoid dividing by zero.
std::size_t CompactReader::reserve_hint(std::uint64_t count, std::size_t min_element_bytes) const {
  std::size_t input_left = input_.size() - pos_;
  std::uint64_t by_input = input_left / std::max<std::size_t>(min_element_bytes, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, by_input));
}

// Describes the first fault found, or returns nullopt when there is none.
std::optional<std::string> utf8_error(std::string_view bytes) {
  if (const auto fault = utf8::first_fault(bytes)) return utf8::describe(*fault);
  return std::nullopt;
}

}  // namespace protocol::compact
