// Helpers of the window tests: a free loopback port, the X tools' output, the application's
// environment in a temporary home, and finding its window on the X server.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "temp_dir.hpp"

namespace shell::testing {

// How long the WebDriver, the application's window and its page may take to come up. Only a bound on
// one that never does: on a loaded machine they took more than 20 s, with nothing wrong.
inline constexpr std::chrono::seconds kStartLimit{60};

int free_port();
std::string run_tool(const std::string& command);
// The environment of the application (and of the driver that starts it) on `display` in `home`.
std::map<std::string, std::string> app_env(const std::string& display, const testsupport::TempDir& home);
// write_settings() puts settings.json into the application's data folder under `home`.
void write_settings(const testsupport::TempDir& home, const std::string& text);
// app_window() is the id and geometry ("1180x800") of the top-level "Orvello" window, if any.
std::optional<std::pair<std::string, std::string>> app_window(const std::string& display);
// decode_base64() for screenshots.
std::string decode_base64(const std::string& text);

}  // namespace shell::testing
