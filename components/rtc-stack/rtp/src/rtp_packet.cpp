/*
 * Converts RTP packets between wire bytes and a Packet, and edits the header extensions in
 * between. Packet::unmarshal reads the fixed header, CSRCs, extension block, payload and padding
 * in that order, and Packet::marshal writes them back in the same order. The extension profile
 * decides how a block is coded: one-byte elements, two-byte elements, or opaque bytes stored as a
 * single extension with id 0. The size calculation has to follow the same rules as marshal, so a
 * change to one must be made in both.
 */
#include <algorithm>

#include "byte_io.hpp"
#include "rtc/rtp/packet.hpp"

namespace rtc::rtp {
namespace {

using detail::Reader;

// The low four bits may vary in a two-byte profile, so 0x1000 to 0x100F all match.
bool is_two_byte(std::uint16_t profile) { return (profile & 0xFFF0) == kTwoByteProfile; }

// The one-byte form stores the length minus one in four bits, hence 1 to 16 bytes, and its ids 0
// and 15 have special meanings.
bool fits_one_byte(const Extension& e) { return e.id >= 1 && e.id <= 14 && !e.payload.empty() && e.payload.size() <= 16; }

// Size of the extension elements (without the 4-byte block header), padded to 4 bytes.
std::size_t extension_body_size(const Header& h) {
  if (!h.extension_profile) return 0;
  std::size_t n = 0;
  if (*h.extension_profile == kOneByteProfile) {
    // Empty payloads count as zero because marshal leaves them out in this form.
    for (const auto& e : h.extensions) n += e.payload.empty() ? 0 : 1 + e.payload.size();
  } else if (is_two_byte(*h.extension_profile)) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  // Rounds up to whole words: 3 bytes become 4, and 8 stay 8.
  return (n + 3) / 4 * 4;
}

base::Status parse_elements(std::uint16_t profile, base::ByteView block, std::vector<Extension>& out) {
  if (profile != kOneByteProfile && !is_two_byte(profile)) {
    // An unknown profile gives no element structure to follow, so the whole block is kept, padding
    // included, and can be written back byte for byte.
    out.push_back(Extension{0, base::Bytes(block.begin(), block.end())});
    return {};
  }
  Reader r(block);
  while (r.remaining() > 0) {
    std::uint8_t first = 0;
    r.u8(first);
    if (first == 0) continue;  // padding between elements
    std::uint8_t id = 0;
    std::size_t len = 0;
    if (profile == kOneByteProfile) {
      id = first >> 4;
      // The stored length is one less than the real one: 0x21 means id 2 with two bytes.
      len = static_cast<std::size_t>(first & 0x0F) + 1;
      // RFC 8285 section 4.2: id 15 is reserved and ends the parse of the block.
      if (id == 15) break;
    } else {
      std::uint8_t l = 0;
      if (!r.u8(l)) return base::invalid_input("rtp: truncated two-byte extension element");
      id = first;
      len = l;
    }
    base::ByteView payload;
    if (!r.bytes(len, payload)) return base::invalid_input("rtp: extension element overruns its block");
    out.push_back(Extension{id, base::Bytes(payload.begin(), payload.end())});
  }
  return {};
}

}  // namespace

// Returns a view into the stored payload, which holds only while that extension is unchanged. A
// present but empty extension gives an empty view, not nullopt.
std::optional<base::ByteView> Header::get_extension(std::uint8_t id) const {
  if (!extension_profile) return std::nullopt;
  for (const auto& e : extensions) {
    if (e.id == id) return base::ByteView(e.payload);
  }
  return std::nullopt;
}

// Adds or replaces an extension and picks the coding for the whole block. It starts with the
// one-byte form and moves to two-byte once any element does not fit. It does not move back when a
// later replacement would fit again. The checks come first, so a refused call leaves the header as
// it was.
base::Status Header::set_extension(std::uint8_t id, base::ByteView payload) {
  if (id == 0) return base::invalid_input("rtp: extension id 0 is reserved");
  if (payload.size() > 255) return base::invalid_input("rtp: extension payload over 255 bytes");
  if (extension_profile && *extension_profile != kOneByteProfile && !is_two_byte(*extension_profile)) {
    return base::invalid_input("rtp: header carries a non-RFC 8285 extension block");
  }
  // The copy is made before the list changes, so `payload` may be a view that get_extension
  // returned for this same header.
  Extension fresh{id, base::Bytes(payload.begin(), payload.end())};
  auto it = std::find_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.id == id; });
  if (it != extensions.end()) {
    *it = std::move(fresh);
  } else {
    extensions.push_back(std::move(fresh));
  }
  if (!extension_profile) extension_profile = kOneByteProfile;
  if (*extension_profile == kOneByteProfile && !std::all_of(extensions.begin(), extensions.end(), fits_one_byte)) {
    extension_profile = kTwoByteProfile;
  }
  return {};
}

bool Header::remove_extension(std::uint8_t id) {
  auto it = std::find_if(extensions.begin(), extensions.end(), [&](const Extension& e) { return e.id == id; });
  if (it == extensions.end()) return false;
  extensions.erase(it);
  // Dropping the profile with the last extension clears the extension bit in marshal and lets the
  // next set_extension start again from the one-byte form.
  if (extensions.empty()) extension_profile.reset();
  return true;
}

