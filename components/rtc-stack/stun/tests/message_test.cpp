/*
 * Checks the STUN message codec against published sample bytes and against its own output. The
 * samples are decoded and their attributes, integrity and fingerprint compared with known values,
 * while the round-trip tests encode a message, decode it and compare the fields. Bad input falls
 * into two groups: broken framing makes decode() fail, whereas a bad value inside sound framing
 * still decodes and the attribute then reads as absent.
 */
#include "rtc/stun/message.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace rtc::stun {
namespace {

// Runs during static initialisation to build the sample constants. Spaces and newlines are dropped
// first so that a vector can be laid out freely; anything else that is not hex would fail at
// value().
base::Bytes hex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  return base::from_hex(clean).value();
}

constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 section 2.1.
const base::Bytes kSampleRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a683676592020200008001"
    "49aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
// RFC 5769 section 2.2.
const base::Bytes kSampleIpv4Response = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
// RFC 5769 section 2.3.
const base::Bytes kSampleIpv6Response = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a147"
    "0113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");

TEST(StunVectors, SampleRequestDecodesAndVerifies) {
  auto m = decode(kSampleRequest);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->message_class(), MessageClass::Request);
  EXPECT_EQ(m->method(), kMethodBinding);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling().has_value());
  EXPECT_TRUE(m->verify_integrity(kPassword));
  // Only the case of the last letter differs, so a comparison that ignored case would be caught.
  EXPECT_FALSE(m->verify_integrity("VOkJxbRl1RmTxUk/WvJxBT"));
  EXPECT_TRUE(m->has_valid_fingerprint());
}

TEST(StunVectors, SampleResponsesCarryTheMappedAddress) {
  // The expected text is the address after the XOR with the magic cookie 0x2112a442 is undone. For
  // IPv4 the port is 0xa147 ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201 is
  // 192.0.2.1.
  struct Case {
    const base::Bytes* bytes;
    const char* mapped;
  } cases[] = {
      {&kSampleIpv4Response, "192.0.2.1:32853"},
      {&kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mapped);
    auto m = decode(*c.bytes);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->message_class(), MessageClass::SuccessResponse);
    ASSERT_TRUE(m->xor_mapped_address().has_value());
    EXPECT_EQ(m->xor_mapped_address()->to_string(), c.mapped);
    EXPECT_TRUE(m->verify_integrity(kPassword));
    EXPECT_TRUE(m->has_valid_fingerprint());
  }
}

TEST(StunVectors, TamperedBytesFailIntegrityAndFingerprint) {
  base::Bytes tampered = kSampleRequest;
  // The header takes 20 bytes and the attribute header 4, so byte 30 lies in the 16-byte value
  // that starts at byte 24. No length changes, which is why decode() still succeeds and only the
  // two checks over the content fail.
  tampered[30] ^= 0x01;  // inside SOFTWARE
  auto m = decode(tampered);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->verify_integrity(kPassword));
  EXPECT_FALSE(m->has_valid_fingerprint());
}

TEST(StunMessage, EncodedIceRequestRoundTrips) {
  Message m(MessageClass::Request, kMethodBinding, new_transaction_id());
  m.add_username("abcd:efgh1");
  m.add_priority(1853824767);
  m.add_ice_controlling(0x0102030405060708ull);
  m.add_use_candidate();
  auto wire = encode(m, EncodeOptions{"a-password-of-22-chars", true});
  // The 10-byte username is no multiple of four, so this holds only if attribute values are padded
  // on the wire.
  ASSERT_EQ(wire.size() % 4, 0u);
  EXPECT_TRUE(looks_like_stun(wire));

  auto back = decode(wire);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->transaction_id(), m.transaction_id());
  EXPECT_EQ(back->username(), "abcd:efgh1");
  EXPECT_EQ(back->priority(), 1853824767u);
  EXPECT_EQ(back->ice_controlling(), 0x0102030405060708ull);
  EXPECT_TRUE(back->use_candidate());
  EXPECT_TRUE(back->verify_integrity("a-password-of-22-chars"));
  EXPECT_FALSE(back->verify_integrity("another-password-here!"));
  EXPECT_TRUE(back->has_valid_fingerprint());
}

