// The maintenance recipes on Linux, carried out in this process with plain system calls.
//
// - temp_clean: below the temporary folder, removes the regular files owned by this user that were
//   last written more than 24 hours ago; folders stay. It never follows a symbolic link, never enters
//   another file system, and checks each folder it opens is the one it looked at. Then it empties the
//   user's XDG trash (Trash/files and Trash/info) the same way, without following links.
// - set_display_language: maps the tag to a POSIX locale (pt-PT -> pt_PT.UTF-8; a script part is
//   dropped) and writes LANG, the regional-format LC_* entries and LANGUAGE to the user's locale.conf
//   (replaced atomically). The system-wide language is left alone, and the answer says so.
// - system_info: the mounted disks (statvfs) as compact JSON of {Name, UsedGB, FreeGB} (an object for
//   one, an array for more), the system's name from os-release with the kernel release, and the
//   available memory.
// Each stops at its deadline and says so. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_tasks.hpp"

namespace agent {

// Where the recipes look; empty paths take the user's real folders.
struct LinuxTaskPaths {
  std::filesystem::path temp_root;    // empty: std::filesystem::temp_directory_path()
  std::filesystem::path trash;        // empty: $XDG_DATA_HOME/Trash (~/.local/share/Trash)
  std::filesystem::path config_home;  // empty: $XDG_CONFIG_HOME (~/.config)
  std::filesystem::path mounts = "/proc/self/mounts";
  std::vector<std::filesystem::path> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  std::filesystem::path meminfo = "/proc/meminfo";
};

struct FsSpace {
  std::uint64_t used_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to unprivileged users
  std::uint64_t fs_id = 0;       // the same for every mount of one file system
};

// What the recipes ask the system; tests replace them. Empty members use the real calls.
struct LinuxTaskHooks {
  std::function<std::optional<FsSpace>(const std::string& mount_point)> space;  // statvfs
  std::function<std::string()> kernel_release;                                  // uname
  std::function<bool(const std::string& locale)> locale_installed;              // newlocale
  std::function<std::int64_t()> unix_seconds;                                   // the 24-hour cut
  std::function<base::Instant()> now;                                           // against the deadline
};

std::unique_ptr<LocalTaskBackend> make_linux_task_backend(LinuxTaskPaths paths = {}, LinuxTaskHooks hooks = {});

// posix_locale_for() turns a checked tag into a locale name: the language in lower case, the first
// region part (two letters or three digits) in upper case, ".UTF-8" ("zh-Hant-TW" -> "zh_TW.UTF-8",
// "de" -> "de.UTF-8").
std::string posix_locale_for(std::string_view tag);

// locale_conf_text() is the locale.conf written for `locale`.
std::string locale_conf_text(std::string_view locale);

}  // namespace agent
