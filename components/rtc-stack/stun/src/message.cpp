/*
 * Converts between Message objects and STUN wire bytes. encode() writes header and attributes,
 * then appends the integrity and fingerprint attributes in that order, because each covers the
 * bytes before it. decode() reverses this, but keeps those two as offsets into a copy of the
 * datagram instead of listing them as attributes. verify_integrity() and has_valid_fingerprint()
 * later recompute their values from that copy, so they work only on decoded messages. The typed
 * getters parse an attribute's value when called.
 */
#include "rtc/stun/message.hpp"

#include <cstring>

#include "base/random.hpp"
#include "crc32.hpp"
#include "hmac_sha1.hpp"

namespace rtc::stun {
namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20;

// The put helpers write the high byte first by shifting, which gives network order on any host.
void put16(base::Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(base::Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
void put64(base::Bytes& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
// The get helpers check no bounds; callers confirm the size before passing a pointer.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(get16(p)) << 16) | get16(p + 2);
}
std::uint64_t get64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(get32(p)) << 32) | get32(p + 4); }

// Overwrites bytes 2 and 3 of an existing header. The length excludes the 20 header bytes.
void set_length(base::Bytes& out, std::size_t body_length) {
  out[2] = static_cast<std::uint8_t>(body_length >> 8);
  out[3] = static_cast<std::uint8_t>(body_length);
}

// RFC 8489 section 5: the class bits C1 C0 sit at bits 8 and 4 of the type, the method around them.
std::uint16_t message_type(MessageClass cls, std::uint16_t method) {
  // Relies on the enumerators being numbered 0 to 3 in declared order. A success response (2) for
  // method 0x001 gives 0x0101, an error response (3) gives 0x0111.
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                    ((c & 1) << 4) | ((c & 2) << 7));
}

std::optional<SocketAddress> read_address(const Attribute& a, bool xored, const TransactionId& id) {
  const auto& v = a.value;
  if (v.size() < 4) return std::nullopt;
  std::uint16_t port = get16(&v[2]);
  std::uint8_t bytes[16];
  AddressFamily family;
  // The length must fit the family exactly, 4 bytes of prefix plus 4 or 16 of address. The first
  // byte is not checked.
  if (v[1] == 0x01 && v.size() == 8) {
    family = AddressFamily::V4;
    std::memcpy(bytes, &v[4], 4);
  } else if (v[1] == 0x02 && v.size() == 20) {
    family = AddressFamily::V6;
    std::memcpy(bytes, &v[4], 16);
  } else {
    return std::nullopt;
  }
  if (xored) {
    // The port is masked with the cookie's upper half: 3478 is 0x0D96 and travels as 0x2C84.
    port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    std::uint8_t mask[16];
    mask[0] = 0x21, mask[1] = 0x12, mask[2] = 0xA4, mask[3] = 0x42;
    std::memcpy(mask + 4, id.data(), 12);
    for (int i = 0; i < (family == AddressFamily::V4 ? 4 : 16); ++i) bytes[i] ^= mask[i];
  }
  return SocketAddress::from_bytes(family, bytes, port);
}

}  // namespace

const char* to_string(MessageClass c) {
  switch (c) {
    case MessageClass::Request: return "request";
    case MessageClass::Indication: return "indication";
    case MessageClass::SuccessResponse: return "success response";
    case MessageClass::ErrorResponse: return "error response";
  }
  return "unknown";
}

TransactionId new_transaction_id() {
  TransactionId id;
  base::fill_random(id);
  return id;
}

void Message::add(std::uint16_t type, base::ByteView value) {
  attributes_.push_back(Attribute{type, base::Bytes(value.begin(), value.end())});
}

void Message::add_username(std::string_view username) { add(attr::kUsername, base::as_bytes(username)); }
void Message::add_software(std::string_view text) { add(attr::kSoftware, base::as_bytes(text)); }

void Message::add_priority(std::uint32_t priority) {
  base::Bytes v;
  put32(v, priority);
  add(attr::kPriority, v);
}

// The attribute has no value; its presence alone is the signal that use_candidate() tests.
void Message::add_use_candidate() { add(attr::kUseCandidate, {}); }

void Message::add_ice_controlling(std::uint64_t tie_breaker) {
  base::Bytes v;
  put64(v, tie_breaker);
  add(attr::kIceControlling, v);
}

void Message::add_ice_controlled(std::uint64_t tie_breaker) {
  base::Bytes v;
  put64(v, tie_breaker);
  add(attr::kIceControlled, v);
}