TEST(StunMessage, ErrorResponseAndMappedAddressRoundTrip) {
  Message m(MessageClass::ErrorResponse, kMethodBinding, new_transaction_id());
  m.add_error_code(kErrorRoleConflict, "Role Conflict");
  auto back = decode(encode(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->message_class(), MessageClass::ErrorResponse);
  ASSERT_TRUE(back->error_code().has_value());
  EXPECT_EQ(back->error_code()->code, 487);
  EXPECT_EQ(back->error_code()->reason, "Role Conflict");

  auto request = decode(kSampleRequest).value();
  auto source = SocketAddress::parse("[2001:db8::7]:40000").value();
  auto answer = decode(binding_success_for(request, source, kPassword)).value();
  EXPECT_EQ(answer.transaction_id(), request.transaction_id());
  // An IPv6 address is masked with the transaction ID as well as the cookie, so it reads back
  // correctly only when the answer carries the ID it was encoded with.
  EXPECT_EQ(answer.xor_mapped_address(), source);
  EXPECT_TRUE(answer.verify_integrity(kPassword));
  EXPECT_TRUE(answer.has_valid_fingerprint());
}

TEST(StunMessage, MalformedMessagesAreRejected) {
  base::Bytes good = kSampleRequest;
  // Changes a fresh copy, so each case has one defect and the others start from the intact sample.
  auto with = [&](auto change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  // The sample has 108 bytes: a 20-byte header and a length of 0x58 = 88 in bytes 2 and 3. A
  // length of 0x5c = 92 therefore claims four bytes that are not there. Byte 22 is the high length
  // byte of the first attribute, which grows from 16 to 0x7f10, and byte 79 is the low length byte
  // of MESSAGE-INTEGRITY, cut from 20 to 16.
  struct Case {
    const char* name;
    base::Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"short header", base::Bytes(good.begin(), good.begin() + 19)},
      {"leading bits", with([](base::Bytes& b) { b[0] |= 0x80; })},
      {"bad cookie", with([](base::Bytes& b) { b[4] = 0; })},
      {"length not multiple of four", with([](base::Bytes& b) { b[3] = 0x57; })},
      {"length larger than datagram", with([](base::Bytes& b) { b[3] = 0x5c; })},
      {"truncated datagram", base::Bytes(good.begin(), good.end() - 4)},
      {"attribute runs past end", with([](base::Bytes& b) { b[22] = 0x7f; })},
      {"integrity wrong length", with([](base::Bytes& b) { b[79] = 0x10; })},
      {"attribute after fingerprint",
       [&] {
         base::Bytes b = good;
         b.insert(b.end(), {0x80, 0x22, 0x00, 0x00});
         // The header length grows with the data, from 88 to 92, so the framing is right and only
         // the place after FINGERPRINT is wrong.
         b[3] = static_cast<std::uint8_t>(b[3] + 4);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode(c.bytes);
    EXPECT_FALSE(m.ok());
    if (!m.ok()) {
      // The sample's username begins with these letters; error text must not repeat content from
      // the message.
      EXPECT_EQ(m.error().message.find("evtj"), std::string::npos);
    }
  }
}

TEST(StunMessage, MalformedAttributesReadAsAbsent) {
  Message m(MessageClass::Request, kMethodBinding, new_transaction_id());
  // Each value breaks its own attribute's format: 3 bytes where a priority has 4, address family 9
  // where only 1 and 2 exist, error class 9 outside 3 to 6, and 1 byte where the tie-breaker has
  // 8.
  m.add(attr::kPriority, base::Bytes{1, 2, 3});
  m.add(attr::kXorMappedAddress, base::Bytes{0, 9, 0, 0, 1, 2, 3, 4});
  m.add(attr::kErrorCode, base::Bytes{0, 0, 9, 0});
  m.add(attr::kIceControlling, base::Bytes{1});
  auto back = decode(encode(m)).value();
  EXPECT_FALSE(back.priority().has_value());
  EXPECT_FALSE(back.xor_mapped_address().has_value());
  EXPECT_FALSE(back.error_code().has_value());
  EXPECT_FALSE(back.ice_controlling().has_value());
  // encode() was given no password, so there is no integrity value for any password to match.
  EXPECT_FALSE(back.verify_integrity("x"));
}

}  // namespace
}  // namespace rtc::stun
