// parse_flags(): what each accepted command line yields, and the first fault that stops one.
#include <gtest/gtest.h>

#include <vector>

#include "child_args.hpp"

namespace drovik {
namespace {

// Runs every case with the same default directory, so the expected status paths can be written out
// in full as /tmp/t/... in the defaults test.
base::Result<ChildArgs> parse(std::vector<std::string_view> words) {
  return parse_flags(words, default_args("/tmp/t"));
}

// Three flag and value pairs that parse without a fault by themselves. Tests add words after them,
// so the role "host" given here holds only until a later --role replaces it.
const std::vector<std::string_view> kRequired = {"--base-url", "http://h:1", "--device-id", "d", "--role", "host"};

// Appends to a copy, so the shared list stays as it is for the next case. Because the extra words
// come last, they can override a required flag, and a fault among them is the first one the parser
// meets.
std::vector<std::string_view> with(std::vector<std::string_view> extra) {
  auto words = kRequired;
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

TEST(Flags, DefaultsAndTheRequiredThree) {
  const auto a = parse(kRequired);
  // Ends the test when parsing failed, since the checks below read the parsed value through the
  // result.
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->base_url, "http://h:1");
  EXPECT_EQ(a->device_id, "d");
  EXPECT_EQ(a->role, "host");
  EXPECT_EQ(a->status_file, "/tmp/t/ov-m4-e2e-status.json");
  EXPECT_EQ(a->host_status_file, "/tmp/t/ov-m4-e2e-host-status.json");
  EXPECT_FALSE(a->metrics_dir);
  EXPECT_EQ(a->quality, "high");
  EXPECT_EQ(a->stream_secs, 12u);
  EXPECT_FALSE(a->agent_probe || a->expect_no_session || a->blackhole_candidates || a->expect_connect_failure);
}

// When a flag is repeated, the last value wins: --stream-secs goes from "+5" to "007", which reads
// as decimal 7, and --metrics-dir from "m" to "m2". The first --agent-probe is taken as the value
// of --status-file, so only the later one turns the switch on.
TEST(Flags, ValuesSwitchesAndRepeats) {
  const auto a = parse(with({"--status-file", "--agent-probe", "--metrics-dir", "m", "--quality", "low",
                             "--stream-secs", "+5", "--role", "controller", "--host-status-file", "", "--agent-probe",
                             "--expect-no-session", "--blackhole-candidates", "--expect-connect-failure",
                             "--stream-secs", "007", "--metrics-dir", "m2"}));
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->status_file, "--agent-probe");  // a value may look like a flag
  EXPECT_EQ(a->metrics_dir, std::filesystem::path("m2"));
  EXPECT_EQ(a->quality, "low");
  EXPECT_EQ(a->role, "controller");
  // An empty value that was given explicitly is kept and does not fall back to the default path.
  EXPECT_EQ(a->host_status_file, "");
  EXPECT_EQ(a->stream_secs, 7u);
  EXPECT_TRUE(a->agent_probe && a->expect_no_session && a->blackhole_candidates && a->expect_connect_failure);
}

// Words are read from left to right and the first fault is the one reported: "--verbose --role"
// names the unknown flag, not the missing value after it.
TEST(Flags, TheFirstFaultStopsParsing) {
  struct Case {
    std::vector<std::string_view> words;
    const char* error;
  };
  // In the row that yields "unknown flag x", --base-url has taken "--device-id" as its value,
  // which leaves x standing where a flag is expected. An empty --base-url counts as not given.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
  const Case cases[] = {
      {{}, "required: --base-url --device-id --role"},
      {{"--base-url", "u", "--device-id", "d"}, "required: --base-url --device-id --role"},
      {{"--base-url", "", "--device-id", "d", "--role", "host"}, "required: --base-url --device-id --role"},
      {{"--base-url", "10.9.9.9:8787", "--device-id", "d", "--role", "host"},
       "--base-url: signaling base URL must begin with https:// or http:// (no scheme is assumed): 10.9.9.9:8787"},
      {{"--base-url", "ws://h:1", "--device-id", "d", "--role", "host"},
       "--base-url: signaling base URL must begin with https:// or http:// (no scheme is assumed): ws://h:1"},
      {{"--role"}, "missing value for --role"},
      {with({"--stream-secs"}), "missing value for --stream-secs"},
      {{"--verbose", "--role"}, "unknown flag --verbose"},
      {{"--base-url", "--device-id", "x", "--role", "host"}, "unknown flag x"},
      {with({"--role=host"}), "unknown flag --role=host"},
      {with({"-r"}), "unknown flag -r"},
      {with({"--Role", "host"}), "unknown flag --Role"},
      {with({"--stream-secs", "abc", "--bogus"}), "stream-secs: invalid digit found in string"},
      {with({"--stream-secs", ""}), "stream-secs: cannot parse integer from empty string"},
      {with({"--stream-secs", "+"}), "stream-secs: invalid digit found in string"},
      {with({"--stream-secs", "-1"}), "stream-secs: invalid digit found in string"},
      {with({"--stream-secs", "++1"}), "stream-secs: invalid digit found in string"},
      {with({"--stream-secs", " 1"}), "stream-secs: invalid digit found in string"},
      {with({"--stream-secs", "18446744073709551616"}), "stream-secs: number too large to fit in target type"},
      // Values the run could not use are refused with the flags, before anything starts.
      {{"--base-url", "http://h:65536", "--device-id", "d", "--role", "host"},
       "--base-url: signaling base URL http://h:65536 is not usable: port above 65535: 65536"},
      {{"--base-url", "http://h:1\r\nX: y", "--device-id", "d", "--role", "host"},
       "--base-url: signaling base URL holds a blank or a control character: \"http://h:1\\r\\nX: y\""},
      {with({"--role", "both"}), "--role: \"both\" is neither host nor controller"},
      {with({"--role", "Host"}), "--role: \"Host\" is neither host nor controller"},
      {with({"--role", "host "}), "--role: \"host \" is neither host nor controller"},
      {with({"--quality", "ultra"}), "--quality: \"ultra\" is none of auto, low, balanced, high"},
      {with({"--quality", "Low"}), "--quality: \"Low\" is none of auto, low, balanced, high"},
      {with({"--quality", ""}), "--quality: \"\" is none of auto, low, balanced, high"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the command line itself identifies the failing one.
    std::string joined;
    for (auto w : c.words) joined += std::string(w) + " ";
    SCOPED_TRACE(joined);
    const auto a = parse(c.words);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message, c.error);
  }
}

// --expect-connect-failure changes the script only for the controller; a host runs the same script
// with or without it.
TEST(Flags, EachRoleRunsItsScript) {
  struct Case {
    const char* role;
    bool expect_connect_failure;
    Script script;
  };
  const Case cases[] = {
      {"host", false, Script::Host},
      {"host", true, Script::Host},
      {"controller", false, Script::Controller},
      {"controller", true, Script::ConnectFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + (c.expect_connect_failure ? " --expect-connect-failure" : ""));
    // The role is given twice here, first as "host" from the required flags and then from the row,
    // so the controller rows depend on the last value winning.
    auto words = with({"--role", c.role});
    if (c.expect_connect_failure) words.push_back("--expect-connect-failure");
    const auto a = parse(words);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(script_for(*a), c.script);
  }
}

}  // namespace
}  // namespace drovik
