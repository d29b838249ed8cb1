/*
 * Pins down the JSON form of the stored records: favorites, account, roster, pairing and chat.
 * Readers are tested on both the object and the array form and on exact error texts, writers on
 * exact output, and the last test feeds written text back to the readers. The readers check shape
 * and number ranges but leave the meaning of a value, such as a version or a salt, to others.
 */
#include "store/records.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

// Reduces a result to one string, so that results of different record types fit in one table.
// Input that is wrongly accepted shows up as "ok" in the comparison.
template <class R>
std::string error_of(const base::Result<R>& r) {
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(Records, FavoritesReadInBothFormsAndSkipExtraKeys) {
  auto extra = read_favorites_doc(R"({"favorites":[{"id":"a","name":"","code":"c"}],"x":{"y":[1,{"z":null}]}})");
  ASSERT_TRUE(extra.ok()) << extra.error().message;
  EXPECT_EQ(extra->favorites, (std::vector<Favorite>{{"a", "", "c"}}));
  // The outer array is the document with its single field, the list. Inside, the first favorite
  // goes by position as id, name, code, and the second is an object whose keys come in another
  // order. The two forms may be mixed.
  auto arrays = read_favorites_doc(R"([[["i","n","c"],{"code":"k","name":"m","id":"j"}]])");
  ASSERT_TRUE(arrays.ok()) << arrays.error().message;
  EXPECT_EQ(arrays->favorites, (std::vector<Favorite>{{"i", "n", "c"}, {"j", "m", "k"}}));
  // Blank lines after the document are allowed, while any other text there is refused, as the next
  // test shows.
  auto spaced = read_favorites_doc("{\"favorites\":[]}\n\n   \n");
  EXPECT_TRUE(spaced.ok());
}

TEST(Records, RefusalsNameTheRecordFieldAndPlace) {
  // The numbers sit just past their limits: 65536 is one more than a u16 holds, 4294967296 one
  // more than a u32. A fraction is refused even when whole, as in 1.0. In the deep nesting case 20
  // characters come before the brackets, so column 148 is the 128th bracket: reading stops there
  // and does not recurse through all 300,000.
  struct Case {
    std::string what;
    std::string error;
  } cases[] = {
      {error_of(read_favorites_doc(R"({"favorites":[],"favorites":[]})")),
       "duplicate field `favorites` at line 1 column 27"},
      {error_of(read_favorites_doc(R"({})")), "missing field `favorites` at line 1 column 2"},
      {error_of(read_favorites_doc("")), "EOF while parsing a value at line 1 column 0"},
      {error_of(read_favorites_doc(R"({"favorites":[{"id":"a","code":"c"}]})")),
       "missing field `name` at line 1 column 35"},
      {error_of(read_favorites_doc(R"({"favorites":[{"id":"a","name":null,"code":"c"}]})")),
       "invalid type: null, expected a string at line 1 column 35"},
      {error_of(read_favorites_doc(R"({"favorites":{}})")), "invalid type: map, expected a sequence at line 1 column 13"},
      {error_of(read_favorites_doc(R"({"favorites":[["a","b"]]})")),
       "invalid length 2, expected struct Favorite with 3 elements at line 1 column 23"},
      {error_of(read_favorites_doc(R"({"favorites":[]} {})")), "trailing characters at line 1 column 18"},
      {error_of(read_favorites_doc(R"({"favorites":[],"x":)" + std::string(300'000, '[') + "]}")),
       "recursion limit exceeded at line 1 column 148"},
      {error_of(read_favorites_doc(R"({"favorites":[]}x)")), "trailing characters at line 1 column 17"},
      {error_of(read_favorites_doc(R"(42)")), "invalid type: integer `42`, expected struct FavoritesDoc at line 1 column 2"},
      {error_of(read_account_doc(R"({"v":65536,"username":"u","auth_salt_hex":"","wrap_salt_hex":"","wrapped_dek_hex":"","dek_nonce_hex":""})")),
       "invalid value: integer `65536`, expected u16 at line 1 column 10"},
      {error_of(read_account_doc(R"({"v":-1})")), "invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {error_of(read_account_doc(R"({"v":1.0})")), "invalid type: floating point `1.0`, expected u16 at line 1 column 8"},
      {error_of(read_account_doc(R"(["2","u"])")), "invalid type: string \"2\", expected u16 at line 1 column 4"},
      {error_of(read_account_doc(R"([2,"u"])")), "invalid length 2, expected struct AccountDoc with 6 elements at line 1 column 7"},
      {error_of(read_roster_cache_doc(R"({"v":1,"username":"u","ciphertext_hex":"","nonce_hex":"","version":4294967296})")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 77"},
      {error_of(read_roster_doc(R"({"v":1,"computers":[{"id":"1","name":"n","code":"c","added_at_ms":1}]})")),
       "missing field `updated_at_ms` at line 1 column 68"},
      {error_of(read_pairing(R"({"code":"c","created_ms":1,"pending_ack":null})")),
       "invalid type: null, expected a boolean at line 1 column 45"},
      {error_of(read_chat_line(R"({"id":"12","ts_ms":1,"sender":"user","body":"x"})")),
       "invalid type: string \"12\", expected u64 at line 1 column 10"},
      {error_of(read_chat_doc(R"({"lines":[{"id":1,"ts_ms":2,"sender":"user","body":"x"},]})")),
       "trailing comma at line 1 column 57"},
  };
  // The readers have already run while the table was built. EXPECT_EQ carries on after a mismatch,
  // so one run shows each failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.what, c.error);
  }
}

// Version 2 and the salt "zz", which is not hex, both pass unchanged. Whoever uses the document
// has to check them.
TEST(Records, AccountVersionIsNotInterpreted) {
  auto doc = read_account_doc(R"({"v":2,"username":"u","auth_salt_hex":"zz","wrap_salt_hex":"","wrapped_dek_hex":"","dek_nonce_hex":""})");
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->v, 2);
  EXPECT_EQ(doc->auth_salt_hex, "zz");
}

// The key secret_hex is still accepted and lands in legacy_secret_hex, but the writer leaves it
// out, so writing the record again drops it from the file.
TEST(Records, PairingPendingAckDefaultsAndItsSecretNeverReachesTheFile) {
  auto p = read_pairing(R"({"code":"abc","secret_hex":"00ff","created_ms":7})");
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_FALSE(p->pending_ack);
  EXPECT_EQ(p->legacy_secret_hex, "00ff");
  EXPECT_EQ(compact_json(*p), R"({"code":"abc","created_ms":7,"pending_ack":false})");
  // The flag may be left off the end of the array and is then false. An explicit null is another
  // matter and is refused, as the table above shows.
  auto short_form = read_pairing(R"(["abc",7])");
  ASSERT_TRUE(short_form.ok()) << short_form.error().message;
  EXPECT_FALSE(short_form->pending_ack);
}

TEST(Records, WritersKeepDeclarationOrderInBothLayouts) {
  const RosterDoc roster{1, {{"id1", "Desk \"A\"", "abc", 1, 2}}};
  EXPECT_EQ(compact_json(roster),
            R"({"v":1,"computers":[{"id":"id1","name":"Desk \"A\"","code":"abc","added_at_ms":1,"updated_at_ms":2}]})");
  // The id is the largest u64. It has to come out with all its digits, which a detour through a
  // double would not preserve.
  const ChatDoc chat{{{18446744073709551615ull, 3, "peer-agent", "hi\n"}}};
  EXPECT_EQ(compact_json(chat), R"({"lines":[{"id":18446744073709551615,"ts_ms":3,"sender":"peer-agent","body":"hi\n"}]})");
  EXPECT_EQ(pretty_json(FavoritesDoc{{{"1a2b3c4d", "", "c"}}}),
            "{\n  \"favorites\": [\n    {\n      \"id\": \"1a2b3c4d\",\n      \"name\": \"\",\n      \"code\": \"c\"\n    }\n  ]\n}");
  // An empty list stays on one line even in the indented layout.
  EXPECT_EQ(pretty_json(FavoritesDoc{}), "{\n  \"favorites\": []\n}");
  // What the writers produce, the readers take back.
  const AccountDoc account{1, "alice", "a", "b", "c", "d"};
  // Both layouts are used across these checks, so the readers must not depend on white space.
  EXPECT_EQ(*read_account_doc(pretty_json(account)), account);
  // 4294967295 is the largest u32, the accepted neighbour of the value refused in the table.
  const RosterCacheDoc cache{1, "alice", "ff", "00", 4294967295u};
  EXPECT_EQ(*read_roster_cache_doc(compact_json(cache)), cache);
  EXPECT_EQ(*read_roster_doc(pretty_json(roster)), roster);
  EXPECT_EQ(*read_chat_doc(compact_json(chat)), chat);
}

}  // namespace
}  // namespace store
