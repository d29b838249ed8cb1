/*
 * Clears old temporary files and the user's trash, writes the user's locale.conf, and reports
 * disks, system name and available memory, using direct system calls and file reads. The cleaning
 * walks work through folder descriptors and share one Walk per call, which carries the deadline
 * and the file system they must stay on. Problems met on the way go into the result's err text; an
 * error is returned only when no home folder is known for the language file. Hooks that are set
 * replace the clocks and system queries.
 */
#include "linux_task_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "jsonio/utf8.hpp"
#include "jsonio/writer.hpp"
#include "store/data_folders.hpp"
#include "store/store.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kAgeLimitSeconds = 24 * 60 * 60;
// Folders deeper than this are left alone: each level keeps one descriptor open.
constexpr int kMaxDepth = 64;
constexpr std::string_view kTimeLimitText = "stopped at the time limit; some entries were not examined";

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so its destructor does not close the descriptor a second time.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The names in a folder, read through a duplicate of its descriptor (the walk deletes as it goes, so
// it lists first).
std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, so the duplicate keeps the caller's one open.
  // Both share one read position, which is why the listing rewinds first.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// open_subfolder() opens a folder entry without following a link and checks that what it opened is
// what fstatat saw (a folder swapped for another in between is not entered).
Fd open_subfolder(int parent_fd, const std::string& name, const struct stat& seen) {
  Fd sub(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.ok()) return sub;
  struct stat opened {};
  // Device and inode number together identify a folder. On a mismatch the empty Fd is returned and
  // the opened one is closed on the way out.
  if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) return Fd();
  return sub;
}

class LinuxTaskBackend final : public LocalTaskBackend {
 public:
  LinuxTaskBackend(LinuxTaskPaths paths, LinuxTaskHooks hooks) : paths_(std::move(paths)), hooks_(std::move(hooks)) {}

  base::Result<RecipeOutput> temp_clean(base::Instant deadline) override;
  base::Result<RecipeOutput> set_display_language(std::string_view tag, base::Instant deadline) override;
  base::Result<RecipeOutput> system_info(base::Instant deadline) override;

 private:
  // State of one temp_clean() call, passed by reference through the recursion so that a timeout
  // deep down stops every level above it.
  struct Walk {
    base::Instant deadline;
    dev_t device = 0;
    uid_t owner = 0;
    std::int64_t cut = 0;  // files last written before this second are old
    bool timed_out = false;
  };

  // The answer latches: once the deadline has passed, later calls return true without asking the
  // clock again.
  bool past(Walk& walk) {
    if (!walk.timed_out && now() >= walk.deadline) walk.timed_out = true;
    return walk.timed_out;
  }
  base::Instant now() const { return hooks_.now ? hooks_.now() : base::monotonic_now(); }

  void remove_old_files(int dir_fd, int depth, Walk& walk);
  void remove_everything_in(int dir_fd, int depth, Walk& walk);
  void empty_trash(Walk& walk, std::string& err);
  // The mounted disks by mount point, each file system once; stops at the deadline (timed_out).
  std::vector<std::pair<std::string, FsSpace>> mounted_disks(base::Instant deadline, std::string& err,
                                                             bool& timed_out);

  LinuxTaskPaths paths_;
  LinuxTaskHooks hooks_;
};

// Removes only regular files that belong to the effective user and are older than the cut. Folders
// stay even when they end up empty, and links, sockets and other users' files are left alone.
void LinuxTaskBackend::remove_old_files(int dir_fd, int depth, Walk& walk) {
  for (const std::string& name : list_names(dir_fd)) {
    if (past(walk)) return;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != walk.device) continue;  // a mount point: another file system
    if (S_ISDIR(st.st_mode)) {
      // The starting folder is depth 0, so the deepest folder entered is depth 63 and at most 64
      // levels are open.
      if (depth + 1 >= kMaxDepth) continue;
      const Fd sub = open_subfolder(dir_fd, name, st);
      if (sub.ok()) remove_old_files(sub.get(), depth + 1, walk);
    } else if (S_ISREG(st.st_mode) && st.st_uid == walk.owner && st.st_mtim.tv_sec < walk.cut) {
      ::unlinkat(dir_fd, name.c_str(), 0);  // a file that cannot be removed stays, like one in use
    }
  }
}

