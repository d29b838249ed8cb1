// Store: the application's settings, favorites, saved account and cached computer list, kept in
// memory and mirrored into JSON files in the data folder.
//
// One Store per running application, behind the "store" mutex of the application's services; every
// caller holds that lock for a whole operation, file writes included. The in-memory copy is the one
// that counts: a change is made in memory first and then written out whole (pretty JSON to
// "<name>.tmp", synced, renamed over "<name>.json", folder synced). A failed write leaves memory ahead
// of the file and returns "write {tmp}: {error}" or "rename {path}: {error}"; nothing is rolled back.
//
// Files: settings.json (AppSettings), favorites.json (FavoritesDoc), account.json (AccountDoc),
// roster.json (RosterCacheDoc). The folder is kept owner-only (0700) and every file written 0600:
// settings.json holds the device's bearer token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/app_settings.hpp"
#include "store/records.hpp"

namespace store {

class Store {
 public:
  // open() creates the folder (with its parents) and loads the four documents.
  // - settings.json missing: defaults, written at once so the identity and token stay from the first
  //   start on; unreadable content: "store: ignoring corrupt {path}: {error}" on standard error, the
  //   file is kept as settings.corrupt-<unix ms>.json and replaced by defaults at once; a blank
  //   device_id, and a missing or blank device_token, are replaced by fresh ones and written at once.
  //   A failed write fails the open.
  // - the other documents: missing gives an empty list or no document; unreadable content the same
  //   line on standard error and the same default (the file stays until the next save).
  // - a file that exists but cannot be read (a folder in its place, no access): "read {path}: {error}".
  // - the folder cannot be created: "create {folder}: {error}".
  static base::Result<Store> open(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  const AppSettings& settings() const { return settings_; }
  const std::vector<Favorite>& favorites() const { return favorites_; }
  const std::optional<AccountDoc>& account() const { return account_; }
  const std::optional<RosterCacheDoc>& roster() const { return roster_; }

  // add_favorite() trims the name, and trims and lower-cases the code, which must be a connection code
  // (connection_code.hpp); "connection code is empty", "Check the code: ...", "this code is already
  // in favorites" (compared with the stored codes) change nothing. Stored favorites with other codes,
  // from older versions, stay as they are. The new favorite gets a fresh
  // id of 8 lower-case hex digits that no favorite has yet, is appended and saved; a failed save
  // returns its error and the favorite stays in memory.
  base::Result<Favorite> add_favorite(std::string_view name, std::string_view code);
  // remove_favorite() removes every favorite whose id equals `id` exactly and saves; "favorite not
  // found" when none had it.
  base::Status remove_favorite(std::string_view id);
  // rename_favorite() gives the first favorite with that id the trimmed name and saves.
  base::Result<Favorite> rename_favorite(std::string_view id, std::string_view name);
  // save_settings() keeps the current device_id and device_token whatever `settings` holds.
  base::Status save_settings(AppSettings settings);
  base::Status save_favorites();
  base::Status replace_favorites(std::vector<Favorite> favorites);
  base::Status save_account(AccountDoc account);
  base::Status save_roster(RosterCacheDoc roster);

 private:
  explicit Store(std::filesystem::path folder) : folder_(std::move(folder)) {}
  base::Status write_settings();

  std::filesystem::path folder_;
  AppSettings settings_;
  std::vector<Favorite> favorites_;
  std::optional<AccountDoc> account_;
  std::optional<RosterCacheDoc> roster_;
};

// write_json_atomic() writes `text` to the target with its extension replaced by "tmp" (mode 0600),
// syncs it, renames it over the target and syncs the folder. Errors: "write {tmp}: {error}" (the
// target is untouched) and "rename {target}: {error}" (the temporary file stays behind).
base::Status write_json_atomic(const std::filesystem::path& target, std::string_view text);

// The operating system's text for an errno value, as file errors show it: "Is a directory (os error 21)".
std::string os_error_text(int err);

}  // namespace store
