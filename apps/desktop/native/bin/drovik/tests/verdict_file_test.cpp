// The verdict file: the engine's last snapshot plus identity and verdict, sorted at every level and
// written pretty; what happens to files that hold no snapshot; and the replacement never writing
// through a predictable name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine_handle/engine_status.hpp"
#include "host_file.hpp"
#include "temp_dir.hpp"
#include "verdict_file.hpp"

namespace drovik {
namespace {

// Compares the text that verdict_document builds byte for byte with literal goldens, first in
// memory, then through write_verdict on real files in a temporary folder. args_for supplies the
// identity and passed_host the verdict, while kPassedHostVerdict is the text that this verdict
// must turn into, so the last two have to change together. That one literal is spliced into the
// middle of a full snapshot, or placed straight after the two identity members where there is no
// snapshot. A member added to the verdict breaks these comparisons until the literal has it at its
// sorted place.
ChildArgs args_for(const std::filesystem::path& status_file) {
  ChildArgs args;
  args.base_url = "http://127.0.0.1:8787";
  args.device_id = "host-7";
  args.role = "host";
  args.status_file = status_file;
  return args;
}

// The verdict member of a host run that passed, its members in sorted order (no comma or line end after it).
const char* const kPassedHostVerdict = R"(  "verdict": {
    "agent_input_sent": false,
    "agent_shot2_ms": 0,
    "agent_shot_bytes": 0,
    "agent_shot_dims": "",
    "agent_shot_ms": 0,
    "agent_shot_ok": false,
    "closed_viewer": false,
    "connect_fail_code": null,
    "connect_fail_hint_ok": false,
    "connect_fail_secs": null,
    "connected_reached": true,
    "consent_prompted": true,
    "diag_events": 0,
    "ended_causes": [
      "Peer"
    ],
    "established": 1,
    "final_note": "host: online->session->online",
    "no_session_bailed": false,
    "online_reached": true,
    "picture_age_max_ms": null,
    "picture_stalled_max_ms": null,
    "resize_ok": false,
    "stale_picture_secs": null,
    "state_log": [
      "host->Online",
      "host->Connected",
      "host->Online"
    ]
  })";

// Sets just the fields that a passing host run fills. The rest keep the defaults of Verdict, so
// the golden text pins those too, as false, 0, an empty string or null.
Verdict passed_host() {
  Verdict v;
  v.online_reached = v.consent_prompted = v.connected_reached = true;
  v.established = 1;
  v.ended_causes = {"Peer"};
  v.state_log = {"host->Online", "host->Connected", "host->Online"};
  v.final_note = "host: online->session->online";
  return v;
}

// The verdict lands between session_id and the viewer_ members because the order is by name across
// both sources: "verdict" sorts before "viewer_client_h".
TEST(VerdictFile, TheEngineSnapshotIsKeptSortedWithIdentityAndVerdict) {
  engine::EngineStatus s;
  s.device_id = "engine-name";  // replaced by the flag's
  s.host_state = "Online";
  s.session_id = "s-1";
  engine::MonitorEntry m;
  m.monitor_id = "screen";
  m.label = "screen (1920x1080 @0,0)";
  m.width_px = 1920;
  m.height_px = 1080;
  m.is_primary = true;
  s.host_monitors = {m};
  s.quality = "high";
  s.encoder = "software openh264 1920x1080";
  s.counters.frames_captured = 500;
  s.counters.keyframes = 3;
  s.input.applied = 4;
  // The J delimiter is needed: the monitor label ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  const std::string golden = std::string(R"J({
  "active_monitor": null,
  "controller_state": "Idle",
  "counters": {
    "encoder_rebuilds": 0,
    "frames_captured": 500,
    "frames_encoded": 0,
    "frames_presented": 0,
    "input_all_keys_up_sent": 0,
    "input_sent_fast": 0,
    "input_sent_reliable": 0,
    "keyframes": 3,
    "monitor_switches": 0
  },
  "device_id": "host-7",
  "encoder": "software openh264 1920x1080",
  "host_monitors": [
    {
      "desktop_left": 0,
      "desktop_top": 0,
      "height_px": 1080,
      "is_primary": true,
      "label": "screen (1920x1080 @0,0)",
      "monitor_id": "screen",
      "width_px": 1920
    }
  ],
  "host_state": "Online",
  "input": {
    "all_keys_up": 0,
    "applied": 4,
    "gaps": 0,
    "held": 0,
    "inject_errors": 0,
    "suppressed": 0
  },
  "link_interrupted": false,
  "peer_monitors": [],
  "quality": "high",
  "role": "host",
  "session_id": "s-1",
)J") + kPassedHostVerdict + R"J(,
  "viewer_client_h": 0,
  "viewer_client_w": 0,
  "viewer_created": false,
  "viewer_focused": false,
  "viewer_fullscreen": false,
  "viewer_hwnd": 0,
  "viewer_picture_age_ms": null,
  "viewer_picture_stalled_ms": null,
  "viewer_scale": "fit",
  "viewer_swapchain_h": 0,
  "viewer_swapchain_w": 0
})J";
  const auto args = args_for("status.json");
  EXPECT_EQ(verdict_document(engine::status_json(s), args, passed_host()), golden);
}

