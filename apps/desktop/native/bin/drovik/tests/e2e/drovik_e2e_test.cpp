// The console peer run as its users run it: drovik processes against the local development service
// on private X servers. The flag errors; a whole session between a host and a controller with its
// verdicts, counters and metrics reports; the agent probe; and a connect that cannot succeed.
#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drovik_run.hpp"
#include "jsonio/text_reader.hpp"
#include "tcp_proxy.hpp"

namespace drovik::e2e {
namespace {

using nlohmann::json;

TEST(DrovikFlags, EveryFlagErrorExitsWithTwoAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
    bool token = true;
  };
  const std::vector<std::string> ok = {"--base-url", "http://127.0.0.1:9", "--device-id", "d", "--role", "host"};
  auto with = [&](std::vector<std::string> extra) {
    auto all = ok;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case cases[] = {
      {{}, "drovik: required: --base-url --device-id --role"},
      {{"--base-url", "u", "--role", "host"}, "drovik: required: --base-url --device-id --role"},
      {{"--base-url", "127.0.0.1:9", "--device-id", "d", "--role", "host"},
       "drovik: --base-url: signaling base URL must begin with https:// or http:// (no scheme is assumed): 127.0.0.1:9"},
      {{"--role"}, "drovik: missing value for --role"},
      {with({"--metrics-dir"}), "drovik: missing value for --metrics-dir"},
      {{"--verbose", "--role"}, "drovik: unknown flag --verbose"},
      {{"--base-url", "--device-id", "x", "--role", "host"}, "drovik: unknown flag x"},
      {with({"--stream-secs=5"}), "drovik: unknown flag --stream-secs=5"},
      {with({"--stream-secs", "abc"}), "drovik: stream-secs: invalid digit found in string"},
      {with({"--stream-secs", ""}), "drovik: stream-secs: cannot parse integer from empty string"},
      {with({"--stream-secs", "18446744073709551616"}), "drovik: stream-secs: number too large to fit in target type"},
      {with({"--role", "both"}), "drovik: --role: \"both\" is neither host nor controller"},
      {ok, "drovik: DROVIK_SIGNALING_TOKEN is not set (the signaling service's bearer token)", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    testsupport::TempDir logs, temp;  // the program's temporary folder stays empty
    std::map<std::string, std::string> env{{"TMPDIR", temp.path().string()}};
    if (!c.token) env["DROVIK_SIGNALING_TOKEN"] = "";
    Peer p = start_drovik(logs, ":9999", "flags", c.args, env);
    EXPECT_EQ(p.finish(std::chrono::seconds(30)), 2);
    EXPECT_EQ(p.log(), std::string(c.line) + "\n");
    EXPECT_EQ(read_text(p.out), "");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
  }
}

class DrovikRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto host = testsupport::XvfbServer::start(1920, 1080);
    auto controller = testsupport::XvfbServer::start(1920, 1080);
    ASSERT_TRUE(host.ok() && controller.ok());
    host_x_ = host.value();
    controller_x_ = controller.value();
    // The host's screen keeps moving, so that there is a stream to watch.
    picture_ = std::make_unique<ChildProcess>(ChildProcess::start(
        DROVIK_TEST_PICTURE, {}, {{"DISPLAY", host_x_->display()}}, "/dev/null", "/dev/null"));
  }
  static void TearDownTestSuite() {
    picture_.reset();
    delete host_x_;
    delete controller_x_;
  }

