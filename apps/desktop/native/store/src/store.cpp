/*
 * Keeps the settings, favorites, account and cached roster of one folder in memory, each backed by
 * its own JSON file. Store::open comes first: it prepares the folder, reads or repairs the
 * settings, and then loads the other three documents. The changing methods update the member and
 * then rewrite that document's whole file through write_json_atomic, so a reader of the file sees
 * either the old or the new text. Unreadable files stop the opening, while missing or corrupt ones
 * count as absent.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "jsonio/utf8.hpp"
#include "base/random.hpp"
#include "store/connection_code.hpp"
#include "store/text_helpers.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPrefix = "store: ";

// The bytes of a whole file, nothing when it does not exist, or the read error.
struct FileRead {
  // Tells a file that does not exist from one that is empty, since bytes is empty in both cases.
  bool missing = false;
  std::string bytes;
};

// Only ENOENT counts as missing. Any other failure, such as a denied permission, is an error, so
// that open does not take an unreadable settings file for a first run and write defaults over it.
base::Result<FileRead> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead{true, {}};
    return base::io_error("read " + path.string() + ": " + os_error_text(errno));
  }
  FileRead out;
  char buf[16384];
  // A read may return less than the buffer holds, so only 0 marks the end of the file.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failure is saved first.
      const int err = errno;
      ::close(fd);
      return base::io_error("read " + path.string() + ": " + os_error_text(err));
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A write may take only part of the text. If 4 of 10 bytes go out, the next round sends 6 bytes
// from offset 4. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rename changes the folder, not the file, so the folder needs its own fsync for the new name
// to survive a power loss.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself has already succeeded
  ::fsync(fd);
  ::close(fd);
}

// Missing parents get the default mode, and only the last folder is made private with 0700.
base::Status create_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return base::io_error("create " + folder.string() + ": " + os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::io_error("create " + folder.string() + ": " + os_error_text(errno));
    // EEXIST is also the answer for a plain file of that name, so the type is checked. stat
    // follows links, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return base::io_error("create " + folder.string() + ": " + os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return base::io_error("create " + folder.string() + ": " + os_error_text(ENOTDIR));
    // Removes the group and other bits and adds none: 0755 becomes 0700, while 0500 would stay as
    // it is.
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
  }
  return {};
}

// The favorite id: the first 8 of the 16 hex digits of 8 random bytes.
std::string fresh_favorite_id() { return hex_encode(base::random_bytes(8)).substr(0, 8); }

// A missing file and one the reader refuses both give an empty optional, the second with a log
// line, and a corrupt file is left in place. Only a read error reaches the caller, and it makes
// Store::open fail.
template <class Doc, class Reader>
base::Result<std::optional<Doc>> load_document(const fs::path& path, Reader reader) {
  ORV_ASSIGN_OR_RETURN(FileRead file, read_file(path));
  if (file.missing) return std::optional<Doc>{};
  auto doc = reader(file.bytes);
  if (!doc) {
    base::diag(kLogPrefix, "ignoring corrupt " + path.string() + ": " + doc.error().message);
    return std::optional<Doc>{};
  }
  return std::optional<Doc>(std::move(*doc));
}

}  // namespace

// For ENOENT on Linux this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Writes a sibling file and renames it over the target, so a crash midway leaves the old target
// whole. For settings.json the sibling is settings.tmp; being in the same folder keeps the rename
// within one file system, where it is atomic.
base::Status write_json_atomic(const fs::path& target, std::string_view text) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::io_error("write " + tmp.string() + ": " + os_error_text(errno));
  ::fchmod(fd, 0600);  // a temporary file left by an older run may have other bits
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file. The test stops at the first failure, so errno belongs to that call.
  if (!write_all(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::io_error("write " + tmp.string() + ": " + os_error_text(err));
  }
  // Some file systems report a delayed write error only at close, so it still stops the rename.
  if (::close(fd) != 0) return base::io_error("write " + tmp.string() + ": " + os_error_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return base::io_error("rename " + target.string() + ": " + os_error_text(errno));
  }
  sync_folder(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return {};
}

// The settings come first because they carry the device identity, and they are written back before
// anything else is loaded.
base::Result<Store> Store::open(const fs::path& folder) {
  ORV_TRY(create_folder(folder));
  Store store(folder);

  const fs::path settings_path = folder / "settings.json";
  ORV_ASSIGN_OR_RETURN(FileRead settings_file, read_file(settings_path));
  // Set by any step that makes the settings in memory differ from the file, so at most one write
  // follows. The settings reader gets its address for the same purpose.
  bool write_now = false;
  if (settings_file.missing) {
    store.settings_ = AppSettings::make_default();
    write_now = true;
  } else if (auto read = read_app_settings(settings_file.bytes, &write_now); read.ok()) {
    // A token drawn here must reach the file at once: the service binds this device id to the first
    // token it sees and refuses every other one.
    store.settings_ = std::move(*read);
  } else {
    base::diag(kLogPrefix, "ignoring corrupt " + settings_path.string() + ": " + read.error().message);
    // Keep what was there before the defaults replace it: it may hold an identity worth recovering.
    const fs::path kept = folder / ("settings.corrupt-" + std::to_string(base::unix_time_ms()) + ".json");
    // A failed copy is only logged, and opening continues with the defaults.
    if (auto copied = write_json_atomic(kept, settings_file.bytes); !copied.ok()) {
      base::diag(kLogPrefix, "could not keep a copy of " + settings_path.string() + ": " + copied.error().message);
    }
    store.settings_ = AppSettings::make_default();
    write_now = true;
  }
  // An id of nothing but blanks counts as empty. The new one is 8 random bytes, so 16 hex digits.
  if (utf8::trim(store.settings_.device_id).empty()) {
    store.settings_.device_id = hex_encode(base::random_bytes(8));
    write_now = true;
  }
  if (utf8::trim(store.settings_.device_token).empty()) {  // no service takes an empty bearer token
    store.settings_.device_token = base::random_token_hex();
    write_now = true;
  }
  // A failed write fails the opening, so no caller works with an identity that is not on disk.
  if (write_now) ORV_TRY(store.write_settings());

  ORV_ASSIGN_OR_RETURN(auto favorites, load_document<FavoritesDoc>(folder / "favorites.json", read_favorites_doc));
  if (favorites) store.favorites_ = std::move(favorites->favorites);
  ORV_ASSIGN_OR_RETURN(store.account_, load_document<AccountDoc>(folder / "account.json", read_account_doc));
  ORV_ASSIGN_OR_RETURN(store.roster_, load_document<RosterCacheDoc>(folder / "roster.json", read_roster_cache_doc));
  return store;
}

base::Status Store::write_settings() { return write_json_atomic(folder_ / "settings.json", pretty_settings_json(settings_)); }

// The duplicate check uses the code that read_connection_code returns, not the text as typed. The
// name is trimmed and may end up empty.
base::Result<Favorite> Store::add_favorite(std::string_view name, std::string_view code) {
  if (utf8::trim(code).empty()) return base::invalid_input("connection code is empty");
  ORV_ASSIGN_OR_RETURN(const std::string trimmed_code, read_connection_code(code));
  for (const auto& f : favorites_) {
    if (f.code == trimmed_code) return base::invalid_input("this code is already in favorites");
  }
  std::string id;
  bool taken = true;
  while (taken) {  // ids are 32 random bits: redraw the rare collision so that every id names one favorite
    id = fresh_favorite_id();
    taken = false;
    for (const auto& f : favorites_) taken = taken || f.id == id;
  }
  Favorite favorite{id, std::string(utf8::trim(name)), std::string(trimmed_code)};
  favorites_.push_back(favorite);
  ORV_TRY(save_favorites());
  return favorite;
}

// An unknown id returns before any write, so the file is left alone.
base::Status Store::remove_favorite(std::string_view id) {
  const auto removed = std::erase_if(favorites_, [&](const Favorite& f) { return f.id == id; });
  if (removed == 0) return base::not_found("favorite not found");
  return save_favorites();
}

// The id and code stay as they are; only the trimmed name changes. Several favorites may share a
// name, as nothing here compares them.
base::Result<Favorite> Store::rename_favorite(std::string_view id, std::string_view name) {
  for (auto& f : favorites_) {
    if (f.id != id) continue;
    f.name = std::string(utf8::trim(name));
    Favorite renamed = f;
    ORV_TRY(save_favorites());
    return renamed;
  }
  return base::not_found("favorite not found");
}

// The identity in the passed settings is ignored: the current id and token are copied over it
// before the swap. A settings form can therefore never change which device this is.
base::Status Store::save_settings(AppSettings settings) {
  settings.device_id = settings_.device_id;
  settings.device_token = settings_.device_token;
  settings_ = std::move(settings);
  return write_settings();
}

base::Status Store::save_favorites() {
  return write_json_atomic(folder_ / "favorites.json", pretty_json(FavoritesDoc{favorites_}));
}

// Takes the list as it stands, without the checks of add_favorite, so the caller must supply
// distinct ids and codes.
base::Status Store::replace_favorites(std::vector<Favorite> favorites) {
  favorites_ = std::move(favorites);
  return save_favorites();
}

base::Status Store::save_account(AccountDoc account) {
  account_ = std::move(account);
  return write_json_atomic(folder_ / "account.json", pretty_json(*account_));
}

base::Status Store::save_roster(RosterCacheDoc roster) {
  roster_ = std::move(roster);
  return write_json_atomic(folder_ / "roster.json", pretty_json(*roster_));
}

}  // namespace store
