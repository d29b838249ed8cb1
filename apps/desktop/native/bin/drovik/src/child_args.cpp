/*
 * Turns the command line into ChildArgs and picks the script to run. base::read_flags() matches
 * the arguments against the kFlags table, and each match goes through flag_of() to apply_value(),
 * which writes it over the defaults. Required values, URL, role and quality are checked only after
 * all flags are read, so it is the last occurrence of a flag that is judged.
 */
#include "child_args.hpp"

#include <algorithm>
#include <array>

#include "base/command_line.hpp"
#include "base/debug_text.hpp"
#include "signaling_client/signaling_url.hpp"

namespace drovik {

ChildArgs default_args(const std::filesystem::path& temp_folder) {
  ChildArgs args;
  args.status_file = temp_folder / "ov-m4-e2e-status.json";
  args.host_status_file = temp_folder / "ov-m4-e2e-host-status.json";
  return args;
}

// Any role but "host" counts as controller here, so this relies on parse_flags() having refused
// other roles. A host run ignores expect_connect_failure.
Script script_for(const ChildArgs& args) {
  if (args.role == "host") return Script::Host;
  return args.expect_connect_failure ? Script::ConnectFailure : Script::Controller;
}

namespace {

// An enumerator's position is its index in kFlags, so a new flag must go in at the same place in
// both, and the array size must grow with it.
enum class Flag {
  BaseUrl, DeviceId, Role, StatusFile, HostStatusFile, MetricsDir, Quality, StreamSecs,
  AgentProbe, ExpectNoSession, BlackholeCandidates, ExpectConnectFailure,
};

// In the order of Flag.
constexpr std::array<base::FlagSpec, 12> kFlags{{
    {"--base-url", true},
    {"--device-id", true},
    {"--role", true},
    {"--status-file", true},
    {"--host-status-file", true},
    {"--metrics-dir", true},
    {"--quality", true},
    {"--stream-secs", true},
    {"--agent-probe", false},
    {"--expect-no-session", false},
    {"--blackhole-candidates", false},
    {"--expect-connect-failure", false},
}};

// The table index becomes the enumerator: "--role" is found at index 2, which is Flag::Role.
Flag flag_of(std::string_view name) {
  for (std::size_t i = 0; i < kFlags.size(); ++i) {
    if (kFlags[i].name == name) return static_cast<Flag>(i);
  }
  return Flag::BaseUrl;  // unreachable: read_flags() gives only names of the table
}

// quality_preset_of() maps unknown text to High, so a misspelled preset has to be stopped against
// this list.
constexpr std::array<std::string_view, 4> kQualities{"auto", "low", "balanced", "high"};

// Only StreamSecs can fail here. Values are copied into the fields, so args does not depend on the
// argument text afterwards.
base::Status apply_value(ChildArgs& args, Flag flag, std::string_view value) {
  switch (flag) {
    case Flag::BaseUrl: args.base_url = value; break;
    case Flag::DeviceId: args.device_id = value; break;
    case Flag::Role: args.role = value; break;
    case Flag::StatusFile: args.status_file = std::filesystem::path(std::string(value)); break;
    case Flag::HostStatusFile: args.host_status_file = std::filesystem::path(std::string(value)); break;
    case Flag::MetricsDir: args.metrics_dir = std::filesystem::path(std::string(value)); break;
    case Flag::Quality: args.quality = value; break;
    case Flag::StreamSecs: {
      auto secs = base::parse_u64(value);
      // Fails at once, so a later valid --stream-secs does not rescue a bad earlier one.
      if (!secs.ok()) return base::invalid_input("stream-secs: " + secs.error().message);
      args.stream_secs = *secs;
      break;
    }
    case Flag::AgentProbe: args.agent_probe = true; break;
    case Flag::ExpectNoSession: args.expect_no_session = true; break;
    case Flag::BlackholeCandidates: args.blackhole_candidates = true; break;
    case Flag::ExpectConnectFailure: args.expect_connect_failure = true; break;
  }
  return {};
}

}  // namespace

base::Result<ChildArgs> parse_flags(std::span<const std::string_view> args, ChildArgs defaults) {
  ChildArgs out = std::move(defaults);
  ORV_TRY(base::read_flags(args, kFlags,
                           [&out](const base::FlagValue& flag) { return apply_value(out, flag_of(flag.name), flag.value); }));
  // An empty value counts as missing, so --role followed by an empty argument ends here, before
  // the URL and role checks could give a less helpful message.
  if (out.base_url.empty() || out.device_id.empty() || out.role.empty()) {
    return base::invalid_input("required: --base-url --device-id --role");
  }
  // The bearer token goes to this URL: no scheme is guessed for it, and it must be one the client can dial.
  if (auto url = node::check_signaling_base_url(out.base_url); !url.ok()) {
    return base::invalid_input("--base-url: " + url.error().message);
  }
  // A role or preset the scripts do not know would run another one without a word.
  if (out.role != "host" && out.role != "controller") {
    return base::invalid_input("--role: " + base::debug_quoted(out.role) + " is neither host nor controller");
  }
  if (std::find(kQualities.begin(), kQualities.end(), out.quality) == kQualities.end()) {
    return base::invalid_input("--quality: " + base::debug_quoted(out.quality) + " is none of auto, low, balanced, high");
  }
  return out;
}

}  // namespace drovik
