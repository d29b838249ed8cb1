// drovik-run-summary: a few readable lines about a trial run of two console peers: each side's
// outcome, the frames captured, encoded and presented, the capture-to-present latency, and where the
// verdict, metrics and log files are.
//
//   drovik-run-summary --host-status F --host-exit N --controller-status F --controller-exit N
//                      --metrics DIR --host-id ID --controller-id ID
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <string>

#include <nlohmann/json.hpp>

#include "frame_latency.hpp"
#include "jsonio/value.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// null when the text is not JSON.
json parsed_or_null(std::string_view text) {
  // The result is moved out rather than copied. Null is what the callers' is_object() tests turn
  // away, so bad text needs no separate error path.
  auto parsed = jsonio::parse_value(text);
  return parsed.ok() ? std::move(parsed).value() : json();
}

// A file that cannot be opened gives the same null as one that is not JSON, so the summary is
// still printed when a peer left no status file.
json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json();
  std::ostringstream text;
  text << in.rdbuf();
  return parsed_or_null(text.str());
}

// Anything but an unsigned number under "counters" reads as 0: a missing name, a negative or a
// fractional value. The contains() test must come first, because operator[] on a const object
// requires the key to exist.
std::uint64_t counter(const json& status, const char* name) {
  if (!status.is_object() || !status.contains("counters")) return 0;
  const auto& c = status["counters"];
  return c.contains(name) && c[name].is_number_unsigned() ? c[name].get<std::uint64_t>() : 0;
}

std::string outcome(int exit_status) {
  switch (exit_status) {
    case 0: return "pass";
    case 1: return "FAIL";
    case 2: return "FAIL (wrong flags)";
    case 3: return "FAIL (a command was refused)";
    default: return "FAIL (exit " + std::to_string(exit_status) + ")";
  }
}

// "(no verdict)" means the status holds no verdict object; a verdict without a text final_note
// gives an empty string instead.
std::string note(const json& status) {
  if (!status.is_object() || !status.contains("verdict") || !status["verdict"].is_object()) return "(no verdict)";
  const auto& v = status["verdict"];
  return v.contains("final_note") && v["final_note"].is_string() ? v["final_note"].get<std::string>() : "";
}

// The frame_timing records of one metrics report, by origin.
void read_frames(const fs::path& path, std::vector<drovik::summary::HostFrame>& host,
                 std::vector<drovik::summary::ControllerFrame>& controller) {
  std::ifstream in(path);
  // Returns nothing rather than 0 for an absent stamp, since 0 is a valid one.
  auto u64 = [](const json& o, const char* key) -> std::optional<std::uint64_t> {
    if (!o.contains(key) || !o[key].is_number_unsigned()) return std::nullopt;
    return o[key].get<std::uint64_t>();
  };
  // Each line is parsed by itself, so a damaged line costs only its own record. The is_object()
  // test guards value(), which throws on other kinds of JSON.
  for (std::string line; std::getline(in, line);) {
    const json r = parsed_or_null(line);
    if (!r.is_object() || r.value("kind", "") != "frame_timing") continue;
    const auto id = u64(r, "frame_id");
    if (!id) continue;
    if (r.value("origin", "") == "host") {
      // Both stamps are required, as the latency calculation uses both; a record with only one is
      // dropped.
      const auto capture = u64(r, "capture_ns"), send = u64(r, "send_ns");
      if (capture && send) host.push_back({*id, *capture, *send});
    } else {
      // Every origin other than "host", a missing one included, is taken as the controller's.
      const auto recv = u64(r, "recv_ns"), present = u64(r, "present_ns");
      if (recv && present) controller.push_back({*id, *recv, *present});
    }
  }
}

// Rounds to one decimal, so 21.46 becomes "21.5 ms".
std::string ms(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", value);
  return buf;
}

}  // namespace

// Returns 2 when a flag is missing and 0 once the summary is printed, even if that says FAIL: the
// trial's result is in the text, not in this exit status.
int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  // Arguments are taken two at a time. A last word without a partner is ignored, and a repeated
  // flag keeps its later value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) == 0) a[argv[i] + 2] = argv[i + 1];
  }
  for (const char* key : {"host-status", "host-exit", "controller-status", "controller-exit", "metrics", "host-id",
                          "controller-id"}) {
    if (!a.count(key)) {
      std::cerr << "drovik-run-summary: missing --" << key << "\n";
      return 2;
    }
  }
  const json host = read_json(a["host-status"]);
  const json ctl = read_json(a["controller-status"]);
  const int host_exit = std::atoi(a["host-exit"].c_str());
  const int ctl_exit = std::atoi(a["controller-exit"].c_str());

  std::vector<drovik::summary::HostFrame> sent;
  std::vector<drovik::summary::ControllerFrame> shown;
  const fs::path metrics = a["metrics"];
  // Both reports go into the same two lists, because a record's origin, not its file, decides its
  // side. Both must be read before the frames can be matched.
  read_frames(metrics / ("m4-app-" + a["host-id"] + ".jsonl"), sent, shown);
  read_frames(metrics / ("m4-app-" + a["controller-id"] + ".jsonl"), sent, shown);
  const auto latency = drovik::summary::capture_to_present(sent, shown);

  std::ostringstream out;
  // Only the two exit statuses decide this: host 0 with controller 1 is a FAIL, whatever the
  // verdict notes say.
  out << "\nTrial run: " << (host_exit == 0 && ctl_exit == 0 ? "PASS" : "FAIL") << "\n";
  out << "  host        " << outcome(host_exit) << " - " << note(host) << "\n";
  out << "  controller  " << outcome(ctl_exit) << " - " << note(ctl) << "\n";
  out << "  frames      captured " << counter(host, "frames_captured") << ", encoded " << counter(host, "frames_encoded")
      << ", presented " << counter(ctl, "frames_presented") << "\n";
  if (latency) {
    out << "  latency     capture to present: median " << ms(latency->median_ms) << ", p95 " << ms(latency->p95_ms)
        << " (" << latency->frames << " frames)\n";
  } else {
    out << "  latency     no presented frame to measure\n";
  }
  out << "  verdicts    " << a["host-status"] << "\n"
      << "              " << a["controller-status"] << "\n";
  out << "  metrics     " << metrics.string() << "/\n";
  std::cout << out.str() << std::flush;
  return 0;
}