// Unlike remove_old_files() this ignores age and owner, so it must be started only on folders
// whose whole content is meant to go. Contents are removed before the folder that holds them.
void LinuxTaskBackend::remove_everything_in(int dir_fd, int depth, Walk& walk) {
  for (const std::string& name : list_names(dir_fd)) {
    if (past(walk)) return;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != walk.device) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 >= kMaxDepth) continue;
      {
        // The block closes the subfolder before its removal is tried. That removal fails, and the
        // folder stays, when something inside could not be deleted or the time ran out.
        const Fd sub = open_subfolder(dir_fd, name, st);
        if (!sub.ok()) continue;
        remove_everything_in(sub.get(), depth + 1, walk);
      }
      ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir_fd, name.c_str(), 0);  // a link goes, never what it points at
    }
  }
}

void LinuxTaskBackend::empty_trash(Walk& walk, std::string& err) {
  fs::path trash = paths_.trash;
  if (trash.empty()) {
    const auto data = store::xdg_base_folder("XDG_DATA_HOME", ".local/share");
    if (!data) return;
    trash = *data / "Trash";
  }
  const Fd trash_fd(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!trash_fd.ok()) {
    // A trash folder that does not exist means there is nothing to empty, so it is not reported.
    if (errno != ENOENT) err += "cannot open " + trash.string() + ": " + store::os_error_text(errno) + "\n";
    return;
  }
  struct stat trash_st {};
  if (::fstat(trash_fd.get(), &trash_st) != 0) return;
  // The trash may be on another file system than the temp folder, so the device from the first
  // walk is replaced; otherwise all entries here would be skipped as foreign.
  walk.device = trash_st.st_dev;
  for (const char* part : {"files", "info"}) {
    struct stat st {};
    if (::fstatat(trash_fd.get(), part, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_dev != walk.device) continue;
    const Fd sub = open_subfolder(trash_fd.get(), part, st);
    if (sub.ok()) remove_everything_in(sub.get(), 1, walk);
  }
  // The cached folder sizes describe what was just removed.
  struct stat sizes {};
  if (::fstatat(trash_fd.get(), "directorysizes", &sizes, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sizes.st_mode)) {
    ::unlinkat(trash_fd.get(), "directorysizes", 0);
  }
}

// Temp folder and trash share one deadline, and the trash is not started once it has passed. The
// output text is the same in every case; what went wrong is told only in err.
base::Result<RecipeOutput> LinuxTaskBackend::temp_clean(base::Instant deadline) {
  RecipeOutput result;
  fs::path root = paths_.temp_root;
  if (root.empty()) {
    std::error_code ec;
    root = fs::temp_directory_path(ec);
    if (ec) root = "/tmp";
  }
  Walk walk;
  walk.deadline = deadline;
  walk.owner = ::geteuid();
  // With a clock of 1000000 the cut is 1000000 - 86400 = 913600: a file written at 913599 is
  // removed, one written at 913600 stays.
  walk.cut = (hooks_.unix_seconds ? hooks_.unix_seconds() : static_cast<std::int64_t>(std::time(nullptr))) -
             kAgeLimitSeconds;
  // The root itself may be a link (TMPDIR pointing elsewhere); nothing below it is followed.
  const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.ok()) {
    struct stat st {};
    if (::fstat(root_fd.get(), &st) == 0) {
      walk.device = st.st_dev;
      remove_old_files(root_fd.get(), 0, walk);
    }
  } else {
    result.err += "cannot open " + root.string() + ": " + store::os_error_text(errno) + "\n";
  }
  if (!walk.timed_out) empty_trash(walk, result.err);
  if (walk.timed_out) result.err += std::string(kTimeLimitText) + "\n";
  result.out = "temp cleanup done";
  return result;
}

// The deadline is not consulted here. A folder or file that cannot be written gives an empty out
// and a message in err, while a missing locale is only a warning, since the file is already in
// place.
base::Result<RecipeOutput> LinuxTaskBackend::set_display_language(std::string_view tag, base::Instant) {
  RecipeOutput result;
  const std::string locale = posix_locale_for(tag);
  fs::path config = paths_.config_home;
  if (config.empty()) {
    const auto base_dir = store::xdg_base_folder("XDG_CONFIG_HOME", ".config");
    if (!base_dir) return base::not_found("no home folder is known for the user's locale.conf");
    config = *base_dir;
  }
  std::error_code ec;
  fs::create_directories(config, ec);
  if (ec) {
    result.err = "cannot create " + config.string() + ": " + ec.message();
    return result;
  }
  const fs::path target = config / "locale.conf";
  if (auto written = store::write_json_atomic(target, locale_conf_text(locale)); !written.ok()) {
    result.err = written.error().message;
    return result;
  }
  // newlocale() returns null for a locale the C library cannot load, which makes it a probe that
  // leaves the process's own locale unchanged.
  const bool installed = hooks_.locale_installed ? hooks_.locale_installed(locale) : [&] {
    const locale_t probe = ::newlocale(LC_ALL_MASK, locale.c_str(), static_cast<locale_t>(nullptr));
    if (probe) ::freelocale(probe);
    return probe != nullptr;
  }();
  if (!installed) result.err = "the " + locale + " locale is not installed on this machine, so programs fall back to the default language";
  result.out = "language set to " + std::string(tag) + " (sign-out applies it)\n" + "written to " + target.string() +
               "; the system-wide language was left unchanged (that needs an administrator)";
  return result;
}

