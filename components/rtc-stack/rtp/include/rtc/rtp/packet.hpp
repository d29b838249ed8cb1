// RTP packets (RFC 3550) with RFC 8285 header extensions in the one-byte and two-byte forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace rtc::rtp {

// Extension profiles of the header-extension block (RFC 8285 section 4).
inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteProfile = 0x1000;  // low 4 bits carry "appbits"

// One header extension element. For a profile other than the two RFC 8285 forms the whole block is
// kept as a single element with id 0.
struct Extension {
  std::uint8_t id = 0;
  base::Bytes payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrcs;  // at most 15 are written
  // Present when the X bit is set: the profile of the extension block (kOneByteProfile,
  // kTwoByteProfile | appbits, or another value whose block stays opaque).
  std::optional<std::uint16_t> extension_profile;
  std::vector<Extension> extensions;

  // get_extension() is the payload of the element with this id, or none.
  std::optional<base::ByteView> get_extension(std::uint8_t id) const;

  // set_extension() adds or replaces the element with this id. Ids 1..14 with 1..16 bytes fit the
  // one-byte form; ids up to 255 or payloads up to 255 bytes need the two-byte form, to which the
  // whole block switches. Fails on id 0, on a payload over 255 bytes, or when the header carries an
  // opaque (non-RFC 8285) block.
  base::Status set_extension(std::uint8_t id, base::ByteView payload);

  // remove_extension() drops the element with this id; true when one was there.
  bool remove_extension(std::uint8_t id);

  // marshal_size() is the size of the header on the wire, extension block included.
  std::size_t marshal_size() const;

  bool operator==(const Header&) const = default;
};

struct Packet {
  Header header;
  base::Bytes payload;
  // Number of padding bytes at the end, the count byte included (0: P bit clear).
  std::uint8_t padding_size = 0;

  // unmarshal() parses one packet. Fails with invalid_input on a version other than 2, on a size
  // too short for the CSRCs, the extension block or the padding, or on a padding count of 0.
  static base::Result<Packet> unmarshal(base::ByteView data);

  // marshal() writes the packet; padding bytes are zero but for the trailing count.
  base::Bytes marshal() const;
  std::size_t marshal_size() const { return header.marshal_size() + payload.size() + padding_size; }

  bool operator==(const Packet&) const = default;
};

// is_rtcp() says whether the second byte of a datagram marks RTCP (RFC 5761 section 4:
// payload types 64..95 with the marker bit are RTCP packet types 192..223).
bool is_rtcp(base::ByteView datagram);

}  // namespace rtc::rtp
