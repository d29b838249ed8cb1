// The controller scripts against a scripted engine and viewer window on a virtual clock: the stream
// window's probes and their times, the resize check, monitor and quality choices, the agent probe,
// the connect-failure evaluation, the host-file readers, deadline notes and refused commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <utility>

#include "host_file.hpp"
#include "script_world.hpp"
#include "scripts.hpp"
#include "temp_dir.hpp"

namespace drovik {
namespace {

using engine::EngineCommand;
using K = engine::EngineCommandKind;
using testing::ScriptWorld;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

engine::MonitorEntry monitor(std::string id, bool primary) {
  engine::MonitorEntry m;
  m.monitor_id = std::move(id);
  m.is_primary = primary;
  return m;
}

struct ControllerRig {
  testsupport::TempDir dir;
  ScriptWorld w;
  ChildArgs args;
  Verdict v;

  // The host's file names host-1 Online. The controller is Online 50 ms after ControllerStart and
  // Connected 200 ms after Connect, with a 1280x720 viewer; a resize is followed 100 ms later, and a
  // close ends the session 300 ms later.
  ControllerRig() {
    args.base_url = "http://127.0.0.1:1";
    args.device_id = "ctl-1";
    args.role = "controller";
    args.host_status_file = dir / "host.json";
    write_file(args.host_status_file, R"({"device_id":"host-1","host_state":"Online","x":1})");
    w.on_command[K::ControllerStart] = [this](const EngineCommand&) {
      w.after(50ms, [this] { w.state("controller", "Online"); });
    };
    w.on_command[K::Connect] = [this](const EngineCommand&) {
      w.after(200ms, [this] {
        w.state("controller", "Connected");
        w.emit(engine::EngineEvent::SessionEstablished{"s-1", "host-1"});
        auto& s = w.engine_status;
        s.viewer_hwnd = 0xabc;
        s.viewer_client_w = s.viewer_swapchain_w = 1280;
        s.viewer_client_h = s.viewer_swapchain_h = 720;
        s.peer_monitors = {monitor("m1", false), monitor("m2", true)};
        for (int i = 1; i <= 3; ++i) {
          w.after(std::chrono::seconds(i), [this] { w.emit(engine::EngineEvent::Diagnostics{}); });
        }
      });
    };
    w.on_move = [this](std::int32_t cw, std::int32_t ch) {
      w.engine_status.viewer_client_w = static_cast<std::uint32_t>(cw);
      w.engine_status.viewer_client_h = static_cast<std::uint32_t>(ch);
      w.after(100ms, [this, cw, ch] {
        w.engine_status.viewer_swapchain_w = static_cast<std::uint32_t>(cw);
        w.engine_status.viewer_swapchain_h = static_cast<std::uint32_t>(ch);
      });
    };
    w.on_close = [this] { w.after(300ms, [this] { end_session(); }); };
    w.on_command[K::Disconnect] = [this](const EngineCommand&) { w.after(300ms, [this] { end_session(); }); };
  }
  void end_session() {
    w.engine_status.counters.frames_presented = 321;
    w.engine_status.counters.input_all_keys_up_sent = 2;
    w.engine_status.viewer_hwnd = 0;
    w.state("controller", "Disconnected");
    w.session_ended("User", "user_disconnect");
    w.after(1s, [this] { w.state("controller", "Online"); });
  }
  ScriptResult run() {
    auto frame = w.frame(v);
    return run_controller(frame, args, w);
  }
  base::Instant probe_at(const std::string& prefix) {
    for (const auto& [at, what] : w.probes) {
      if (what.rfind(prefix, 0) == 0) return at;
    }
    ADD_FAILURE() << "no probe " << prefix;
    return {};
  }
};

TEST(ControllerScript, TheStreamWindowRunsEachProbeOnceAtItsSecond) {
  ControllerRig rig;
  rig.args.stream_secs = 12;
  const auto result = rig.run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Outcome::Pass);
  auto& w = rig.w;
  EXPECT_EQ(w.kinds(), (std::vector<K>{K::ControllerStart, K::Connect, K::SetQuality, K::SelectMonitor}));
  EXPECT_EQ(w.first(K::Connect)->command.get_if<EngineCommand::Connect>()->code, "host-1");
  EXPECT_EQ(w.first(K::SetQuality)->command.get_if<EngineCommand::SetQuality>()->preset, protocol::QualityPreset::High);
  // The primary monitor, although it is not the first.
  EXPECT_EQ(w.first(K::SelectMonitor)->command.get_if<EngineCommand::SelectMonitor>()->monitor_id, "m2");

