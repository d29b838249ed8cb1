// STUN messages (RFC 8489) with the attributes ICE uses (RFC 8445 section 16): encoding, decoding,
// MESSAGE-INTEGRITY (HMAC-SHA1, short-term credentials) and FINGERPRINT (CRC-32).
//
// Decoding checks the structure only; the caller verifies integrity with verify_integrity() and the
// fingerprint with has_valid_fingerprint(), both computed over the bytes as they arrived. Error texts
// never carry attribute values (a username or password must not reach a log through them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "rtc/stun/socket_address.hpp"

namespace rtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

enum class MessageClass : std::uint8_t { Request, Indication, SuccessResponse, ErrorResponse };
const char* to_string(MessageClass c);

inline constexpr std::uint16_t kMethodBinding = 0x001;

// Attribute types used here.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

inline constexpr std::uint16_t kErrorBadRequest = 400;
inline constexpr std::uint16_t kErrorUnauthorized = 401;
inline constexpr std::uint16_t kErrorRoleConflict = 487;

using TransactionId = std::array<std::uint8_t, 12>;

// new_transaction_id() draws 96 random bits (RFC 8489 section 6: cryptographically random).
TransactionId new_transaction_id();

struct Attribute {
  std::uint16_t type = 0;
  base::Bytes value;
};

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string reason;
};

class Message {
 public:
  Message() = default;
  Message(MessageClass cls, std::uint16_t method, TransactionId id) : class_(cls), method_(method), id_(id) {}

  MessageClass message_class() const { return class_; }
  std::uint16_t method() const { return method_; }
  const TransactionId& transaction_id() const { return id_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }

  // Adding: attributes are written in the order added. MESSAGE-INTEGRITY and FINGERPRINT are not
  // added here: encode() appends them.
  void add(std::uint16_t type, base::ByteView value);
  void add_username(std::string_view username);
  void add_software(std::string_view text);
  void add_priority(std::uint32_t priority);
  void add_use_candidate();
  void add_ice_controlling(std::uint64_t tie_breaker);
  void add_ice_controlled(std::uint64_t tie_breaker);
  void add_xor_mapped_address(const SocketAddress& address);
  void add_error_code(std::uint16_t code, std::string_view reason);

  // Reading: the first attribute of the type, decoded; absent when missing or malformed.
  const Attribute* find(std::uint16_t type) const;
  std::optional<std::string> username() const;
  std::optional<std::uint32_t> priority() const;
  bool use_candidate() const { return find(attr::kUseCandidate) != nullptr; }
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  std::optional<SocketAddress> xor_mapped_address() const;
  std::optional<SocketAddress> mapped_address() const;
  std::optional<ErrorCode> error_code() const;

  bool has_integrity() const { return integrity_offset_ != 0; }
  bool has_fingerprint() const { return fingerprint_offset_ != 0; }

  // verify_integrity() checks MESSAGE-INTEGRITY of a decoded message against a short-term key
  // (the password); false when the message has none or was not decoded.
  bool verify_integrity(std::string_view key) const;
  // has_valid_fingerprint() checks FINGERPRINT of a decoded message; false when it has none.
  bool has_valid_fingerprint() const;

 private:
  friend base::Result<Message> decode(base::ByteView bytes);

  MessageClass class_ = MessageClass::Request;
  std::uint16_t method_ = kMethodBinding;
  TransactionId id_{};
  std::vector<Attribute> attributes_;
  base::Bytes raw_;                 // the decoded bytes, kept for integrity and fingerprint checks
  std::size_t integrity_offset_ = 0;   // offset of the MESSAGE-INTEGRITY header, 0 when absent
  std::size_t fingerprint_offset_ = 0; // offset of the FINGERPRINT header, 0 when absent
};

struct EncodeOptions {
  std::optional<std::string> integrity_key;  // adds MESSAGE-INTEGRITY with this short-term key
  bool fingerprint = true;                   // adds FINGERPRINT last
};

// encode() writes the message with zero padding, then the optional MESSAGE-INTEGRITY and FINGERPRINT.
base::Bytes encode(const Message& message, const EncodeOptions& options = {});

// decode() reads one whole STUN message. Fails on a bad header, a length that does not match the
// datagram, a truncated attribute, or an attribute other than FINGERPRINT after MESSAGE-INTEGRITY
// (those are ignored, RFC 8489 section 14.5) or anything after FINGERPRINT.
base::Result<Message> decode(base::ByteView bytes);

// looks_like_stun() is the cheap test of RFC 8489 section 6: two zero bits, the magic cookie and a
// length that is a multiple of four and fits the datagram.
bool looks_like_stun(base::ByteView bytes);

// binding_success_for() answers a Binding request: same transaction id, XOR-MAPPED-ADDRESS of
// `source`, MESSAGE-INTEGRITY with `key` when given, FINGERPRINT. Serves STUN responders in tests
// and the ICE agent alike.
base::Bytes binding_success_for(const Message& request, const SocketAddress& source,
                                std::optional<std::string_view> key);

}  // namespace rtc::stun