// ---- system_info ------------------------------------------------------------------------------

// The kinds of mounts that are not disks: kernel interfaces, memory and network file systems (a
// network server that stopped answering would hang statvfs).
const std::set<std::string, std::less<>>& skipped_fs_types() {
  // Types are compared whole, so a FUSE mount is skipped only when its full name, such as
  // fuse.sshfs, is listed.
  static const std::set<std::string, std::less<>> kTypes = {
      "autofs",  "binfmt_misc", "bpf",      "cgroup",   "cgroup2",    "configfs", "debugfs",    "devpts",
      "devtmpfs", "efivarfs",   "fusectl",  "hugetlbfs", "mqueue",    "nsfs",     "proc",       "pstore",
      "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs",   "tmpfs",      "tracefs",
      "nfs",      "nfs4",       "cifs",     "smb3",     "smbfs",      "fuse.sshfs", "9p",       "ceph",
      "glusterfs", "afs",       "fuse.gvfsd-fuse", "fuse.portal"};
  return kTypes;
}

// The mount table writes space, tab, newline and backslash as octal escapes ("\040").
std::string unescape_mount_field(std::string_view field) {
  const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
    // after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// gib_text() is bytes in units of 2^30 with one decimal, halves to even.
std::string gib_text(std::uint64_t bytes) {
  // Rounding is done on tenths: 0.25 GiB is 2.5 tenths, which rounds to 2 and prints "0.2", while
  // 0.75 GiB is 7.5 tenths and prints "0.8".
  const double tenths = std::nearbyint(static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) * 10.0);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", tenths / 10.0);
  return buffer;
}

std::optional<FsSpace> statvfs_space(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  FsSpace space;
  // Used space counts from f_bfree, but free space from f_bavail, which leaves out blocks reserved
  // for privileged users. The two can therefore add up to less than the disk's size.
  space.used_bytes = static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  space.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  space.fs_id = st.f_fsid;
  if (st.f_blocks == 0) return std::nullopt;  // nothing stored there: not a disk
  return space;
}

// os-release values may be quoted and carry backslash escapes.
std::string os_release_value(std::string_view raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    raw = raw.substr(1, raw.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The backslash is dropped and the character after it kept, whatever it is; a lone backslash
    // at the end stays.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

std::string kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) return "";
  return names.release;
}

// The disks as compact JSON: an object for one, an array for any other number.
std::string drives_json(const std::vector<std::pair<std::string, FsSpace>>& disks) {
  jsonio::JsonWriter drives;
  if (disks.size() != 1) drives.begin_array();
  for (const auto& [name, space] : disks) {
    drives.begin_object().key("Name").string(name);
    drives.key("UsedGB").raw(gib_text(space.used_bytes)).key("FreeGB").raw(gib_text(space.free_bytes)).end_object();
  }
  if (disks.size() != 1) drives.end_array();
  return drives.take();
}

// PRETTY_NAME of the first os-release file that opens.
std::string os_pretty_name(const std::vector<fs::path>& os_release) {
  std::string pretty_name = "Linux";  // the documented default when os-release says nothing
  for (const fs::path& candidate : os_release) {
    std::ifstream file(candidate);
    if (!file) continue;
    std::string line;
    while (std::getline(file, line)) {
      // The loop runs to the end of the file, so the last PRETTY_NAME line wins, as it would if a
      // shell read the file.
      if (line.starts_with("PRETTY_NAME=")) pretty_name = os_release_value(line.substr(12));
    }
    break;
  }
  return pretty_name;
}

// MemAvailable in GiB text; empty when meminfo does not say.
std::string available_memory(const fs::path& meminfo_path) {
  std::string memory;
  std::ifstream meminfo(meminfo_path);
  std::string line;
  while (std::getline(meminfo, line)) {
    if (!line.starts_with("MemAvailable:")) continue;
    // The value is in units of 1024 bytes, and reading a number skips the padding and stops before
    // "kB": 8388608 becomes 8589934592 bytes, printed as "8.0".
    std::istringstream value(line.substr(13));
    std::uint64_t kib = 0;
    if (value >> kib) memory = gib_text(kib * 1024);
  }
  return memory;
}

}  // namespace

