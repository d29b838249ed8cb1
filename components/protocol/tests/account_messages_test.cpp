/*
 * Pins down the JSON text, the parsing errors and the debug print of the account messages,
 * together with the rules for usernames and hex strings. Each test walks a table of cases and sets
 * SCOPED_TRACE, so a failure names the case it came from. Expected texts are compared whole, which
 * makes key order, error wording and masking part of what is fixed here: changing any of them in
 * the library means changing these tables too.
 */
#include "protocol/account_messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/account_messages_json.hpp"
#include "jsonio/value.hpp"

namespace protocol {
namespace {

using Q = AccountRequest;
using R = AccountResponse;

// Keys have to come out sorted, with protocol_version among the others and not at a fixed place.
TEST(AccountRequest, WritesKeysInByteOrderWithTheVersion) {
  struct Case {
    const char* name;
    AccountRequest request;
    std::string text;
  };
  // The initializers follow the order of the struct members, which differs from the order in the
  // text: Register starts with the username, but its JSON starts with "action" and "auth_key". The
  // base version 4294967295 is the largest 32-bit value and must not turn negative.
  const std::vector<Case> cases = {
      {"register", Q::Register{"alice", "k", "as", "ws", "wd", "dn"},
       R"({"action":"register","auth_key":"k","auth_salt_hex":"as","dek_nonce_hex":"dn","protocol_version":1,"username":"alice","wrap_salt_hex":"ws","wrapped_dek_hex":"wd"})"},
      {"login_pre", Q::LoginPre{"alice"}, R"({"action":"login_pre","protocol_version":1,"username":"alice"})"},
      {"login", Q::Login{"alice", "k"}, R"({"action":"login","auth_key":"k","protocol_version":1,"username":"alice"})"},
      {"logout", Q::Logout{}, R"({"action":"logout","protocol_version":1})"},
      {"roster_get", Q::RosterGet{}, R"({"action":"roster_get","protocol_version":1})"},
      {"roster_put", Q::RosterPut{"", "nn", 4294967295u},
       R"({"action":"roster_put","base_version":4294967295,"ciphertext_hex":"","nonce_hex":"nn","protocol_version":1})"},
      {"presence keeps order", Q::Presence{{"ffff0000ffff0000", "0000ffff0000ffff", "aaaa"}},
       R"({"action":"presence","codes":["ffff0000ffff0000","0000ffff0000ffff","aaaa"],"protocol_version":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three ways to serialize have to agree. to_json_text() is called without a version here
    // and must then use ACCOUNT_PROTOCOL_VERSION.
    EXPECT_EQ(c.request.to_json_text(), c.text);
    EXPECT_EQ(jsonio::compact_text(serialize(c.request, ACCOUNT_PROTOCOL_VERSION)), c.text);
    EXPECT_EQ(jsonio::compact_text(c.request.serialize(ACCOUNT_PROTOCOL_VERSION)), c.text);
  }
  // A version passed in replaces the default in the text.
  EXPECT_EQ(AccountRequest(Q::Logout{}).to_json_text(7), R"({"action":"logout","protocol_version":7})");
}

TEST(AccountRequest, DebugTextHidesTheAuthKeyAndEncryptedValues) {
  const std::string key(64, 'a');
  EXPECT_EQ(AccountRequest(Q::Login{"alice", key}).fmt_debug(), "Login { username: \"alice\", auth_key: \"<redacted>\" }");
  std::string reg = AccountRequest(Q::Register{"bob", key, "s1", "s2", "wrappedkey", "noncevalue"}).fmt_debug();
  // The two salts stay readable, while the auth key, the wrapped key and its nonce are masked.
  EXPECT_EQ(reg,
            "Register { username: \"bob\", auth_key: \"<redacted>\", auth_salt_hex: \"s1\", wrap_salt_hex: \"s2\", "
            "wrapped_dek_hex: \"<redacted>\", dek_nonce_hex: \"<redacted>\" }");
  EXPECT_EQ(AccountRequest(Q::RosterPut{"cipher", "nonce", 3}).fmt_debug(),
            "RosterPut { ciphertext_hex: \"<redacted>\", nonce_hex: \"<redacted>\", base_version: 3 }");
  // A request without members prints as its bare name, with no braces.
  EXPECT_EQ(AccountRequest(Q::RosterGet{}).fmt_debug(), "RosterGet");
}

// Responses may lack "ok" and "protocol_version", as login_pre does here, and may carry keys the
// action does not declare, such as "extra" or the "version" and "online" of the logout case.
TEST(AccountResponse, ReadsEveryActionIgnoringUndeclaredKeys) {
  struct Case {
    const char* name;
    std::string text;
    AccountResponse expected;
  };
  const std::string token(64, 'c');
  // The first text closes its raw string to splice in the token and then opens it again. The
  // expiry 18446744073709551615 is UINT64_MAX, which a detour through a double would round.
  const std::vector<Case> cases = {
      {"register", R"({"ok":true,"protocol_version":1,"action":"register","session_token":")" + token + R"(","expires_ms":0})",
       R::Register{token, 0}},
      {"login_pre", R"({"action":"login_pre","auth_salt_hex":"a1","wrap_salt_hex":"b2","extra":[1]})", R::LoginPre{"a1", "b2"}},
      {"login", R"({"action":"login","dek_nonce_hex":"n","expires_ms":18446744073709551615,"ok":true,"protocol_version":1,"session_token":"t","wrapped_dek_hex":"w"})",
       R::Login{"t", UINT64_MAX, "w", "n"}},
      {"logout with further keys", R"({"action":"logout","ok":true,"protocol_version":1,"version":"x","online":null})", R::Logout{}},
      {"roster_get", R"({"action":"roster_get","ciphertext_hex":"","nonce_hex":"n","version":4294967295})",
       R::RosterGet{"", "n", 4294967295u}},
      {"roster_put", R"({"action":"roster_put","version":4})", R::RosterPut{4}},
      {"presence keeps order", R"({"action":"presence","online":["b","a"]})", R::Presence{{"b", "a"}}},
      {"presence empty", R"({"action":"presence","online":[]})", R::Presence{{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AccountResponse::from_json_text(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(r->action(), c.expected.action());
    // Repeats the case from an already parsed value. The text has parsed once above, so the parse
    // result is dereferenced directly.
    auto from_value = AccountResponse::deserialize((*jsonio::parse_value(c.text)));
    ASSERT_TRUE(from_value.ok()) << from_value.error().message;
    EXPECT_EQ(*from_value, c.expected);
  }
}

TEST(AccountResponse, ReaderNamesTheFirstBrokenRule) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The numeric cases sit on the edges. 4294967296 is one above the u32 range and is still an
  // integer, hence "invalid value". 18446744073709551616 is one above the u64 range, so the JSON
  // parser turns it into a double, hence "invalid type". 1.0 and 1e2 are refused for the same
  // reason, although their values are whole.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected internally tagged enum AccountResponse"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum AccountResponse"},
      {"3", "invalid type: integer `3`, expected internally tagged enum AccountResponse"},
      {R"("login")", "invalid type: string \"login\", expected internally tagged enum AccountResponse"},
      {R"({"ok":true})", "missing field `action`"},
      {R"({"action":"Login"})",
       "unknown variant `Login`, expected one of `register`, `login_pre`, `login`, `logout`, `roster_get`, "
       "`roster_put`, `presence`"},
      {R"({"action":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"action":"register","session_token":"t"})", "missing field `expires_ms`"},
      {R"({"action":"register","expires_ms":1})", "missing field `session_token`"},
      {R"({"action":"register","session_token":"t","expires_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"action":"register","session_token":"t","expires_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"action":"register","session_token":"t","expires_ms":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"action":"register","session_token":"t","expires_ms":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"action":"register","session_token":7,"expires_ms":1})", "invalid type: integer `7`, expected a string"},
      {R"({"action":"roster_put","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"action":"roster_put","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"action":"roster_put","version":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"action":"presence","online":null})", "invalid type: null, expected a sequence"},
      {R"({"action":"presence","online":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"action":"presence"})", "missing field `online`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = AccountResponse::from_json_text(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Text that is not JSON only has to fail; its message is not pinned.
  EXPECT_FALSE(AccountResponse::from_json_text("{").ok());
}

TEST(AccountResponse, DebugTextRedactsTokensKeysAndCiphertext) {
  // 64 hex digits that start with a recognizable run, so that the search below can find them.
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    AccountResponse response;
    std::string text;
  };
  // The salt with a quote, a backslash and a line break checks the escaping, since salts are
  // printed and not masked. Presence is tried with an empty and a filled list to fix the brackets
  // and separators.
  const std::vector<Case> cases = {
      {R::Register{secret, 77}, "Register { session_token: \"<redacted>\", expires_ms: 77 }"},
      {R::LoginPre{"a\"b\\c\n", "00ff"}, "LoginPre { auth_salt_hex: \"a\\\"b\\\\c\\n\", wrap_salt_hex: \"00ff\" }"},
      {R::Login{secret, 5, secret, secret},
       "Login { session_token: \"<redacted>\", expires_ms: 5, wrapped_dek_hex: \"<redacted>\", dek_nonce_hex: "
       "\"<redacted>\" }"},
      {R::Logout{}, "Logout"},
      {R::RosterGet{secret, secret, 3}, "RosterGet { ciphertext_hex: \"<redacted>\", nonce_hex: \"<redacted>\", version: 3 }"},
      {R::RosterPut{4}, "RosterPut { version: 4 }"},
      {R::Presence{{}}, "Presence { online: [] }"},
      {R::Presence{{"aa", "bb"}}, "Presence { online: [\"aa\", \"bb\"] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.response.fmt_debug(), c.text);
    // Looks for the first 16 digits only, so a secret that is cut short but still printed is
    // noticed too.
    EXPECT_EQ(c.response.fmt_debug().find("0123456789abcdef"), std::string::npos);
  }
}

// The cases fix a length of 3 to 32, a first character that is a lower-case letter or digit, and
// '-', '.' and '_' allowed only after it.
TEST(AccountRules, UsernameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The last literal with \xc3\xa9 is split in two because a hex escape takes in all hex digits
  // that follow, and "abc" would be read as part of it. The 32 and 33 letter names stand on either
  // side of the upper limit.
  const std::vector<Case> cases = {
      {"abc", true},
      {"ab", false},
      {"", false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"9lives", true},
      {"a-b.c_d", true},
      {"-abc", false},
      {".abc", false},
      {"_abc", false},
      {"abC", false},
      {"ab c", false},
      {"ab@c", false},
      {"ab\xc3\xa9", false},     // a non-ASCII letter, 3 characters
      {"\xc3\xa9" "abc", false},  // a non-ASCII first letter
      {"abc\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_username(c.name), c.valid);
  }
}

// The length is given in bytes and each byte takes two digits, so 12 bytes need exactly 24 digits.
TEST(AccountRules, LowerHexRule) {
  struct Case {
    std::string text;
    std::size_t n;
    bool valid;
  };
  // 22 and 26 digits are one byte off on either side. "a" with 0 and "abc" with 1 would pass if
  // the length were simply halved, since 1/2 is 0 and 3/2 is 1, so odd lengths have to be refused.
  // With SIZE_MAX, doubling the count wraps around, and the empty text must still not match.
  const std::vector<Case> cases = {
      {std::string(24, 'a'), 12, true},
      {"0123456789abcdef01234567", 12, true},
      {std::string(22, 'a'), 12, false},
      {std::string(26, 'a'), 12, false},
      {"0123456789Abcdef01234567", 12, false},
      {"0123456789abcdeg01234567", 12, false},
      {"", 0, true},
      {"a", 0, false},
      {"abc", 1, false},
      {"", SIZE_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    EXPECT_EQ(is_lower_hex_of_len(c.text, c.n), c.valid);
  }
}

}  // namespace
}  // namespace protocol