  // Focus loss at 1 s, resize at 3 s (then 1.5 s of waiting and the round's pause), quality in the
  // round after, monitor at 8 s, close at 12 s.
  const auto focus = rig.probe_at("focus");
  EXPECT_EQ(rig.probe_at("move") - focus, 2s);
  EXPECT_EQ(w.first(K::SetQuality)->at - focus, 3520ms);
  EXPECT_EQ(w.first(K::SelectMonitor)->at - focus, 7s);
  EXPECT_EQ(rig.probe_at("close") - focus, 11s);
  ASSERT_EQ(w.probes.size(), 3u);
  EXPECT_EQ(w.probes[0].second, "focus 2748");
  EXPECT_EQ(w.probes[1].second, "move 2748 40,30 1600x1000");  // keeps its place

  EXPECT_EQ(w.lines(), (std::vector<std::string>{
                           "[e2e-ctrl] connecting to host-1",
                           "[e2e-ctrl] Connected; streaming",
                           "[e2e-ctrl] focus-loss probe posted to viewer 0xabc",
                           "[e2e-ctrl] resize probe: client 1600x1000 swapchain 1600x1000 -> followed=true",
                           "[e2e-ctrl] quality preset changed to high",
                           "[e2e-ctrl] monitor picked",
                           "[e2e-ctrl] viewer window closed by script (F50 path)",
                           "[e2e-ctrl] Disconnected; presented=321 all_keys_up_sent=2",
                       }));
  const Verdict& v = rig.v;
  EXPECT_TRUE(v.resize_ok);
  EXPECT_TRUE(v.closed_viewer);
  EXPECT_EQ(v.established, 1u);
  EXPECT_EQ(v.ended_causes, (std::vector<std::string>{"User"}));
  EXPECT_EQ(v.diag_events, 3u);
  EXPECT_EQ(v.final_note, "controller: connected->streamed->disconnected (presented=321, diag_events=3)");
  EXPECT_EQ(v.state_log, (std::vector<std::string>{"controller->Online", "controller->Connected",
                                                   "controller->Disconnected"}));
  // Disconnected is seen within a round of the end; the script then pauses 400 ms.
  EXPECT_EQ(w.elapsed() - (rig.probe_at("close") - w.start()), 300ms + 400ms);
}

// A run's deadline covers the stream the flags ask for: 150 s at the least, and a longer stream's
// extra seconds on top. A five-minute stream runs to its close and passes on both sides (before, the
// deadline stayed at 150 s whatever the stream, and both verdicts said "timed out").
TEST(RunTimeLimit, CoversTheStreamTheFlagsAskFor) {
  const std::pair<std::uint64_t, base::Duration> rows[] = {
      {0, 150s}, {12, 150s}, {13, 151s}, {300, 438s}, {UINT64_MAX, std::chrono::seconds(100ll * 365 * 24 * 3600 + 138)}};
  for (const auto& [stream, limit] : rows) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(run_time_limit(stream), limit);
  }
  ControllerRig rig;
  rig.args.stream_secs = 300;
  auto frame = rig.w.frame(rig.v, run_time_limit(rig.args.stream_secs));
  const auto result = run_controller(frame, rig.args, rig.w);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Outcome::Pass) << rig.v.final_note;
  EXPECT_EQ(rig.probe_at("close") - rig.probe_at("focus"), 299s);
}

