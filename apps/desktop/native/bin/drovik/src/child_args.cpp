#include "child_args.hpp"

#include <array>
#include <limits>

#include "signaling_client/signaling_url.hpp"

namespace drovik {

ChildArgs default_args(const std::filesystem::path& temp_folder) {
  ChildArgs args;
  args.status_file = temp_folder / "ov-m4-e2e-status.json";
  args.host_status_file = temp_folder / "ov-m4-e2e-host-status.json";
  return args;
}

Script script_for(const ChildArgs& args) {
  if (args.role == "host") return Script::Host;
  return args.expect_connect_failure ? Script::ConnectFailure : Script::Controller;
}

base::Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return base::invalid_input("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" has no digits: the same answer as any other bad character.
  if (text.empty()) return base::invalid_input("invalid digit found in string");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return base::invalid_input("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keep checking the remaining characters: a bad digit after an overflow is still a bad digit.
    if (!too_large && value > (kMax - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return base::invalid_input("number too large to fit in target type");
  return value;
}

namespace {

enum class Flag {
  BaseUrl, DeviceId, Role, StatusFile, HostStatusFile, MetricsDir, Quality, StreamSecs,
  AgentProbe, ExpectNoSession, BlackholeCandidates, ExpectConnectFailure,
};

struct FlagName {
  std::string_view name;
  Flag flag;
  bool takes_value;
};

constexpr std::array<FlagName, 12> kFlags{{
    {"--base-url", Flag::BaseUrl, true},
    {"--device-id", Flag::DeviceId, true},
    {"--role", Flag::Role, true},
    {"--status-file", Flag::StatusFile, true},
    {"--host-status-file", Flag::HostStatusFile, true},
    {"--metrics-dir", Flag::MetricsDir, true},
    {"--quality", Flag::Quality, true},
    {"--stream-secs", Flag::StreamSecs, true},
    {"--agent-probe", Flag::AgentProbe, false},
    {"--expect-no-session", Flag::ExpectNoSession, false},
    {"--blackhole-candidates", Flag::BlackholeCandidates, false},
    {"--expect-connect-failure", Flag::ExpectConnectFailure, false},
}};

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
      auto secs = parse_u64(value);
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const FlagName* known = nullptr;
    for (const auto& f : kFlags) {
      if (f.name == arg) known = &f;
    }
    if (known == nullptr) return base::invalid_input("unknown flag " + std::string(arg));
    std::string_view value;
    if (known->takes_value) {
      if (i + 1 >= args.size()) return base::invalid_input("missing value for " + std::string(arg));
      value = args[++i];
    }
    ORV_TRY(apply_value(out, known->flag, value));
  }
  if (out.base_url.empty() || out.device_id.empty() || out.role.empty()) {
    return base::invalid_input("required: --base-url --device-id --role");
  }
  // The bearer token goes to this URL: no scheme is guessed for it.
  if (auto url = node::check_signaling_base_url(out.base_url); !url.ok()) {
    return base::invalid_input("--base-url: " + url.error().message);
  }
  return out;
}

}  // namespace drovik
