// ChildArgs: the console peer's command line, and parse_flags() that reads it.
//
// The flag set is fixed: twelve long names compared whole and case-sensitively, no short forms, no
// "--name=value", no abbreviations. A value flag takes the next argument whatever it looks like, the
// last occurrence of a flag wins, and parsing stops at the first fault. Pure; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace drovik {

struct ChildArgs {
  std::string base_url;   // --base-url (required)
  std::string device_id;  // --device-id (required)
  std::string role;       // --role (required): "host" or "controller"
  std::filesystem::path status_file;       // --status-file
  std::filesystem::path host_status_file;  // --host-status-file
  std::optional<std::filesystem::path> metrics_dir;  // --metrics-dir
  std::string quality = "high";   // --quality: auto, low, balanced or high
  std::uint64_t stream_secs = 12;  // --stream-secs
  bool agent_probe = false;             // --agent-probe
  bool expect_no_session = false;       // --expect-no-session
  bool blackhole_candidates = false;    // --blackhole-candidates
  bool expect_connect_failure = false;  // --expect-connect-failure
};

// default_args() is ChildArgs with the two status files in `temp_folder`: "ov-m4-e2e-status.json" and
// "ov-m4-e2e-host-status.json".
ChildArgs default_args(const std::filesystem::path& temp_folder);

// parse_flags() reads the arguments after the program name over `defaults`. Errors (the text that
// follows "drovik: "): "missing value for <flag>", "stream-secs: <reason>", "unknown flag <arg>",
// "required: --base-url --device-id --role", then "--base-url: <reason>" for a URL the signaling
// client cannot dial, "--role: ..." for a role other than host or controller, and "--quality: ..."
// for a preset other than auto, low, balanced or high (values compared exactly).
base::Result<ChildArgs> parse_flags(std::span<const std::string_view> args, ChildArgs defaults);

// The role script a run takes: "host" runs the host script, "controller" a controller script, the
// connect-failure one with --expect-connect-failure.
enum class Script { Host, Controller, ConnectFailure };
Script script_for(const ChildArgs& args);

}  // namespace drovik