TEST(ControllerScript, TheResizeAsksForA1600By1000ClientAreaAndChecksTheBackBuffers) {
  struct Case {
    const char* name;
    std::int32_t border;          // the window manager's frame on each side
    std::uint32_t followed_width;  // what the back buffers reach; 0: they do not follow
    bool fail_rect;
    const char* move;
    const char* line;  // "" when the probe writes nothing
  };
  const Case cases[] = {
      {"no frame", 0, 1600, false, "move 2748 40,30 1600x1000",
       "[e2e-ctrl] resize probe: client 1600x1000 swapchain 1600x1000 -> followed=true"},
      {"framed", 8, 1600, false, "move 2748 40,30 1616x1016",
       "[e2e-ctrl] resize probe: client 1600x1000 swapchain 1600x1000 -> followed=true"},
      {"buffers stay behind", 0, 0, false, "move 2748 40,30 1600x1000",
       "[e2e-ctrl] resize probe: client 1600x1000 swapchain 1280x720 -> followed=false"},
      {"equal but narrow", 0, 1400, false, "move 2748 40,30 1600x1000",
       "[e2e-ctrl] resize probe: client 1400x1000 swapchain 1400x1000 -> followed=false"},
      {"rectangle unreadable", 0, 1600, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.args.stream_secs = 6;
    rig.w.frame_border = c.border;
    rig.w.fail_window_rect = c.fail_rect;
    if (c.border > 0) rig.w.window = WindowRect{40, 30, 40 + 1280 + 2 * c.border, 30 + 720 + 2 * c.border};
    rig.w.on_move = [&rig, &c](std::int32_t, std::int32_t ch) {
      auto& s = rig.w.engine_status;
      if (c.followed_width == 0) {
        s.viewer_client_w = 1600;
        s.viewer_client_h = 1000;
        return;
      }
      s.viewer_client_w = s.viewer_swapchain_w = c.followed_width;
      s.viewer_client_h = s.viewer_swapchain_h = static_cast<std::uint32_t>(ch);
    };
    EXPECT_EQ(*rig.run(), Outcome::Pass);
    std::vector<std::string> moves, resize_lines;
    for (const auto& [at, what] : rig.w.probes) {
      if (what.rfind("move", 0) == 0) moves.push_back(what);
    }
    for (const auto& l : rig.w.lines()) {
      if (l.find("resize probe") != std::string::npos) resize_lines.push_back(l);
    }
    EXPECT_EQ(moves, std::string(c.move).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.move});
    EXPECT_EQ(resize_lines, std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_EQ(rig.v.resize_ok, std::string(c.line).find("followed=true") != std::string::npos);
  }
}

TEST(ControllerScript, WithZeroStreamSecondsQualityMonitorAndCloseComeAtOnceInThatOrder) {
  ControllerRig rig;
  rig.args.stream_secs = 0;
  rig.args.quality = "Balanced";  // compared exactly: high
  EXPECT_EQ(*rig.run(), Outcome::Pass);
  auto& w = rig.w;
  EXPECT_EQ(w.kinds(), (std::vector<K>{K::ControllerStart, K::Connect, K::SetQuality, K::SelectMonitor}));
  EXPECT_EQ(w.first(K::SetQuality)->command.get_if<EngineCommand::SetQuality>()->preset, protocol::QualityPreset::High);
  ASSERT_EQ(w.probes.size(), 1u);  // Disconnected came before the focus-loss and resize seconds
  EXPECT_EQ(w.probes[0].second, "close 2748");
  EXPECT_EQ(w.probes[0].first, w.first(K::SetQuality)->at);
  const auto lines = w.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "[e2e-ctrl] quality preset changed to Balanced");
  EXPECT_EQ(lines[3], "[e2e-ctrl] monitor picked");
  EXPECT_EQ(lines[4], "[e2e-ctrl] viewer window closed by script (F50 path)");
}

TEST(ControllerScript, WithoutAViewerWindowTheScriptDisconnects) {
  ControllerRig rig;
  rig.args.stream_secs = 4;
  rig.w.on_command[K::Connect] = [&](const EngineCommand&) {
    rig.w.after(200ms, [&] { rig.w.state("controller", "Connected"); });
  };
  EXPECT_EQ(*rig.run(), Outcome::Pass);
  EXPECT_EQ(rig.w.kinds(), (std::vector<K>{K::ControllerStart, K::Connect, K::SetQuality, K::Disconnect}));
  EXPECT_TRUE(rig.w.probes.empty());
  EXPECT_FALSE(rig.v.closed_viewer);
  EXPECT_FALSE(rig.v.resize_ok);
  const auto lines = rig.w.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[e2e-ctrl] no peer monitors advertised; skipping pick"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[e2e-ctrl] disconnect sent (no viewer hwnd)"), lines.end());
}