std::vector<std::pair<std::string, FsSpace>> LinuxTaskBackend::mounted_disks(base::Instant deadline, std::string& err,
                                                                             bool& timed_out) {
  std::ifstream mounts(paths_.mounts);
  if (!mounts) err += "cannot read " + paths_.mounts.string() + "\n";
  std::set<std::uint64_t> seen;
  std::vector<std::pair<std::string, FsSpace>> disks;
  std::string line;
  while (std::getline(mounts, line)) {
    // Checked before each line, so a timeout keeps the disks found so far, but one slow space
    // query is not interrupted.
    if (now() >= deadline) {
      timed_out = true;
      break;
    }
    std::istringstream fields(line);
    std::string device, mount_point, type;
    // Splitting on blanks works because blanks inside a mount point are still escaped here;
    // unescaping has to come afterwards.
    if (!(fields >> device >> mount_point >> type)) continue;
    if (skipped_fs_types().contains(type)) continue;
    mount_point = unescape_mount_field(mount_point);
    const auto space = hooks_.space ? hooks_.space(mount_point) : statvfs_space(mount_point);
    if (!space || !seen.insert(space->fs_id).second) continue;  // bind mounts show one disk several times
    // A mount point can hold arbitrary bytes, while the JSON it ends up in must be UTF-8.
    disks.emplace_back(utf8::sanitize(mount_point), *space);
  }
  return disks;
}

// Each part has its own fallback, so one unreadable source does not spoil the rest: no disks give
// an empty array, the system name falls back to "Linux", and memory to "unknown". Only the disk
// listing watches the deadline.
base::Result<RecipeOutput> LinuxTaskBackend::system_info(base::Instant deadline) {
  RecipeOutput result;
  bool timed_out = false;
  const auto disks = mounted_disks(deadline, result.err, timed_out);
  const std::string pretty_name = os_pretty_name(paths_.os_release);
  const std::string release = hooks_.kernel_release ? hooks_.kernel_release() : kernel_release();
  const std::string memory = available_memory(paths_.meminfo);
  if (memory.empty()) result.err += "cannot read the available memory from " + paths_.meminfo.string() + "\n";
  if (timed_out) result.err += std::string(kTimeLimitText) + "\n";

  result.out = drives_json(disks) + "\n" + utf8::sanitize(pretty_name) + " " + utf8::sanitize(release) + "\n" +
               "RAM free GB: " + (memory.empty() ? std::string("unknown") : memory);
  return result;
}

// Keeps the language and the first part that looks like a region, two letters or three digits:
// "zh-Hant-TW" gives "zh_TW.UTF-8", "es-419" gives "es_419.UTF-8", and plain "pt" gives
// "pt.UTF-8".
std::string posix_locale_for(std::string_view tag) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison includes the end of the tag, so even an empty tag yields one part and
  // parts.front() is valid.
  while (start <= tag.size()) {
    const std::size_t dash = tag.find('-', start);
    parts.emplace_back(tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string locale = utf8::to_ascii_lower(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool letters = p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) &&
                         std::isalpha(static_cast<unsigned char>(p[1]));
    const bool digits = p.size() == 3 && std::isdigit(static_cast<unsigned char>(p[0])) &&
                        std::isdigit(static_cast<unsigned char>(p[1])) && std::isdigit(static_cast<unsigned char>(p[2]));
    if (!letters && !digits) continue;  // a script or variant part
    locale += '_';
    for (const char c : p) locale += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    break;
  }
  return locale + ".UTF-8";
}

std::string locale_conf_text(std::string_view locale) {
  const std::string name(locale);
  std::string text = "LANG=" + name + "\n";
  for (const char* category : {"LC_NUMERIC", "LC_TIME", "LC_MONETARY", "LC_PAPER", "LC_NAME", "LC_ADDRESS",
                               "LC_TELEPHONE", "LC_MEASUREMENT"}) {
    text += std::string(category) + "=" + name + "\n";
  }
  // LANGUAGE is a fallback list without the encoding: "pt_PT.UTF-8" gives "pt_PT:pt", while
  // "pt.UTF-8" has no region and gives just "pt".
  const std::string base = name.substr(0, name.find('.'));
  const std::string language = base.substr(0, base.find('_'));
  text += "LANGUAGE=" + (base == language ? language : base + ":" + language) + "\n";
  return text;
}

std::unique_ptr<LocalTaskBackend> make_linux_task_backend(LinuxTaskPaths paths, LinuxTaskHooks hooks) {
  return std::make_unique<LinuxTaskBackend>(std::move(paths), std::move(hooks));
}

}  // namespace agent