// Applies the same mask as read_address(), since XOR undoes itself. The mask includes this
// message's id_, so an IPv6 address reads back correctly only under the same transaction id.
void Message::add_xor_mapped_address(const SocketAddress& address) {
  base::Bytes v;
  v.push_back(0);
  v.push_back(address.family() == AddressFamily::V4 ? 0x01 : 0x02);
  put16(v, static_cast<std::uint16_t>(address.port() ^ (kMagicCookie >> 16)));
  std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask + 4, id_.data(), 12);
  for (std::size_t i = 0; i < address.byte_length(); ++i) v.push_back(address.bytes()[i] ^ mask[i]);
  add(attr::kXorMappedAddress, v);
}

void Message::add_error_code(std::uint16_t code, std::string_view reason) {
  // After two zero bytes come the hundreds and the remainder: 487 is stored as 4 and 87, which
  // error_code() joins again.
  base::Bytes v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  add(attr::kErrorCode, v);
}

// The first of several duplicates wins. The pointer refers into attributes_, so a later add() may
// invalidate it.
const Attribute* Message::find(std::uint16_t type) const {
  for (const auto& a : attributes_) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string> Message::username() const {
  const auto* a = find(attr::kUsername);
  if (a == nullptr) return std::nullopt;
  return std::string(base::as_text(a->value));
}

std::optional<std::uint32_t> Message::priority() const {
  const auto* a = find(attr::kPriority);
  // A value of the wrong size is reported like a missing attribute, which also keeps get32()
  // within the value.
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return get32(a->value.data());
}

std::optional<std::uint64_t> Message::ice_controlling() const {
  const auto* a = find(attr::kIceControlling);
  if (a == nullptr || a->value.size() != 8) return std::nullopt;
  return get64(a->value.data());
}

std::optional<std::uint64_t> Message::ice_controlled() const {
  const auto* a = find(attr::kIceControlled);
  if (a == nullptr || a->value.size() != 8) return std::nullopt;
  return get64(a->value.data());
}

std::optional<SocketAddress> Message::xor_mapped_address() const {
  const auto* a = find(attr::kXorMappedAddress);
  if (a == nullptr) return std::nullopt;
  return read_address(*a, true, id_);
}

std::optional<SocketAddress> Message::mapped_address() const {
  const auto* a = find(attr::kMappedAddress);
  if (a == nullptr) return std::nullopt;
  return read_address(*a, false, id_);
}

std::optional<ErrorCode> Message::error_code() const {
  const auto* a = find(attr::kErrorCode);
  if (a == nullptr || a->value.size() < 4) return std::nullopt;
  // The class takes the low three bits of its byte; the bits above are ignored.
  int hundreds = a->value[2] & 0x07;
  int number = a->value[3];
  if (hundreds < 3 || hundreds > 6 || number > 99) return std::nullopt;
  ErrorCode e;
  e.code = static_cast<std::uint16_t>(hundreds * 100 + number);
  e.reason.assign(a->value.begin() + 4, a->value.end());
  return e;
}

bool Message::verify_integrity(std::string_view key) const {
  // Zero can mean absent because a real attribute starts at offset 20 or later.
  if (integrity_offset_ == 0 || raw_.size() < integrity_offset_ + 4 + kIntegritySize) return false;
  // The length field covers everything up to and including MESSAGE-INTEGRITY (RFC 8489 14.5).
  base::Bytes covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(integrity_offset_));
  // The sender hashed with a length ending at MESSAGE-INTEGRITY, so a later FINGERPRINT must not
  // count. With the attribute at offset 40 the length becomes 44, though the datagram's own field
  // says 52. The change is made on a copy because the fingerprint check needs raw_ as it arrived.
  set_length(covered, integrity_offset_ + 4 + kIntegritySize - kHeaderSize);
  auto digest = detail::hmac_sha1(key, covered);
  return detail::constant_time_equal(digest.data(), &raw_[integrity_offset_ + 4], kIntegritySize);
}

bool Message::has_valid_fingerprint() const {
  // FINGERPRINT takes 8 bytes and must end the message. Its CRC covers everything before it,
  // including a header length that already counts it.
  if (fingerprint_offset_ == 0 || raw_.size() != fingerprint_offset_ + 8) return false;
  std::uint32_t expected = detail::crc32(base::ByteView(raw_.data(), fingerprint_offset_)) ^ kFingerprintXor;
  return get32(&raw_[fingerprint_offset_ + 4]) == expected;
}