TEST(VerdictFile, AnythingButAnObjectStartsAfresh) {
  // Without a usable snapshot only identity and verdict are written; no engine members are filled
  // in with defaults.
  const std::string fresh =
      std::string("{\n  \"device_id\": \"host-7\",\n  \"role\": \"host\",\n") + kPassedHostVerdict + "\n}";
  // The inputs cover empty and truncated text, valid JSON that is no object, an object whose
  // string is not valid UTF-8, and an object followed by further content.
  const char* const cases[] = {"null", "", "{\"host_state\":", "[1,2]", "\"text\"", "7", "true",
                               "{\"a\":\"\xff\"}", "{} {}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(verdict_document(text, args_for("s.json"), passed_host()), fresh);
  }
}

// Numbers keep their value and not their spelling: 1.50 comes out as 1.5 and 1e2 as 100.0, while
// the integer -3 stays without a fraction. Sorting is by byte, so "A" precedes the lower-case
// names, and it reaches objects inside arrays.
TEST(VerdictFile, EarlierIdentityAndVerdictAreReplacedAndNumbersKeepTheirValues) {
  const std::string before =
      R"({"verdict":{"old":true},"role":"controller","device_id":"x","z":[1.50,-3,1e2,{"b":{},"a":[]}],"A":0.1})";
  Verdict v;
  v.connect_fail_code = "timeout";
  v.connect_fail_secs = 10.5;
  v.final_note = "quote \" and \\ and \n";
  ChildArgs args = args_for("s.json");
  // The capital letter shows that the role is copied as given, without normalising its case.
  args.role = "Host";
  const std::string doc = verdict_document(before, args, v);
  const std::string head =
      "{\n  \"A\": 0.1,\n  \"device_id\": \"host-7\",\n  \"role\": \"Host\",\n  \"verdict\": {\n    \"agent_input_sent\": false,\n";
  EXPECT_EQ(doc.substr(0, head.size()), head);
  // The earlier verdict is replaced whole; merging the two would have kept its "old" member.
  EXPECT_EQ(doc.find("\"old\""), std::string::npos);
  // The comma and line end in these search strings pin where each value stops, so 10.5 written
  // with more digits would not match.
  EXPECT_NE(doc.find("\"connect_fail_code\": \"timeout\",\n"), std::string::npos);
  EXPECT_NE(doc.find("\"connect_fail_secs\": 10.5,\n"), std::string::npos);
  EXPECT_NE(doc.find("\"final_note\": \"quote \\\" and \\\\ and \\n\",\n"), std::string::npos);
  const std::string tail = "  \"z\": [\n    1.5,\n    -3,\n    100.0,\n    {\n      \"a\": [],\n      \"b\": {}\n    }\n  ]\n}";
  ASSERT_GE(doc.size(), tail.size());
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
}

TEST(VerdictFile, WriteReplacesTheFileWithoutFollowingAPlantedLink) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    const char* file;
    const char* planted;  // the predictable temporary name, made a link to a victim file
  };
  // Replacing the extension of either name by .tmp gives status.tmp, so the same link is planted
  // in both cases.
  const Case cases[] = {{"with extension", "status.json", "status.tmp"}, {"without extension", "status", "status.tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = dir / c.file;
    const auto victim = dir / "victim";
    // Each temporary stream closes at the end of its statement, so the content is on disk before
    // write_verdict runs.
    std::ofstream(status) << R"({"host_state":"Online"})";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, dir / c.planted);
    write_verdict(args_for(status), passed_host());
    const auto written = read_whole_file(status);
    ASSERT_TRUE(written);
    // host_state can only come from the file written above, so its presence shows that the old
    // content was read before it was replaced.
    const std::string head = "{\n  \"device_id\": \"host-7\",\n  \"host_state\": \"Online\",\n  \"role\": \"host\",\n";
    EXPECT_EQ(written->substr(0, head.size()), head);
    EXPECT_EQ(written->back(), '}');  // no line end after the last brace
    EXPECT_EQ(read_whole_file(victim), "keep me");
    // Nothing else is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The three are the status file, the victim and the planted link; a temporary file left behind
    // would make four.
    EXPECT_EQ(entries, 3u);
    // Both cases share the folder, and create_symlink throws if the name is still taken. Removing
    // the link leaves its target alone.
    std::filesystem::remove(dir / c.planted);
    std::filesystem::remove(victim);
    std::filesystem::remove(status);
  }
}

TEST(VerdictFile, AMissingFileIsWrittenAfreshAndAnUnwritableFolderIsSilent) {
  testsupport::TempDir dir;
  const auto status = dir / "never-written.json";
  write_verdict(args_for(status), passed_host());
  EXPECT_EQ(read_whole_file(status), std::string("{\n  \"device_id\": \"host-7\",\n  \"role\": \"host\",\n") +
                                         kPassedHostVerdict + "\n}");
  write_verdict(args_for(dir / "no" / "such" / "folder.json"), passed_host());  // no throw, nothing written
  // Looking for the topmost missing folder shows that no parent directories were created on the
  // way.
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

}  // namespace
}  // namespace drovik