// The verdict calls a session usable only when its picture kept up with the host's screen: a picture
// more than 2 s old, or stalled (behind the host's screen while frames it sent never came), for 5 s
// running fails the run, with the figures in the note, however cleanly the session ended; spells
// shorter than that (a pipeline that restarts, a brief outage) do not, nor does a still screen.
TEST(ControllerScript, APictureThatStaysSecondsOldOrStuckFailsTheRun) {
  struct Step {
    base::Duration at;  // since the run's start
    std::optional<std::uint64_t> age_ms;
    std::optional<std::uint64_t> stalled_ms = std::nullopt;
  };
  struct Case {
    const char* name;
    std::vector<Step> ages;
    Outcome outcome;
    std::optional<std::uint64_t> max_age_ms;
    double min_stale_secs, max_stale_secs;
    std::uint64_t max_stalled_ms = 0;
    const char* reason = "";   // how the failure's reason begins
    const char* figures = "";  // and what else it says
  };
  const Case cases[] = {
      {"fresh all along", {{1s, 80}, {10s, 120}}, Outcome::Pass, 120, 0.0, 0.0},
      // A still screen sends nothing: the last picture keeps its age, and nothing says it stalled.
      {"a still screen", {{1s, 80}, {29s, 80}}, Outcome::Pass, 80, 0.0, 0.0},
      // The run of the report: the picture fell behind and stayed there, up to 13.9 s old.
      {"seconds behind and staying there",
       {{1s, 90}, {5s, 2500}, {10s, 6000}, {15s, 9800}, {20s, 13900}, {25s, 13100}},
       Outcome::Fail, 13900, 25.0, 26.5, 0,  // from 5 s to the close at 30 s
       "the picture stayed more than 2000 ms old for 2", "(up to 13900 ms)"},
      {"a spell of 4 s", {{1s, 90}, {8s, 3000}, {12s, 150}}, Outcome::Pass, 3000, 3.9, 4.1},
      {"two spells of 4 s with a fresh picture between",
       {{1s, 90}, {6s, 4000}, {10s, 200}, {10500ms, 4000}, {14500ms, 100}}, Outcome::Pass, 4000, 3.9, 4.1},
      {"exactly at the bound is fresh", {{1s, 2000}}, Outcome::Pass, 2000, 0.0, 0.0},
      // A path that lost every frame for 15 s: the status said stalled from a second in, and the age
      // grew with it; stale from that second on, though the age was below the bound at first.
      {"stuck for 15 s",
       {{1s, 90}, {3s, 1100, 1010}, {5s, 3100, 3010}, {10s, 8100, 8010}, {18s, 16100, 16010}, {18500ms, 120}},
       Outcome::Fail, 16100, 15.4, 15.6, 16010, "the picture was stuck for 16.0 s (stale for 15.5 s, up to 16100 ms old)"},
      {"stuck for 4 s", {{1s, 90}, {3s, 1100, 1010}, {5s, 3100, 3010}, {7s, 90}}, Outcome::Pass, 3100, 3.9, 4.1, 3010},
      // A link silent for 6.5 s, told only 3 s in with the age the picture had by then: stale from
      // when that age passed 2 s, at 5.9 s, not from the first sample that said so.
      {"a silent link told 3 s in",
       {{1s, 90}, {7s, 3100, 3010}, {10500ms, 6600, 6510}, {11s, 100}}, Outcome::Fail, 6600, 5.0, 5.2, 6510,
       "the picture was stuck for 6.5 s (stale for 5.1 s, up to 6600 ms old)"},
      // Nothing was ever shown: the key frames asked for never came.
      {"stuck before the first picture",
       {{1s, std::nullopt, 1100}, {9s, std::nullopt, 9100}, {29s, std::nullopt, 29100}}, Outcome::Fail, std::nullopt,
       28.5, 30.6, 29100, "the picture was stuck for 29.1 s (stale for 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.args.stream_secs = 30;
    for (const Step& step : c.ages) {
      rig.w.at(step.at, [&rig, step] {
        rig.w.engine_status.viewer_picture_age_ms = step.age_ms;
        rig.w.engine_status.viewer_picture_stalled_ms = step.stalled_ms;
      });
    }
    EXPECT_EQ(*rig.run(), c.outcome);
    ASSERT_TRUE(rig.v.stale_picture_secs && rig.v.picture_stalled_max_ms);
    EXPECT_EQ(rig.v.picture_age_max_ms, c.max_age_ms);
    EXPECT_GE(*rig.v.stale_picture_secs, c.min_stale_secs);
    EXPECT_LE(*rig.v.stale_picture_secs, c.max_stale_secs);
    EXPECT_EQ(*rig.v.picture_stalled_max_ms, c.max_stalled_ms);
    const std::string& note = rig.v.final_note;
    if (c.outcome == Outcome::Fail) {
      EXPECT_EQ(note.rfind(std::string("controller: ") + c.reason, 0), 0u) << note;
      EXPECT_NE(note.find(c.figures), std::string::npos) << note;
      EXPECT_NE(note.find(" (presented=321, diag_events=3)"), std::string::npos) << note;
      const auto lines = rig.w.lines();
      EXPECT_EQ(lines.back().rfind(std::string("[e2e-ctrl] ") + c.reason, 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(note, "controller: connected->streamed->disconnected (presented=321, diag_events=3)");
    }
  }
  // Without a picture there is nothing to judge, and the verdict says so.
  ControllerRig rig;
  rig.args.stream_secs = 3;
  EXPECT_EQ(*rig.run(), Outcome::Pass);
  EXPECT_FALSE(rig.v.picture_age_max_ms);
  EXPECT_FALSE(rig.v.stale_picture_secs);
  EXPECT_FALSE(rig.v.picture_stalled_max_ms);
}

TEST(ControllerScript, MonitorChoice) {
  struct Case {
    const char* name;
    std::vector<engine::MonitorEntry> monitors;
    const char* picked;  // "" for none
    std::uint64_t stream_secs = 3;                    // the pick comes due at two thirds of it
    std::chrono::milliseconds advertised_at = 2s;  // until then, none once connected
  };
  const Case cases[] = {
      {"none primary: the first", {monitor("a", false), monitor("b", false)}, "a"},
      {"the first primary", {monitor("a", false), monitor("b", true), monitor("c", true)}, "b"},
      {"no monitors", {}, ""},
      // A busy host's list can come after the step came due (4 s), before the close (6 s).
      {"advertised after the pick came due", {monitor("a", false), monitor("b", true)}, "b", 6, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.args.stream_secs = c.stream_secs;
    rig.w.at(1s, [&] { rig.w.engine_status.peer_monitors.clear(); });
    rig.w.at(c.advertised_at, [&] { rig.w.engine_status.peer_monitors = c.monitors; });
    EXPECT_EQ(*rig.run(), Outcome::Pass);
    const auto* select = rig.w.first(K::SelectMonitor);
    if (std::string(c.picked).empty()) {
      EXPECT_EQ(select, nullptr);
    } else {
      ASSERT_NE(select, nullptr);
      EXPECT_EQ(select->command.get_if<EngineCommand::SelectMonitor>()->monitor_id, c.picked);
    }
  }
}

TEST(ControllerScript, QualityTextsMapExactly) {
  using Q = protocol::QualityPreset;
  const std::pair<const char*, Q> cases[] = {{"auto", Q::Auto}, {"low", Q::Low}, {"balanced", Q::Balanced},
                                             {"high", Q::High}, {"Balanced", Q::High}, {"LOW", Q::High},
                                             {"", Q::High},     {"auto ", Q::High}};
  for (const auto& [text, preset] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(quality_preset_of(text), preset);
  }
}

engine::Screenshot shot(std::uint32_t w, std::uint32_t h, std::uint32_t fw, std::uint32_t fh, std::size_t bytes,
                        std::uint8_t first = 0xFF, std::uint8_t second = 0xD8) {
  engine::Screenshot s;
  s.jpeg.assign(bytes, 0x11);
  if (bytes >= 2) {
    s.jpeg[0] = first;
    s.jpeg[1] = second;
  }
  s.width_px = w;
  s.height_px = h;
  s.frame_width_px = fw;
  s.frame_height_px = fh;
  return s;
}

TEST(ControllerScript, TheAgentProbeJudgesTheFirstScreenshotAndSendsItsInput) {
  struct Case {
    const char* name;
    std::vector<std::pair<base::Duration, engine::Screenshot>> shots;
    bool ok;
    std::uint64_t bytes;
    const char* dims;
    std::uint64_t ms, ms2;
  };
  const Case cases[] = {
      {"two shots", {{250ms, shot(1600, 900, 1920, 1080, 5000)}, {40ms, shot(1, 1, 1, 1, 200)}}, true, 5000,
       "1600x900@1920x1080", 250, 40},
      {"only the second", {{9s, shot(1, 1, 1, 1, 1)}, {30ms, shot(1280, 720, 1280, 720, 900)}}, true, 900,
       "1280x720@1280x720", 8000, 30},
      {"none", {}, false, 0, "", 8000, 8000},
      {"too small", {{10ms, shot(1600, 900, 1920, 1080, 100)}}, false, 100, "1600x900@1920x1080", 10, 8000},
      {"not a JPEG", {{10ms, shot(1600, 900, 1920, 1080, 500, 0x89, 0x50)}}, false, 500, "1600x900@1920x1080", 10,
       8000},
      {"no source width", {{10ms, shot(1600, 900, 0, 1080, 500)}}, false, 500, "1600x900@0x1080", 10, 8000},
      {"no source height is not checked", {{10ms, shot(1600, 900, 1920, 0, 500)}}, true, 500, "1600x900@1920x0", 10,
       8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.args.agent_probe = true;
    rig.args.stream_secs = 0;
    rig.w.screenshots.assign(c.shots.begin(), c.shots.end());
    EXPECT_EQ(*rig.run(), Outcome::Pass);
    EXPECT_EQ(rig.v.agent_shot_ok, c.ok);
    EXPECT_EQ(rig.v.agent_shot_bytes, c.bytes);
    EXPECT_EQ(rig.v.agent_shot_dims, c.dims);
    EXPECT_EQ(rig.v.agent_shot_ms, c.ms);
    EXPECT_EQ(rig.v.agent_shot2_ms, c.ms2);
    EXPECT_TRUE(rig.v.agent_input_sent);
  }

  // The input, sent after the second wait, and the probe's line.
  ControllerRig rig;
  rig.args.agent_probe = true;
  rig.args.stream_secs = 0;
  rig.w.screenshots = {{250ms, shot(1600, 900, 1920, 1080, 5000)}};
  rig.w.refuse[K::AgentInput] = "engine command queue full";
  EXPECT_EQ(*rig.run(), Outcome::Pass);  // a refused agent input does not end the run
  const auto* input = rig.w.first(K::AgentInput);
  ASSERT_NE(input, nullptr);
  using A = engine::AgentInputAction;
  EXPECT_EQ(input->command.get_if<EngineCommand::AgentInput>()->actions,
            (std::vector<A>{A::MouseMove{20000, 20000},
                            A::MouseButton{protocol::MouseButton::Left, protocol::ButtonState::Down},
                            A::MouseButton{protocol::MouseButton::Left, protocol::ButtonState::Up},
                            A::Text{"agent-probe"}}));
  EXPECT_FALSE(rig.v.agent_input_sent);
  EXPECT_EQ(rig.w.lines()[2],
            "[e2e-ctrl] agent probe: shot_ok=true bytes=5000 dims=1600x900@1920x1080 tap_ms=250 steady_tap_ms=8000 "
            "input_sent=false");
}

TEST(ControllerScript, DeadlineNotes) {
  struct Case {
    const char* name;
    const char* host_file;  // nullptr: no file
    bool connects;
    bool ends;
    const char* note;
  };
  const Case cases[] = {
      {"no host file", nullptr, true, true, "host status file missing device id"},
      {"host not online", R"({"device_id":"host-1","host_state":"Registering"})", true, true,
       "host status file missing device id"},
      {"no device id", R"({"host_state":"Online"})", true, true, "host status file missing device id"},
      {"device id not a string", R"({"host_state":"Online","device_id":7})", true, true,
       "host status file missing device id"},
      {"never connected", R"({"host_state":"Online","device_id":"host-1"})", false, true,
       "controller never reached Connected"},
      {"never disconnected", R"({"host_state":"Online","device_id":"host-1"})", true, false, "controller timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.args.stream_secs = 2;
    std::filesystem::remove(rig.args.host_status_file);
    if (c.host_file != nullptr) write_file(rig.args.host_status_file, c.host_file);
    if (!c.connects) rig.w.on_command.erase(K::Connect);
    if (!c.ends) rig.w.on_close = nullptr;
    EXPECT_EQ(*rig.run(), Outcome::Fail);
    EXPECT_EQ(rig.v.final_note, c.note);
    EXPECT_GE(rig.w.elapsed(), 150s);
  }
}

// A session that ends other than by the script's own close fails the run at once, with the end's
// cause and message: an attempt the host refused, a link that dropped during the stream window (also
// one second before the close, while the machine rests in Disconnected before it registers again),
// and an end of another cause that overtakes the close.
TEST(ControllerScript, ASessionThatEndsOtherThanByTheCloseFailsAtOnce) {
  struct Case {
    const char* name;
    std::optional<base::Duration> end_at;  // after Connected; none: the attempt is refused instead
    const char* cause;
    bool after_close;
    const char* note;
  };
  const Case cases[] = {
      {"refused attempt", std::nullopt, "Rejected(Declined)", false,
       "controller never reached Connected: cause=Rejected(Declined) (ended)"},
      {"dropped mid-stream", 5s, "TransportError", false,
       "controller: session ended before the close: cause=TransportError (ended)"},
      {"dropped just before the close", 11s, "TransportError", false,
       "controller: session ended before the close: cause=TransportError (ended)"},
      {"another end overtakes the close", std::nullopt, "Peer", true,
       "controller: session ended other than by the close: cause=Peer (ended)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerRig rig;
    rig.args.stream_secs = 12;
    base::Instant ended_at{};
    auto end = [&rig, &c, &ended_at] {
      ended_at = rig.w.now();
      rig.w.engine_status.viewer_hwnd = 0;
      rig.w.state("controller", "Disconnected");
      rig.w.session_ended(c.cause, "x");
      rig.w.after(1s, [&rig] { rig.w.state("controller", "Online"); });
    };
    if (!c.end_at && !c.after_close) {
      rig.w.on_command[K::Connect] = [&rig, end](const EngineCommand&) { rig.w.after(300ms, end); };
    } else if (c.end_at) {
      auto connect = rig.w.on_command[K::Connect];
      rig.w.on_command[K::Connect] = [&rig, &c, connect, end](const EngineCommand& cmd) {
        connect(cmd);
        rig.w.after(200ms + *c.end_at, end);
      };
    } else {
      rig.w.on_close = [&rig, end] { rig.w.after(100ms, end); };
    }
    EXPECT_EQ(*rig.run(), Outcome::Fail);
    EXPECT_EQ(rig.v.final_note, c.note);
    EXPECT_EQ(rig.w.lines().back(), std::string("[e2e-ctrl] ") + c.note);
    EXPECT_LE(rig.w.elapsed() - (ended_at - rig.w.start()), 20ms) << "failed in the round after the end";
  }
}

TEST(ControllerScript, TheHostIsFoundInTheRoundItsFileFirstShowsItOnline) {
  ControllerRig rig;
  rig.args.stream_secs = 0;
  std::filesystem::remove(rig.args.host_status_file);
  // The host's file appears at 3 s, first without the host Online.
  rig.w.at(3s, [&] { write_file(rig.args.host_status_file, R"({"host_state":"Registering","device_id":"h"})"); });
  rig.w.at(5s, [&] { write_file(rig.args.host_status_file, R"({"host_state":"Online","device_id":"host-9"})"); });
  EXPECT_EQ(*rig.run(), Outcome::Pass);
  const auto* connect = rig.w.first(K::Connect);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->command.get_if<EngineCommand::Connect>()->code, "host-9");
  EXPECT_EQ(connect->at - rig.w.start(), 5s);  // within the round that finds it
}

TEST(ControllerScript, ARefusedCommandEndsTheRunWithItsLabel) {
  const std::pair<K, const char*> cases[] = {{K::ControllerStart, "controller start"},
                                             {K::Connect, "connect"},
                                             {K::SetQuality, "quality"},
                                             {K::SelectMonitor, "monitor"},
                                             {K::Disconnect, "disconnect"}};
  for (const auto& [kind, label] : cases) {
    SCOPED_TRACE(label);
    ControllerRig rig;
    rig.args.stream_secs = 3;
    if (kind == K::Disconnect) {
      rig.w.on_command[K::Connect] = [&](const EngineCommand&) {
        rig.w.after(200ms, [&] {
          rig.w.state("controller", "Connected");
          rig.w.engine_status.peer_monitors = {monitor("m1", true)};
        });
      };
    }
    rig.w.refuse[kind] = "engine stopped";
    const auto result = rig.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().label, label);
    EXPECT_EQ(result.error().error, "engine stopped");
    EXPECT_EQ(rig.w.sent.back().command.kind(), kind);
  }
}

TEST(HostFileReaders, GiveTheStringMemberOrNothing) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::optional<std::string> state, id;
  };
  const Case cases[] = {
      {"both", R"({"host_state":"Online","device_id":"h-1"})", "Online", "h-1"},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"not JSON", "{host_state:Online}", std::nullopt, std::nullopt},
      {"not UTF-8", "{\"host_state\":\"On\xff\",\"device_id\":\"h\"}", std::nullopt, std::nullopt},
      {"array", R"([{"host_state":"Online"}])", std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt},
      {"wrong types", R"({"host_state":1,"device_id":null})", std::nullopt, std::nullopt},
      {"one member", R"({"device_id":"h-2"})", std::nullopt, "h-2"},
      {"trailing garbage", R"({"host_state":"Online"} x)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "host.json";
    std::filesystem::remove(path);
    if (c.text) write_file(path, *c.text);
    EXPECT_EQ(read_host_state(path), c.state);
    EXPECT_EQ(read_host_device_id(path), c.id);
  }
}

// ---- the connect-failure script

struct FailureRig {
  testsupport::TempDir dir;
  ScriptWorld w;
  Verdict v;
  std::filesystem::path host_file = dir / "host.json";

  FailureRig() {
    write_file(host_file, R"({"device_id":"host-1","host_state":"Online"})");
    w.on_command[K::ControllerStart] = [this](const EngineCommand&) {
      w.after(40ms, [this] { w.state("controller", "Online"); });
    };
  }
  ScriptResult run() {
    auto frame = w.frame(v);
    return run_controller_expect_failure(frame, host_file);
  }
};

TEST(ConnectFailureScript, PassesOnlyOnATimeoutWithTheNoRelayHintAndNoConnection) {
  struct Case {
    const char* name;
    const char* cause;
    const char* code;
    std::optional<std::string> hint;
    bool connected;
    bool pass;
    bool hint_ok;
  };
  const std::string hint = kNoRelayHint;
  const Case cases[] = {
      {"timeout", "Timeout", "timeout", hint, false, true, true},
      {"other hint", "Timeout", "timeout", hint + " ", false, false, false},
      {"hint cut short", "Timeout", "timeout", hint.substr(0, 200), false, false, false},
      {"no hint", "Timeout", "timeout", std::nullopt, false, false, false},
      {"connected after all", "Timeout", "timeout", hint, true, false, true},
      {"rejected", "Rejected(Declined)", "declined", std::nullopt, false, false, false},
      {"other code", "Timeout", "consent_timeout", hint, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureRig rig;
    rig.w.on_command[K::Connect] = [&](const EngineCommand&) {
      if (c.connected) rig.w.after(1s, [&] { rig.w.state("controller", "Connected"); });
      rig.w.after(10500ms, [&] {
        rig.w.state("controller", "Disconnected");
        rig.w.session_ended(c.cause, c.code, c.hint);
      });
    };
    EXPECT_EQ(*rig.run(), c.pass ? Outcome::Pass : Outcome::Fail);
    EXPECT_EQ(rig.v.connect_fail_code, std::optional<std::string>(c.code));
    EXPECT_EQ(rig.v.connect_fail_hint_ok, c.hint_ok);
    EXPECT_EQ(rig.v.connect_fail_secs, std::optional<double>(10.5));
    const std::string tf_hint = c.hint_ok ? "true" : "false";
    const std::string code = std::string("Some(\"") + c.code + "\")";
    EXPECT_EQ(rig.v.final_note, std::string("connect-failure: cause=") + c.cause + ", code=" + code +
                                    ", hint_ok=" + tf_hint + " (connected_reached=" + (c.connected ? "true" : "false") +
                                    ")");
    const auto lines = rig.w.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[e2e-ctrl-fail] connecting to host-1 (candidates blackholed)");
    EXPECT_EQ(lines[1], std::string("[e2e-ctrl-fail] session ended cause=") + c.cause + " code=" + code +
                            " hint_ok=" + tf_hint + " after Some(10.5)s");
    EXPECT_EQ(rig.v.ended_causes, std::vector<std::string>{c.cause});
    EXPECT_EQ(rig.w.kinds(), (std::vector<K>{K::ControllerStart, K::Connect}));
  }
}

TEST(ConnectFailureScript, TheLastEndOfTheFirstDrainDecides) {
  FailureRig rig;
  rig.w.on_command[K::Connect] = [&](const EngineCommand&) {
    rig.w.after(3s, [&] {
      rig.w.session_ended("Canceled", "canceled");
      rig.w.session_ended("Timeout", "timeout", std::string(kNoRelayHint));
    });
    rig.w.after(5s, [&] { rig.w.session_ended("User", "user_disconnect"); });
  };
  EXPECT_EQ(*rig.run(), Outcome::Pass);
  EXPECT_EQ(rig.v.connect_fail_secs, std::optional<double>(3.0));
  EXPECT_EQ(rig.w.lines()[1],
            "[e2e-ctrl-fail] session ended cause=Timeout code=Some(\"timeout\") hint_ok=true after Some(3.0)s");
  EXPECT_EQ(rig.v.ended_causes, (std::vector<std::string>{"Canceled", "Timeout"}));
}

TEST(ConnectFailureScript, NoEndBeforeTheDeadlineIsAHang) {
  FailureRig rig;
  EXPECT_EQ(*rig.run(), Outcome::Fail);
  EXPECT_EQ(rig.v.final_note, "connect failure never surfaced (HANG)");
  EXPECT_FALSE(rig.v.connect_fail_code);
  EXPECT_FALSE(rig.v.connect_fail_secs);

  FailureRig refused;
  refused.w.refuse[K::Connect] = "engine command queue full";
  const auto result = refused.run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().label, "connect");
}

TEST(SecondsText, ShortestFormWithAFractionPart) {
  const std::pair<double, const char*> cases[] = {{21.5, "21.5"}, {10.0, "10.0"}, {0.1 + 0.2, "0.30000000000000004"},
                                                  {10.512, "10.512"}, {0.0, "0.0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(seconds_text(value), text);
}

}  // namespace
}  // namespace drovik