// Covers the header alone, with the CSRC list cut to 15 as in marshal.
std::size_t Header::marshal_size() const {
  std::size_t n = 12 + 4 * std::min<std::size_t>(csrcs.size(), 15);
  if (extension_profile) n += 4 + extension_body_size(*this);
  return n;
}

base::Result<Packet> Packet::unmarshal(base::ByteView data) {
  Reader r(data);
  std::uint8_t b0 = 0, b1 = 0;
  Packet p;
  Header& h = p.header;
  // The reads run from left to right and stop at the first failure, so their order here is the
  // wire order.
  if (!r.u8(b0) || !r.u8(b1) || !r.u16(h.sequence_number) || !r.u32(h.timestamp) || !r.u32(h.ssrc)) {
    return base::invalid_input("rtp: packet shorter than the 12-byte header");
  }
  if ((b0 >> 6) != 2) return base::invalid_input("rtp: version is not 2");
  const bool padding = (b0 & 0x20) != 0;
  const bool extension = (b0 & 0x10) != 0;
  const int csrc_count = b0 & 0x0F;
  h.marker = (b1 & 0x80) != 0;
  h.payload_type = b1 & 0x7F;
  for (int i = 0; i < csrc_count; ++i) {
    std::uint32_t c = 0;
    if (!r.u32(c)) return base::invalid_input("rtp: truncated csrc list");
    h.csrcs.push_back(c);
  }
  if (extension) {
    std::uint16_t profile = 0, words = 0;
    if (!r.u16(profile) || !r.u16(words)) return base::invalid_input("rtp: truncated extension header");
    base::ByteView block;
    // The length field counts 32-bit words and excludes the 4-byte block header.
    if (!r.bytes(static_cast<std::size_t>(words) * 4, block)) {
      return base::invalid_input("rtp: extension block overruns the packet");
    }
    h.extension_profile = profile;
    ORV_TRY(parse_elements(profile, block, h.extensions));
  }
  base::ByteView rest = r.rest();
  if (padding) {
    if (rest.empty()) return base::invalid_input("rtp: padding flag set without padding");
    // The last byte tells how much padding there is, itself included. With abcd000003 the count is
    // 3 and the payload is abcd. A count equal to the remaining size leaves an empty payload.
    const std::uint8_t count = rest.back();
    if (count == 0 || count > rest.size()) return base::invalid_input("rtp: padding count out of range");
    p.padding_size = count;
    rest = rest.first(rest.size() - count);
  }
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

base::Bytes Packet::marshal() const {
  using namespace detail;
  base::Bytes out;
  out.reserve(marshal_size());
  const auto csrc_count = static_cast<std::uint8_t>(std::min<std::size_t>(header.csrcs.size(), 15));
  put_u8(out, static_cast<std::uint8_t>(0x80 | (padding_size > 0 ? 0x20 : 0) | (header.extension_profile ? 0x10 : 0) |
                                        csrc_count));
  put_u8(out, static_cast<std::uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F)));
  put_u16(out, header.sequence_number);
  put_u32(out, header.timestamp);
  put_u32(out, header.ssrc);
  for (std::size_t i = 0; i < csrc_count; ++i) put_u32(out, header.csrcs[i]);
  if (header.extension_profile) {
    const std::uint16_t profile = *header.extension_profile;
    put_u16(out, profile);
    const std::size_t words_at = out.size();
    // Placeholder for the word count, filled in once the elements and their padding are written.
    put_u16(out, 0);
    const std::size_t body_start = out.size();
    for (const auto& e : header.extensions) {
      if (profile == kOneByteProfile) {
        if (e.payload.empty()) continue;  // unrepresentable in the one-byte form; set_extension avoids it
        put_u8(out, static_cast<std::uint8_t>(e.id << 4 | ((e.payload.size() - 1) & 0x0F)));
      } else if (is_two_byte(profile)) {
        // In an opaque profile neither branch applies, and the stored bytes go out without an
        // element header.
        put_u8(out, e.id);
        put_u8(out, static_cast<std::uint8_t>(e.payload.size()));
      }
      put_bytes(out, e.payload);
    }
    pad_to_4(out);
    set_u16_at(out, words_at, static_cast<std::uint16_t>((out.size() - body_start) / 4));
  }
  put_bytes(out, payload);
  if (padding_size > 0) {
    // The final byte carries the count, so one zero fewer than padding_size goes before it.
    out.insert(out.end(), padding_size - 1, 0);
    out.push_back(padding_size);
  }
  return out;
}

// Looks at the second byte, where RTCP has its packet type and RTP the marker bit with the payload
// type. An RTP packet with the marker set and payload type 64 to 95 also falls in 192 to 223, so
// those payload types cannot share a port with RTCP.
bool is_rtcp(base::ByteView datagram) {
  return datagram.size() >= 2 && datagram[1] >= 192 && datagram[1] <= 223;
}

}  // namespace rtc::rtp