base::Bytes encode(const Message& message, const EncodeOptions& options) {
  base::Bytes out;
  out.reserve(128);
  put16(out, message_type(message.message_class(), message.method()));
  // Placeholder for the length, filled in by set_length() once the size is known.
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), message.transaction_id().begin(), message.transaction_id().end());
  for (const auto& a : message.attributes()) {
    put16(out, a.type);
    // The attribute's length leaves out padding, while the header's includes it. A 5-byte value is
    // written with length 5 and three zero bytes after it.
    put16(out, static_cast<std::uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  if (options.integrity_key) {
    // The length must count the attribute before the hash is taken. With no other attributes it is
    // 20 + 24 - 20 = 24.
    set_length(out, out.size() + 4 + kIntegritySize - kHeaderSize);
    auto digest = detail::hmac_sha1(*options.integrity_key, out);
    put16(out, attr::kMessageIntegrity);
    put16(out, kIntegritySize);
    out.insert(out.end(), digest.begin(), digest.end());
  }
  if (options.fingerprint) {
    // Again set before the checksum: after a lone MESSAGE-INTEGRITY the size is 44, so the length
    // becomes 32.
    set_length(out, out.size() + 8 - kHeaderSize);
    std::uint32_t crc = detail::crc32(out) ^ kFingerprintXor;
    put16(out, attr::kFingerprint);
    put16(out, 4);
    put32(out, crc);
  }
  // Sets the length when neither option was used; otherwise it writes the same value again.
  set_length(out, out.size() - kHeaderSize);
  return out;
}

bool looks_like_stun(base::ByteView bytes) {
  // The size test comes first because the later tests index into the header.
  if (bytes.size() < kHeaderSize || (bytes[0] & 0xC0) != 0) return false;
  std::size_t length = get16(&bytes[2]);
  return length % 4 == 0 && length + kHeaderSize == bytes.size() && get32(&bytes[4]) == kMagicCookie;
}

base::Result<Message> decode(base::ByteView bytes) {
  if (bytes.size() < kHeaderSize) return base::invalid_input("stun: message shorter than its header");
  if ((bytes[0] & 0xC0) != 0) return base::invalid_input("stun: leading bits are not zero");
  if (get32(&bytes[4]) != kMagicCookie) return base::invalid_input("stun: wrong magic cookie");
  std::size_t length = get16(&bytes[2]);
  if (length % 4 != 0) return base::invalid_input("stun: length is not a multiple of four");
  if (length + kHeaderSize != bytes.size()) return base::invalid_input("stun: length does not match the datagram");

  std::uint16_t type = get16(&bytes[0]);
  // Inverse of message_type(): 0x0101 yields class 2, a success response, and method 0x001.
  auto cls = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  auto method = static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  TransactionId id;
  std::memcpy(id.data(), &bytes[8], id.size());
  Message m(cls, method, id);

  std::size_t pos = kHeaderSize;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return base::invalid_input("stun: truncated attribute header");
    std::uint16_t at = get16(&bytes[pos]);
    std::size_t al = get16(&bytes[pos + 2]);
    // Rounds up to a multiple of four, so 5 becomes 8. The bounds check and the step use the
    // padded size, the copied value the real one.
    std::size_t padded = (al + 3) & ~std::size_t{3};
    if (bytes.size() - pos - 4 < padded) return base::invalid_input("stun: attribute runs past the message");
    // Tested before the type is looked at, so a second FINGERPRINT fails too.
    if (m.fingerprint_offset_ != 0) return base::invalid_input("stun: attribute after FINGERPRINT");
    if (at == attr::kFingerprint) {
      if (al != 4) return base::invalid_input("stun: FINGERPRINT has the wrong length");
      m.fingerprint_offset_ = pos;
    } else if (m.integrity_offset_ != 0) {
      // RFC 8489 section 14.5: attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are ignored.
    } else if (at == attr::kMessageIntegrity) {
      if (al != kIntegritySize) return base::invalid_input("stun: MESSAGE-INTEGRITY has the wrong length");
      m.integrity_offset_ = pos;
    } else {
      m.attributes_.push_back(Attribute{at, base::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4 + al))});
    }
    pos += 4 + padded;
  }
  // Copied so the checks do not depend on the caller's buffer; both offsets index into it.
  m.raw_.assign(bytes.begin(), bytes.end());
  return m;
}

base::Bytes binding_success_for(const Message& request, const SocketAddress& source,
                                std::optional<std::string_view> key) {
  // Reusing the request's id lets the client match the answer and unmask the address.
  Message response(MessageClass::SuccessResponse, request.method(), request.transaction_id());
  response.add_xor_mapped_address(source);
  EncodeOptions options;
  if (key) options.integrity_key = std::string(*key);
  return encode(response, options);
}

}  // namespace rtc::stun
