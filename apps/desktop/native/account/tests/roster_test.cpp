/*
 * Checks the computer list's own rules with values in memory, without a service or a store. Lists
 * are built from favorites or merged by connection code, then sealed under a data key and a
 * username; opening reverses that and tells a missing list from an unusable one. The tests are
 * independent of each other and share just the entry() builder.
 */
#include "account/roster.hpp"

#include <gtest/gtest.h>

namespace account {
namespace {

using store::RosterEntry;

// The fourth field is fixed at 1, so whole-entry comparisons depend on the arguments alone;
// `updated` is the time that merging compares.
RosterEntry entry(std::string id, std::string code, std::uint64_t updated, std::string name = "n") {
  return RosterEntry{std::move(id), std::move(name), std::move(code), 1, updated};
}

// Times decide between the two lists, not within one: "s3" loses to "s1" despite its 99. The
// winner is taken whole, so "bb" carries the local id "l1", while the order follows the service's
// list.
TEST(Roster, MergeKeepsTheNewerEntryOfEachCode) {
  const std::vector<RosterEntry> service = {entry("s1", "aa", 10), entry("s2", "bb", 20), entry("s3", "aa", 99)};
  const std::vector<RosterEntry> local = {entry("l1", "bb", 30, "renamed"), entry("l2", "aa", 10), entry("l3", "cc", 5)};
  const store::RosterDoc merged = merge_rosters(service, local);
  // "aa": the service's first entry wins (the local one is as new, the second service one is dropped);
  // "bb": the local edit is newer; "cc" exists only here.
  EXPECT_EQ(merged.computers, (std::vector<RosterEntry>{entry("s1", "aa", 10), entry("l1", "bb", 30, "renamed"),
                                                        entry("l3", "cc", 5)}));

  std::vector<RosterEntry> many;
  // The 130 codes all differ, so it is the cap that shortens the result, not merging.
  for (int i = 0; i < 130; ++i) many.push_back(entry(std::to_string(i), "c" + std::to_string(i), 1));
  EXPECT_EQ(merge_rosters(many, {}).computers.size(), kMaxComputers);
}

TEST(Roster, FavoritesAreImportedByNormalisedCode) {
  const std::vector<store::Favorite> favorites = {
      {"f1", "Desk", "  AA "}, {"f2", "Blank", "   "}, {"f3", "Dup", "aa"}, {"f4", "Lab", "Bb"}};
  store::RosterDoc roster;
  roster.computers = {entry("r1", "bb", 3)};
  // "f2" is blank and skipped, "f3" repeats "f1" once trimmed and lower-cased, and "f4" matches
  // "r1", which keeps its own name and times.
  const store::RosterDoc imported = import_favorites(roster, favorites, 77);
  EXPECT_EQ(imported.computers, (std::vector<RosterEntry>{entry("r1", "bb", 3), RosterEntry{"f1", "Desk", "aa", 77, 77}}));

  // The first list of a registration keeps duplicates and is not cut.
  const store::RosterDoc first = roster_from_favorites(favorites, 5);
  ASSERT_EQ(first.computers.size(), 3u);
  EXPECT_EQ(first.computers[1], (RosterEntry{"f3", "Dup", "aa", 5, 5}));
}

TEST(Roster, NamesAndIds) {
  struct Case {
    std::string name;
    std::string result;
  };
  // The limit counts characters, not bytes: these 64 take 128 bytes and still pass.
  const std::string sixty_four_multibyte = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
    return s;
  }();
  const Case cases[] = {
      {"  Desk  ", "Desk"},
      {"   ", "Enter a name."},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), "Name must be at most 64 characters."},
      {sixty_four_multibyte, sixty_four_multibyte},
  };
  for (const Case& c : cases) {
    auto r = validate_computer_name(c.name);
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.result);
  }
  const std::string id = new_computer_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, new_computer_id());
}

TEST(Roster, SealAndOpen) {
  const node::SecretKey key = node::new_key_material().data_key;
  store::RosterDoc roster;
  roster.computers = {entry("a", "aa", 1)};
  auto sealed = seal_roster(key, "alice", roster);
  ASSERT_TRUE(sealed.ok());
  // The version is set after sealing because open_roster takes 0 to mean that there is no list
  // yet.
  sealed->version = 3;
  EXPECT_EQ(**open_roster(key, "alice", *sealed), roster);
  EXPECT_EQ(open_roster(key, "bob", *sealed).error().message, "The saved computer list could not be decrypted.");
  // Version 0 or an empty ciphertext is a success holding no value, not an error.
  EXPECT_FALSE(open_roster(key, "alice", SealedRoster{sealed->ciphertext_hex, sealed->nonce_hex, 0})->has_value());
  EXPECT_FALSE(open_roster(key, "alice", SealedRoster{"", sealed->nonce_hex, 4})->has_value());
  // 131074 hex digits stand for 65537 bytes, one more than 64 KiB; the size is refused before
  // decryption is tried.
  EXPECT_EQ(open_roster(key, "alice", SealedRoster{std::string(131074, 'a'), sealed->nonce_hex, 4}).error().message,
            "The saved computer list is too large to be valid.");
  EXPECT_EQ(open_roster(key, "alice", SealedRoster{sealed->ciphertext_hex, "00", 4}).error().message,
            "bad hex (roster nonce: expected 12 bytes, got 1)");

  // A sealed text that is not a list.
  auto junk = node::encrypt_roster(key, base::Bytes{'[', '1', ']'}, "alice");
  // Key and username are right here, so decryption succeeds and it is the parsing of "[1]" that
  // fails.
  const SealedRoster damaged{node::hex_lower(junk->ciphertext), node::hex_lower(junk->nonce), 1};
  EXPECT_TRUE(open_roster(key, "alice", damaged).error().message.starts_with(
      "The saved computer list is damaged (unreadable): "));

  store::RosterDoc big;
  // The count of 128 is allowed, but the codes alone take 128 × 600 = 76800 bytes, so sealing
  // fails on size.
  for (int i = 0; i < 128; ++i) big.computers.push_back(entry(std::to_string(i), std::string(600, 'c'), 1));
  EXPECT_EQ(seal_roster(key, "alice", big).error().message, "The computer list is too large to sync.");
}

}  // namespace
}  // namespace account
