/*
 * Checks the text encoders, the number parser, the redaction of session descriptions and the
 * random generators. Fixed inputs are compared with exact outputs and exact error messages, so
 * rewording a message breaks a test here. Random output cannot be compared that way: it is held to
 * its length, its alphabet and, for long strings, the frequency of each character.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/base64.hpp"
#include "base/command_line.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/redact.hpp"

namespace base {
namespace {

TEST(Hex, RoundTripsAndRejectsBadDigits) {
  Bytes bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  // Mixed case is read, while to_hex() writes lower case, so a round trip from text need not give
  // back the same text.
  EXPECT_EQ(*from_hex("000FA5ff"), bytes);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "hex: odd number of digits (3)"},
      {"0g", "hex: non-hex character at offset 1"},
      {"zz00", "hex: non-hex character at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_hex(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(CommandLine, UnsignedNumbers) {
  // One leading plus is accepted, and leading zeros do not count towards overflow: the last text
  // has more digits than the largest 64-bit value and still parses as 1.
  const std::pair<std::string_view, std::uint64_t> values[] = {
      {"0", 0}, {"+0", 0}, {"18446744073709551615", 18446744073709551615u}, {"000000000000000000000001", 1}};
  for (const auto& [text, value] : values) {
    SCOPED_TRACE(text);
    const auto v = parse_u64(text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, value);
  }
  // A lone sign counts as a bad digit, not as empty input. In the last row the digits have already
  // passed the 64-bit range when the x comes, yet the bad digit is reported, so overflow may not
  // end the scan early.
  const std::pair<std::string_view, const char*> refused[] = {
      {"", "cannot parse integer from empty string"},      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},             {"++1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},             {"--frames", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999x", "invalid digit found in string"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_u64(text).error().message, error);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  // RFC 4648 section 10 vectors, plus bytes that reach both ends of the alphabet.
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_base64(as_bytes(c.text)), c.encoded);
  }
  // Each group of three bytes splits into four equal 6-bit values: 0 for A, 63 for the slash, and
  // fb ef be gives 111110 four times, which is 62, the plus sign.
  const Bytes edges = {0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfb, 0xef, 0xbe};
  EXPECT_EQ(to_base64(edges), "AAAA////++++");
}

TEST(Redact, SdpMarkersReplaceTheWholeText) {
  struct Case {
    const char* text;
    bool redacted;
  } cases[] = {
      {"setRemoteDescription failed: a=ice-pwd:secret", true},
      {"bad line a=ice-ufrag:abcd", true},
      {"a=fingerprint:sha-256 AB:CD", true},
      {"v=0\r\no=- 123 2 IN IP4 127.0.0.1", true},
      {"ice-pwd: missing", true},
      {"A=ICE-PWD uppercase is not SDP", false},
      {"transport closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One marker anywhere replaces everything, so no part of the text around it survives. Matching
    // respects case, and text without a marker must come back unchanged.
    std::string out = redact_sdp_text(c.text);
    EXPECT_EQ(out == kRedactedSdp, c.redacted);
    if (!c.redacted) {
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(Random, UniformStaysInRangeAndLettersAreLetters) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random_uniform(7), 7u);
  std::string letters = random_letters(64);
  ASSERT_EQ(letters.size(), 64u);
  for (char c : letters) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  // Two independent draws of 16 bytes agree once in 2^128 tries, so a failure here means a
  // repeating generator.
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

// Every character of the alphabet comes about equally often, whatever the alphabet's size (those
// that do not divide 256 refuse part of the drawn bytes) and however long the string (several
// batches of drawn bytes); a bias or a lost character shows far beyond the spread of the draw.
TEST(Random, StringsDrawEveryCharacterOfTheirAlphabetEvenly) {
  struct Case {
    const char* name;
    std::string alphabet;
    std::size_t length;
  };
  std::string two_hundred;
  // The 200 characters must differ from one another, since a repeated one would be counted twice.
  // Codes above 127 may turn negative as char, which does no harm because they are only compared
  // with other chars.
  for (int i = 0; i < 200; ++i) two_hundred.push_back(static_cast<char>(32 + i));
  const Case cases[] = {
      {"three characters", "abc", 30000},
      {"200 characters (56 bytes of 256 refused)", two_hundred, 200000},
      {"letters", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 104000},
      {"ICE characters", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/", 128000},
      {"one character", "x", 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string drawn = random_string(c.length, c.alphabet);
    ASSERT_EQ(drawn.size(), c.length);
    // For 200 characters this is 200000 / 200 = 1000. Taking bytes modulo 200 without refusing any
    // would give the first 56 characters two bytes of 256 each, about 1560 hits, well over the
    // limit of 1200.
    const double expected = static_cast<double>(c.length) / static_cast<double>(c.alphabet.size());
    for (char ch : c.alphabet) {
      const auto count = static_cast<double>(std::count(drawn.begin(), drawn.end(), ch));
      EXPECT_GT(count, expected * 0.8) << ch;
      EXPECT_LT(count, expected * 1.2) << ch;
    }
  }
  EXPECT_EQ(random_string(0, "ab"), "");
  EXPECT_NE(random_letters(16), random_letters(16));
}

TEST(Random, TokensAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string token = random_token_hex();
    // 64 hex digits stand for 32 bytes.
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(token).second);
  }
}

}  // namespace
}  // namespace base