  std::vector<std::string> base(const std::string& device_id, const std::string& role) const {
    return {"--base-url", base_url_.empty() ? service_.base_url() : base_url_, "--device-id", device_id, "--role", role};
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // A host and a controller: the host's status file is where the controller looks for it.
  std::pair<Peer, Peer> start_pair(const std::string& tag, std::vector<std::string> host_extra,
                                   std::vector<std::string> controller_extra) {
    auto host_args = base("host-" + tag, "host");
    host_args.insert(host_args.end(), {"--status-file", path("host-" + tag + ".json").string()});
    host_args.insert(host_args.end(), host_extra.begin(), host_extra.end());
    auto ctl_args = base("ctl-" + tag, "controller");
    ctl_args.insert(ctl_args.end(), {"--status-file", path("ctl-" + tag + ".json").string(), "--host-status-file",
                                     path("host-" + tag + ".json").string()});
    ctl_args.insert(ctl_args.end(), controller_extra.begin(), controller_extra.end());
    Peer host = start_drovik(dir_, host_x_->display(), "host-" + tag, host_args);
    Peer controller = start_drovik(dir_, controller_x_->display(), "ctl-" + tag, ctl_args);
    return {std::move(host), std::move(controller)};
  }

  static testsupport::XvfbServer* host_x_;
  static testsupport::XvfbServer* controller_x_;
  static std::unique_ptr<ChildProcess> picture_;
  testsupport::TempDir dir_;
  dev_server::testing::RunningService service_{token_only()};
  std::string base_url_;  // where the peers reach the service; empty: directly
};

testsupport::XvfbServer* DrovikRun::host_x_ = nullptr;
testsupport::XvfbServer* DrovikRun::controller_x_ = nullptr;
std::unique_ptr<ChildProcess> DrovikRun::picture_;

// The top-level keys of a verdict file in the order they are written.
std::vector<std::string> written_keys(const std::string& text) {
  std::vector<std::string> keys;
  jsonio::TextReader reader(text);  // walks the members in the order written
  EXPECT_TRUE(reader.begin_object().ok()) << text.substr(0, 80);
  while (true) {
    auto key = reader.next_key();
    if (!key.ok() || !*key) break;
    keys.push_back(**key);
    if (!reader.take_colon().ok() || !reader.skip_value().ok()) break;
  }
  return keys;
}

std::size_t index_of(const json& list, const std::string& entry, std::size_t from = 0) {
  for (std::size_t i = from; i < list.size(); ++i) {
    if (list[i] == entry) return i;
  }
  return list.size();
}

TEST_F(DrovikRun, AWholeSessionLeavesBothVerdictsCountersAndMetricsReports) {
  const auto metrics = path("metrics");
  std::filesystem::create_directory(metrics);
  // The script looks for the host's monitors from 10 s into the stream window until its close at
  // 15 s: on a loaded machine the host's list had not reached the controller 5 s after the session
  // connected.
  auto [host, controller] = start_pair("normal", {"--metrics-dir", metrics.string()},
                                       {"--metrics-dir", metrics.string(), "--stream-secs", "15"});
  EXPECT_EQ(controller.finish(), 0) << controller.log();
  EXPECT_EQ(host.finish(), 0) << host.log();
  EXPECT_EQ(read_text(host.out) + read_text(controller.out), "") << "nothing goes to standard output";

  const std::string host_text = read_text(path("host-normal.json"));
  const json h = *jsonio::parse_value(host_text);
  const json& hv = h["verdict"];
  EXPECT_EQ(h["device_id"], "host-normal");
  EXPECT_EQ(h["role"], "host");
  EXPECT_EQ(hv["final_note"], "host: online->session->online");
  EXPECT_TRUE(hv["online_reached"] && hv["consent_prompted"] && hv["connected_reached"]);
  EXPECT_GE(hv["established"].get<int>(), 1);
  // The controller's close, by its goodbye on the direct link or its disconnect through the service.
  EXPECT_EQ(hv["ended_causes"], json::array({"Peer"}));
  // Online first, then Connected; the way back Online is read from the engine's status, so the last
  // snapshot shows it.
  const auto online = index_of(hv["state_log"], "host->Online");
  EXPECT_LT(index_of(hv["state_log"], "host->Connected", online), hv["state_log"].size()) << hv["state_log"];
  EXPECT_EQ(h["host_state"], "Online");
  // How many frames a stream window of 15 s carries depends on the machine's speed (a loaded one may
  // encode none before the quality change rebuilds the encoder): that the video flows is checked by
  // the agent probe, which waits for a decoded picture.
  EXPECT_GT(h["counters"]["frames_captured"].get<int>(), 0);
  EXPECT_GE(h["counters"]["encoder_rebuilds"].get<int>(), 1);  // the controller asked for high quality
  EXPECT_EQ(h["quality"], "high");
  // The high preset's 2560x1440 is the largest box the picture may fill: the 1920x1080 screen is
  // encoded as it is, never enlarged.
  const std::string host_log = host.log();
  std::size_t encoder_lines = 0;
  const std::regex sized(R"((\d+)x(\d+)@\d+fps)");
  std::istringstream lines(host_log);
  for (std::string line_text; std::getline(lines, line_text);) {
    std::smatch m;
    if (line_text.find("encoder") == std::string::npos || !std::regex_search(line_text, m, sized)) continue;
    ++encoder_lines;
    EXPECT_LE(std::stoul(m[1]), 1920u) << line_text;
    EXPECT_LE(std::stoul(m[2]), 1080u) << line_text;
  }
  EXPECT_GE(encoder_lines, 2u) << "the first stream's encoder and the high preset's" << host_log;
  EXPECT_EQ(h["input"]["gaps"], 0);
  EXPECT_GE(h["input"]["all_keys_up"].get<int>(), 1);  // the viewer's focus loss reached the host
  // Pretty, sorted at the top as at every level, and no line end after the last brace.
  auto keys = written_keys(host_text);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(host_text.back(), '}');
  EXPECT_EQ(host_text.substr(0, 4), "{\n  ");

  const json c = read_json(path("ctl-normal.json"));
  const json& cv = c["verdict"];
  EXPECT_EQ(c["role"], "controller");
  EXPECT_EQ(cv["established"], 1);
  EXPECT_EQ(cv["ended_causes"], json::array({"User"}));
  EXPECT_TRUE(cv["closed_viewer"]);
  EXPECT_TRUE(cv["resize_ok"]);
  EXPECT_GE(cv["diag_events"].get<int>(), 1);
  EXPECT_EQ(cv["final_note"].get<std::string>().rfind("controller: connected->streamed->disconnected (presented=", 0), 0u);
  EXPECT_GE(c["counters"]["input_all_keys_up_sent"].get<int>(), 1);
  EXPECT_EQ(cv["agent_shot_ok"], false);
  EXPECT_EQ(cv["connect_fail_code"], nullptr);

  const std::string log = controller.log();
  for (const char* line : {"[e2e-ctrl] connecting to host-normal\n", "[e2e-ctrl] Connected; streaming\n",
                           "[e2e-ctrl] resize probe: client 1600x1000 swapchain 1600x1000 -> followed=true\n",
                           "[e2e-ctrl] quality preset changed to high\n", "[e2e-ctrl] monitor picked\n",
                           "[e2e-ctrl] viewer window closed by script (F50 path)\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log << "host:\n" << host.log();
  }
  EXPECT_NE(log.find("[e2e-ctrl] focus-loss probe posted to viewer 0x"), std::string::npos) << log;

  for (const char* report : {"m4-app-host-normal.jsonl", "m4-app-ctl-normal.jsonl"}) {
    SCOPED_TRACE(report);
    const auto kinds = record_kinds(metrics / report);
    for (const char* kind : {"queue_sample", "resource_sample", "link_sample"}) {
      EXPECT_GT(kinds.count(kind) ? kinds.at(kind) : 0, 0) << kind;
    }
  }
}

// The value at `key` of a status file, or -1 while the file cannot be read.
long long counter_in(const std::filesystem::path& status, const char* key) {
  const json s = read_json(status);
  if (!s.is_object() || !s.contains("counters") || !s["counters"].contains(key)) return -1;
  return s["counters"][key].get<long long>();
}

std::string state_in(const std::filesystem::path& status, const char* key) {
  const json s = read_json(status);
  return s.is_object() && s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : "";
}

// The path to the signaling service goes silent for 16 s in the middle of a session (every packet
// dropped, the peers' link untouched): the session streams on through it, and both scripts pass,
// since the session ended only by the controller's own close.
TEST_F(DrovikRun, ASignalingOutageMidSessionLeavesTheSessionStreaming) {
  auto proxy = testsupport::TcpProxy::start(service_.port());
  ASSERT_TRUE(proxy.ok()) << proxy.error().message;
  base_url_ = (*proxy)->base_url();
  // The controller's script changes the quality at 30 s, picks a monitor at 60 s and closes at 90 s.
  // Each of the first two makes the host start new capture or encoding, whose first frames took up
  // to 4 s under sanitizers on a loaded machine, a pause that has nothing to do with the service: the
  // outage is over before the first.
  auto peers = start_pair("outage", {}, {"--stream-secs", "90"});
  Peer& host = peers.first;
  Peer& controller = peers.second;
  const auto ctl_status = path("ctl-outage.json");
  const auto until = [](std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto by = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  until(std::chrono::seconds(60), [&] { return state_in(ctl_status, "controller_state") == "Connected"; });
  ASSERT_EQ(state_in(ctl_status, "controller_state"), "Connected") << controller.log();
  // Streaming first: on a loaded machine the host had encoded 3 frames 6 s after the session connected,
  // and a stream that is still starting pauses for reasons of its own. Bounded, so that the outage
  // ends before the quality change.
  until(std::chrono::seconds(10), [&] { return counter_in(ctl_status, "frames_presented") >= 10; });

  // The host's screen changes all the time, and the engine writes its status every 200 ms. An engine
  // that waited for the service would present nothing for as long as a wait of the signaling client
  // lasts, 10 s or more (a request, a connect, a write; a send 15 s), once the link had gone silent
  // for 10 s at the latest. A live one presents frames all through the outage; a loaded machine makes
  // it pause too (2 s at load 50), but never that long.
  (*proxy)->set_mode(testsupport::TcpProxy::Mode::Drop);
  const auto host_status = path("host-outage.json");
  const auto began = std::chrono::steady_clock::now();
  const long long before = counter_in(ctl_status, "frames_presented");
  long long presented = before;
  auto last_new = began;
  std::chrono::steady_clock::duration longest_pause{0};
  std::string seen = " " + std::to_string(presented);
  for (int tick = 1; tick <= 80; ++tick) {  // 16 s
    std::this_thread::sleep_until(began + tick * std::chrono::milliseconds(200));
    const auto now = std::chrono::steady_clock::now();
    const long long p = counter_in(ctl_status, "frames_presented");
    if (p > presented) {
      longest_pause = std::max(longest_pause, now - last_new);
      last_new = now;
      presented = p;
    }
    if (tick % 10 == 0) {
      seen += " " + std::to_string(p) + " (host encoded " + std::to_string(counter_in(host_status, "frames_encoded")) + ")";
    }
  }
  longest_pause = std::max(longest_pause, std::chrono::steady_clock::now() - last_new);
  (*proxy)->set_mode(testsupport::TcpProxy::Mode::Forward);
  const auto pause_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_pause).count();
  const std::string story = "longest pause " + std::to_string(pause_ms) + " ms; frames presented every 2 s of the outage:" + seen;
  EXPECT_GT(presented, before) << story;
  EXPECT_LT(pause_ms, 5000) << story;
  EXPECT_EQ(state_in(ctl_status, "controller_state"), "Connected");
  EXPECT_EQ(state_in(path("host-outage.json"), "host_state"), "Connected");

  EXPECT_EQ(controller.finish(), 0) << controller.log();
  EXPECT_EQ(host.finish(), 0) << host.log();
  const json c = read_json(ctl_status);
  EXPECT_EQ(c["verdict"]["ended_causes"], json::array({"User"}));
  const json h = read_json(path("host-outage.json"));
  EXPECT_EQ(h["verdict"]["ended_causes"], json::array({"Peer"}));
  EXPECT_EQ(h["verdict"]["final_note"], "host: online->session->online");
}

// The probe waits for a decoded picture before the stream window, so by the end the video has flowed
// however slow the machine: frames encoded and presented, and their timings in both reports.
TEST_F(DrovikRun, TheAgentProbeTakesAScreenshotOfTheHostAndItsInputIsAppliedThere) {
  const auto metrics = path("metrics");
  std::filesystem::create_directory(metrics);
  auto [host, controller] = start_pair("agent", {"--metrics-dir", metrics.string()},
                                       {"--agent-probe", "--stream-secs", "2", "--metrics-dir", metrics.string()});
  EXPECT_EQ(controller.finish(), 0) << controller.log();
  EXPECT_EQ(host.finish(), 0) << host.log();
  const json c = read_json(path("ctl-agent.json"));
  const json& cv = c["verdict"];
  EXPECT_TRUE(cv["agent_shot_ok"]);
  EXPECT_EQ(cv["agent_shot_dims"], "1600x900@1920x1080");  // the host's screen at the balanced preset
  EXPECT_GT(cv["agent_shot_bytes"].get<int>(), 100);
  EXPECT_LE(cv["agent_shot_ms"].get<int>(), 8000);
  EXPECT_TRUE(cv["agent_input_sent"]);
  const json h = read_json(path("host-agent.json"));
  EXPECT_GE(h["input"]["applied"].get<int>(), 4);  // move, press, release, text
  EXPECT_EQ(h["input"]["held"], 0);
  EXPECT_EQ(h["input"]["gaps"], 0);
  EXPECT_NE(controller.log().find("[e2e-ctrl] agent probe: shot_ok=true bytes="), std::string::npos);
  EXPECT_GT(h["counters"]["frames_encoded"].get<int>(), 0);
  EXPECT_GT(h["counters"]["keyframes"].get<int>(), 0);
  EXPECT_GT(c["counters"]["frames_presented"].get<int>(), 0) << controller.log();
  for (const char* report : {"m4-app-host-agent.jsonl", "m4-app-ctl-agent.jsonl"}) {
    SCOPED_TRACE(report);
    const auto kinds = record_kinds(metrics / report);
    EXPECT_GT(kinds.count("frame_timing") ? kinds.at("frame_timing") : 0, 0);
  }
}

TEST_F(DrovikRun, AConnectWithBothSidesCandidatesBlackholedEndsByTimeoutWithTheNoRelayHint) {
  // A blackhole on one side only can still connect through the peer-reflexive candidates that the
  // other side's checks reveal.
  auto [host, controller] = start_pair("blackhole", {"--blackhole-candidates", "--expect-no-session"},
                                       {"--blackhole-candidates", "--expect-connect-failure"});
  EXPECT_EQ(controller.finish(), 0) << controller.log();
  const json c = read_json(path("ctl-blackhole.json"));
  const json& cv = c["verdict"];
  EXPECT_EQ(cv["connect_fail_code"], "timeout");
  EXPECT_TRUE(cv["connect_fail_hint_ok"]);
  EXPECT_FALSE(cv["connected_reached"]);
  EXPECT_EQ(cv["ended_causes"], json::array({"Timeout"}));
  // The connect timer runs from the host's acceptance, 400 ms after its prompt.
  EXPECT_GE(cv["connect_fail_secs"].get<double>(), 10.0);
  EXPECT_LT(cv["connect_fail_secs"].get<double>(), 30.0);
  EXPECT_EQ(cv["final_note"], "connect-failure: cause=Timeout, code=Some(\"timeout\"), hint_ok=true (connected_reached=false)");
  EXPECT_NE(controller.log().find("[e2e-ctrl-fail] session ended cause=Timeout code=Some(\"timeout\") hint_ok=true after Some("),
            std::string::npos)
      << controller.log();

  EXPECT_EQ(host.finish(), 0) << host.log();
  const json h = read_json(path("host-blackhole.json"));
  EXPECT_TRUE(h["verdict"]["no_session_bailed"]);
  EXPECT_EQ(h["verdict"]["established"], 0);
  EXPECT_EQ(h["verdict"]["final_note"], "host: consent->no-session bounded stop (clean teardown)");
  EXPECT_TRUE(h["host_state"] == "Idle" || h["host_state"] == "Online") << h["host_state"];
}

}  // namespace
}  // namespace drovik::e2e
