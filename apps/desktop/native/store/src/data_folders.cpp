/*
 * Resolves per-user folders from the environment, trying the XDG variable, then HOME, then the
 * password database entry of the current user.
 */
#include "store/data_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace store {
namespace {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // The path copies the text at once, because getpwuid() returns storage that a later call may
  // overwrite.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> xdg_base_folder(const char* variable, const char* fallback_below_home) {
  // Testing for a leading slash rules out empty and relative values together: "data" is ignored
  // and the home folder used instead.
  if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / fallback_below_home;
}

base::Result<std::filesystem::path> data_folder() {
  auto base_dir = xdg_base_folder("XDG_DATA_HOME", ".local/share");
  if (!base_dir) return base::not_found("cannot resolve the data folder: neither XDG_DATA_HOME nor HOME is set");
  return *base_dir / kAppIdentifier;
}

std::filesystem::path log_folder() {
  if (auto base_dir = xdg_base_folder("XDG_STATE_HOME", ".local/state")) return *base_dir / kAppIdentifier / "logs";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The error_code overload reports a failure instead of throwing, so this function still has a
  // folder to return.
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace store
