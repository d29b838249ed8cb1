/*
 * Runs Store on real temporary folders and compares what it holds in memory with what is on disk.
 * Opening deals with the settings first, then reads favorites, account and roster. A document that
 * does not parse is reported and replaced by its default, while a file that cannot be read at all
 * fails the open. A change is made in memory first, then written to a .tmp file that is renamed
 * over the document, so a failed save leaves memory ahead of the disk until a later save succeeds.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "temp_dir.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes on return, so the text is on disk before the
// caller opens a store; a failed write goes unreported.
void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives the permission bits alone. As st starts zeroed, a failed stat gives 0, which matches none
// of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sorted because a directory iterator gives names in no set order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Both the id and the token are filled in, so opening has no identity to draw and tests can
// compare exact values.
const char* kSettings = R"({"device_id":"aaaabbbbccccdddd","device_name":"","signaling_base_url":"https://s.example","default_quality":"balanced","default_viewer_scale":"fit","device_token":"tok"})";

TEST(Store, FirstStartCreatesTheFolderAndKeepsItsIdentityFromThenOn) {
  testsupport::TempDir tmp;
  const fs::path folder = tmp / "deep/er/space.kestrum.orvello";
  auto store = Store::open(folder);
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_TRUE(std::regex_match(store->settings().device_id, std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(store->favorites().empty());
  EXPECT_FALSE(store->account().has_value());
  EXPECT_FALSE(store->roster().has_value());
  // Opening writes the settings alone; the other documents have no file until something is saved
  // to them.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
  // The settings hold the device token, so both the folder and the file are open to their owner
  // only.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
  // The first store is still alive here, so an equal identity must come from the file it wrote.
  auto again = Store::open(folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->settings().device_id, store->settings().device_id);
  EXPECT_EQ(again->settings().device_token, store->settings().device_token);
}

TEST(Store, BlankDeviceIdIsReplacedAndWrittenBeforeTheOtherFilesAreRead) {
  testsupport::TempDir tmp;
  // An id of spaces alone counts as blank. Only the id is replaced; the name and the token are
  // carried over.
  put(tmp / "settings.json", R"({"device_id":"   ","device_name":"n","signaling_base_url":"u","default_quality":"q","default_viewer_scale":"s","device_token":"t"})");
  fs::create_directory(tmp / "favorites.json");  // makes the open fail after the settings step
  auto store = Store::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "read " + (tmp / "favorites.json").string() + ": Is a directory (os error 21)");
  // The open failed, yet the new id is already on disk, so the next start finds it there and need
  // not draw another.
  auto rewritten = read_app_settings(slurp(tmp / "settings.json"));
  ASSERT_TRUE(rewritten.ok());
  EXPECT_TRUE(std::regex_match(rewritten->device_id, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(rewritten->device_token, "t");
  EXPECT_EQ(rewritten->device_name, "n");
}

// The service binds a device id to the first token it sees: a token drawn at open must be the one
// every later start sends.
TEST(Store, AMissingOrBlankDeviceTokenIsDrawnOnceAndWrittenAtOnce) {
  const std::string without = R"({"device_id":"aaaabbbbccccdddd","device_name":"","signaling_base_url":"","default_quality":"balanced","default_viewer_scale":"fit"})";
  const std::string blank = R"({"device_id":"aaaabbbbccccdddd","device_name":"","signaling_base_url":"","default_quality":"balanced","default_viewer_scale":"fit","device_token":" "})";
  // Each case gets a folder of its own, because the first open fills in the token on disk.
  for (const std::string& text : {without, blank}) {
    SCOPED_TRACE(text);
    testsupport::TempDir tmp;
    put(tmp / "settings.json", text);
    auto first = Store::open(tmp.path());
    ASSERT_TRUE(first.ok()) << first.error().message;
    const std::string token = first->settings().device_token;
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    auto on_disk = read_app_settings(slurp(tmp / "settings.json"));
    ASSERT_TRUE(on_disk.ok());
    // Read before the second open, so it is the first one that must have written the token.
    EXPECT_EQ(on_disk->device_token, token);
    auto second = Store::open(tmp.path());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->settings().device_token, token);
    EXPECT_EQ(second->settings().device_id, "aaaabbbbccccdddd");
  }
}

TEST(Store, UnreadableDocumentsAreReportedAndTakeTheirDefaults) {
  testsupport::TempDir tmp;
  put(tmp / "settings.json", kSettings);
  // Valid JSON that lacks a required field; column 2 in the message is the closing brace.
  put(tmp / "favorites.json", "{}");
  // An empty file counts as corrupt and is reported, unlike a missing one, which takes its default
  // silently.
  put(tmp / "account.json", "");
  put(tmp / "roster.json", R"({"v":1,"username":"u","ciphertext_hex":"","nonce_hex":"","version":-1})");
  // Has to be in place before the open, which is when the lines are written.
  base::DiagCapture diag;
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_EQ(store->settings().device_id, "aaaabbbbccccdddd");
  EXPECT_TRUE(store->favorites().empty());
  EXPECT_FALSE(store->account().has_value());
  EXPECT_FALSE(store->roster().has_value());
  const auto lines = diag.lines();
  // One line for each bad document, in the order they are read; the valid settings add none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "store: ignoring corrupt " + (tmp / "favorites.json").string() +
                          ": missing field `favorites` at line 1 column 2");
  EXPECT_EQ(lines[1], "store: ignoring corrupt " + (tmp / "account.json").string() +
                          ": EOF while parsing a value at line 1 column 0");
  EXPECT_TRUE(lines[2].starts_with("store: ignoring corrupt " + (tmp / "roster.json").string() +
                                   ": invalid value: integer `-1`, expected u32"));
  // Unreadable documents other than the settings stay as they were until their next save.
  EXPECT_EQ(slurp(tmp / "favorites.json"), "{}");
}

TEST(Store, CorruptSettingsAreKeptAsideAndReplacedAtOnce) {
  testsupport::TempDir tmp;
  // One field of the wrong type spoils the whole document, so the readable id is not carried over
  // either. Column 37 in the message is the 7 itself, counted from 1.
  put(tmp / "settings.json", R"({"device_id":"keepme","device_name":7})");
  base::DiagCapture diag;
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_NE(store->settings().device_id, "keepme");
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_EQ(diag.lines()[0], "store: ignoring corrupt " + (tmp / "settings.json").string() +
                                 ": invalid type: integer `7`, expected a string at line 1 column 37");
  std::string kept;
  // The test fixes only the start of the kept file's name, so it is looked up by prefix.
  for (const auto& name : names_in(tmp.path())) {
    if (name.starts_with("settings.corrupt-")) kept = name;
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(slurp(tmp / kept), R"({"device_id":"keepme","device_name":7})");
  // The replacement is on disk already, so the next start keeps the new id.
  EXPECT_EQ(read_app_settings(slurp(tmp / "settings.json"))->device_id, store->settings().device_id);
}

TEST(Store, OpenFailsWhenAFileCannotBeReadOrTheFolderCannotBeMade) {
  testsupport::TempDir tmp;
  put(tmp / "settings.json", kSettings);
  // A directory under the file's name makes the read itself fail. That stops the open, where bad
  // content would only bring the default.
  fs::create_directory(tmp / "account.json");
  auto store = Store::open(tmp.path());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "read " + (tmp / "account.json").string() + ": Is a directory (os error 21)");

  put(tmp / "plain-file", "x");
  // The parent is a regular file, so no folder can be made beneath it.
  auto nested = Store::open(tmp / "plain-file/data");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message, "create " + (tmp / "plain-file/data").string() + ": Not a directory (os error 20)");
}

TEST(Store, FavoritesTakeConnectionCodesOnlyAndGetFreshIds) {
  testsupport::TempDir tmp;
  auto store = *Store::open(tmp.path());
  // Name and code are both trimmed, and the code is put in lower case as well.
  auto first = store.add_favorite("  Desk  ", "  00112233AABBccdd  ");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->name, "Desk");
  EXPECT_EQ(first->code, "00112233aabbccdd");
  EXPECT_TRUE(std::regex_match(first->id, std::regex("[0-9a-f]{8}")));
  // Duplicates are found after trimming and lowering the case, so neither spaces nor capitals get
  // the same code in twice.
  EXPECT_EQ(store.add_favorite("x", " 00112233aabbccdd").error().message, "this code is already in favorites");
  EXPECT_EQ(store.add_favorite("x", "00112233AABBCCDD").error().message, "this code is already in favorites");
  EXPECT_EQ(store.add_favorite("x", " \t\n").error().message, "connection code is empty");
  // Among these are codes of 15 and 17 digits, one of 16 characters ending in g, and one with a
  // space inside, which trimming does not take out.
  for (const char* code : {"lab-1", "my pc", "00112233aabbccd", "00112233aabbccdde", "00112233aabbccdg",
                           "0011 2233aabbccdd", "\xf0\x9f\x98\x80"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(store.add_favorite("x", code).error().message,
              "Check the code: a connection code is 16 characters, 0-9 and a-f.");
  }
  auto unnamed = store.add_favorite("   ", "ffffffffffffffff");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->name, "");
  EXPECT_NE(unnamed->id, first->id);
  // The refused adds left no trace: the file and memory hold the same two favorites.
  EXPECT_EQ(read_favorites_doc(slurp(tmp / "favorites.json"))->favorites, store.favorites());
  EXPECT_EQ(mode_of(tmp / "favorites.json"), 0600u);

  auto renamed = store.rename_favorite(first->id, "  ");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->name, "");
  EXPECT_EQ(store.rename_favorite("nope", "x").error().message, "favorite not found");
  // Ids are compared exactly; unlike codes, they are not trimmed first.
  EXPECT_EQ(store.remove_favorite(" " + first->id).error().message, "favorite not found");
  ASSERT_TRUE(store.remove_favorite(first->id).ok());
  EXPECT_EQ(store.favorites().size(), 1u);
}

// Favorites saved by older versions with codes of any form stay listed as they were.
TEST(Store, OlderFavoritesWithOtherCodesStayReadable) {
  testsupport::TempDir tmp;
  put(tmp / "settings.json", kSettings);
  put(tmp / "favorites.json", R"({"favorites":[{"id":"d1","name":"Lab","code":"lab-1"},{"id":"d2","name":"Desk","code":"00112233aabbccdd"}]})");
  auto store = *Store::open(tmp.path());
  ASSERT_EQ(store.favorites().size(), 2u);
  EXPECT_EQ(store.favorites()[0].code, "lab-1");
  // Adding writes the whole list again, so the older code must survive a write and not just a
  // read.
  ASSERT_TRUE(store.add_favorite("New", "ffffffffffffffff").ok());
  EXPECT_EQ(read_favorites_doc(slurp(tmp / "favorites.json"))->favorites[0].code, "lab-1");
}

TEST(Store, RemoveDeletesEveryFavoriteSharingTheId) {
  testsupport::TempDir tmp;
  put(tmp / "settings.json", kSettings);
  // The shared id stands first and last with another between, so a removal that stopped at its
  // first match would leave "c" behind.
  put(tmp / "favorites.json", R"({"favorites":[{"id":"d1","name":"a","code":"1"},{"id":"k","name":"b","code":"2"},{"id":"d1","name":"c","code":"3"}]})");
  auto store = *Store::open(tmp.path());
  ASSERT_TRUE(store.remove_favorite("d1").ok());
  EXPECT_EQ(store.favorites(), (std::vector<Favorite>{{"k", "b", "2"}}));
}

TEST(Store, SaveSettingsKeepsTheIdentityWhateverTheCallerPasses) {
  testsupport::TempDir tmp;
  put(tmp / "settings.json", kSettings);
  auto store = *Store::open(tmp.path());
  // The caller's id and token are passed over without an error, and the rest of the change is
  // saved.
  AppSettings changed = store.settings();
  changed.device_id = "other";
  changed.device_token = "stolen";
  changed.device_name = "New";
  ASSERT_TRUE(store.save_settings(changed).ok());
  EXPECT_EQ(store.settings().device_id, "aaaabbbbccccdddd");
  EXPECT_EQ(store.settings().device_token, "tok");
  auto on_disk = *read_app_settings(slurp(tmp / "settings.json"));
  EXPECT_EQ(on_disk.device_id, "aaaabbbbccccdddd");
  EXPECT_EQ(on_disk.device_token, "tok");
  EXPECT_EQ(on_disk.device_name, "New");
}

TEST(Store, FailedWritesLeaveTheFileAndKeepTheChangeInMemory) {
  testsupport::TempDir tmp;
  auto store = *Store::open(tmp.path());
  ASSERT_TRUE(store.add_favorite("one", "1111111111111111").ok());
  const std::string before = slurp(tmp / "favorites.json");

  // The temporary file cannot be made.
  fs::create_directory(tmp / "favorites.tmp");
  // With a directory at the temporary path the write fails before the rename, so favorites.json is
  // never touched. The call reports the error, but the new favorite stays in memory: two there,
  // one on disk.
  auto write_failed = store.add_favorite("two", "2222222222222222");
  ASSERT_FALSE(write_failed.ok());
  EXPECT_EQ(write_failed.error().message, "write " + (tmp / "favorites.tmp").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(store.favorites().size(), 2u);
  EXPECT_EQ(slurp(tmp / "favorites.json"), before);
  // Cleared so that the next save gets past its write and fails at the rename.
  fs::remove(tmp / "favorites.tmp");

  // The rename cannot replace the target.
  fs::remove(tmp / "favorites.json");
  fs::create_directories(tmp / "favorites.json/inside");
  auto rename_failed = store.add_favorite("three", "3333333333333333");
  ASSERT_FALSE(rename_failed.ok());
  EXPECT_EQ(rename_failed.error().message, "rename " + (tmp / "favorites.json").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(store.favorites().size(), 3u);
  // A failed rename leaves the temporary file behind, holding all three favorites, among them the
  // one whose own write failed.
  EXPECT_EQ(read_favorites_doc(slurp(tmp / "favorites.tmp"))->favorites.size(), 3u);

  // The next successful save writes the newest state.
  fs::remove_all(tmp / "favorites.json");
  ASSERT_TRUE(store.add_favorite("four", "4444444444444444").ok());
  // Each save writes the full list, so this one also brings "two" and "three" to disk, whose own
  // saves had failed.
  EXPECT_EQ(read_favorites_doc(slurp(tmp / "favorites.json"))->favorites.size(), 4u);
  // The leftover temporary file was written anew and then renamed away.
  EXPECT_FALSE(fs::exists(tmp / "favorites.tmp"));
}

TEST(Store, AccountAndRosterAreKeptAndWritten) {
  testsupport::TempDir tmp;
  auto store = *Store::open(tmp.path());
  const AccountDoc account{1, "alice", "a", "b", "c", "d"};
  const RosterCacheDoc roster{1, "alice", "ff", "00", 3};
  ASSERT_TRUE(store.save_account(account).ok());
  ASSERT_TRUE(store.save_roster(roster).ok());
  // Takes the list as given: "c1" would be refused by add_favorite as no connection code.
  ASSERT_TRUE(store.replace_favorites({{"r1", "Desk", "c1"}}).ok());
  // A second store has only the files to go by, so equal values show that each document survives
  // being written and read.
  auto reopened = *Store::open(tmp.path());
  EXPECT_EQ(reopened.account(), account);
  EXPECT_EQ(reopened.roster(), roster);
  EXPECT_EQ(reopened.favorites(), (std::vector<Favorite>{{"r1", "Desk", "c1"}}));
}

}  // namespace
}  // namespace store
