// The per-user folders named by the application identifier, resolved the XDG way.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace store {

inline constexpr std::string_view kAppIdentifier = "space.kestrum.orvello";

// data_folder() is $XDG_DATA_HOME/space.kestrum.orvello, or ~/.local/share/space.kestrum.orvello when
// XDG_DATA_HOME is unset, empty or relative. Fails when neither it nor HOME (nor the password
// database) names a home folder. Nothing is created.
base::Result<std::filesystem::path> data_folder();

// log_folder() is $XDG_STATE_HOME/space.kestrum.orvello/logs (or ~/.local/state/...), and the
// system's temporary folder when no home folder can be found. Nothing is created.
std::filesystem::path log_folder();

// xdg_base_folder() is the folder an XDG variable names ("XDG_CONFIG_HOME"), or the home folder with
// `fallback_below_home` (".config") when the variable is unset, empty or relative; nothing when no home
// folder is known. Nothing is created.
std::optional<std::filesystem::path> xdg_base_folder(const char* variable, const char* fallback_below_home);

}  // namespace store
