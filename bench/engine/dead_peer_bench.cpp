// How soon a peer that dies mid-session is shown, and how soon its session ends. A host engine and a
// controller engine, each in a process of its own on its own private X server (the host's screen
// moving), meet through the local development service and stream over the WebRTC transport on
// loopback; after a few seconds of streaming one of them is killed (SIGKILL: no goodbye, nothing said
// to the service), at a different moment of its consent checks in every trial. The other one's engine
// is watched: when its status first shows the link interrupted, and when its session ends. Killed in
// turn: the host (the controller watched) and the controller (the host watched).
//
//   engine_dead_peer_bench [--trials N] [--warmup N]   (N trials per side, default 5; warm-up seconds,
//                                                     default 4; anything else is refused, exit 2)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_flags.hpp"
#include "../common/machine_state.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "xvfb_server.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr double kShownGoalSecs = 5.0;
constexpr double kEndedGoalSecs = 10.0;

constexpr std::string_view kUsage = "engine_dead_peer_bench [--trials N] [--warmup N]";
constexpr base::FlagSpec kParentFlags[] = {{"--trials", true}, {"--warmup", true}};
// What the bench hands its engine processes ("--child host|controller" first).
constexpr base::FlagSpec kChildFlags[] = {{"--child", true}, {"--watch", true}, {"--display", true}, {"--base-url", true}};

bool is_child(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "--child") == 0; }

base::Result<bench::BenchFlags> flags_of(int argc, char** argv) {
  if (is_child(argc, argv)) return bench::BenchFlags::read(argc, argv, kChildFlags);
  return bench::BenchFlags::read(argc, argv, kParentFlags);
}

// flag() is the last value of `name` on a command line that main() has checked.
std::string flag(int argc, char** argv, const char* name, const std::string& fallback) {
  auto flags = flags_of(argc, argv);
  return flags.ok() ? flags->value(name, fallback) : fallback;
}

long long steady_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// ---- one engine per child: "--child host|controller --watch yes|no --display D --base-url U" ----

int run_child(int argc, char** argv) {
  const bool host = flag(argc, argv, "--child", "") == "host";
  const bool watch = flag(argc, argv, "--watch", "no") == "yes";
  const std::string id = host ? "dead-peer-host" : "dead-peer-controller";
  engine::EngineConfig config;
  config.device_id = id;
  config.viewer_title = "dead peer bench";
  config.inject_input = false;
  config.auto_reregister = false;
  config.signaling = node::RemoteSignaling::start(
      node::RemoteSignaling::new_config(flag(argc, argv, "--base-url", ""), id, "bench-token-" + id));
  engine::LinuxPlatformOptions platform;
  platform.display = flag(argc, argv, "--display", "");
  platform.transport_config = transport::TransportConfig::loopback();
  config.platform = engine::make_linux_platform(std::move(platform));
  auto handle = engine::start_engine(std::move(config));
  auto events = *handle.take_events();
  const auto state = [&] { return host ? handle.status().host_state : handle.status().controller_state; };
  const auto wait_for = [&](const char* wanted, std::chrono::seconds limit) {
    for (const auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(10ms)) {
      for (auto& e : events.drain()) {
        if (e.get_if<engine::EngineEvent::ConsentPrompt>()) handle.send(engine::EngineCommand::ConsentAccept{}).ignore_error();
      }
      if (state() == wanted) return true;
    }
    return false;
  };
  handle.send(host ? engine::EngineCommand{engine::EngineCommand::HostStart{}}
                   : engine::EngineCommand{engine::EngineCommand::ControllerStart{}})
      .ignore_error();
  if (!wait_for("Online", 30s)) return 3;
  say("online");
  if (!host) handle.send(engine::EngineCommand::Connect{"dead-peer-host"}).ignore_error();
  if (!wait_for("Connected", 60s)) return 4;
  say("connected");
  // The watched side reports when its status first shows the link interrupted and when the session
  // ends, on the machine's steady clock, which the parent shares; the other one waits to be killed.
  std::optional<long long> interrupted;
  for (const auto until = Steady::now() + 120s; Steady::now() < until; std::this_thread::sleep_for(5ms)) {
    bool ended = false;
    for (auto& e : events.drain()) ended |= e.get_if<engine::EngineEvent::SessionEnded>() != nullptr;
    if (!watch) continue;
    const engine::EngineStatus s = handle.status();
    if (!interrupted && s.link_interrupted) {
      interrupted = steady_ns();
      say("interrupted " + std::to_string(*interrupted));
    }
    if (ended || (host ? s.host_state : s.controller_state) != "Connected") {
      say("ended " + std::to_string(steady_ns()));
      break;
    }
  }
  handle.shutdown();
  return 0;
}

// ---- the parent ----

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  return Child{pid, fdopen(fds[0], "r")};
}

// expect(): the next line of a child, or "" when it ended; the line's first word must be `word`.
std::string expect(Child& c, const char* word) {
  char buf[256];
  if (!c.out || !std::fgets(buf, sizeof buf, c.out)) return "";
  std::string line(buf);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line.rfind(word, 0) == 0 ? line : "";
}

void finish(Child& c, bool kill_it) {
  if (c.pid <= 0) return;
  if (kill_it) kill(c.pid, SIGKILL);
  int status = 0;
  waitpid(c.pid, &status, 0);
  if (c.out) std::fclose(c.out);
  c = Child{};
}

struct Trial {
  double shown_secs = -1;  // the watched side's status showed the link interrupted
  double ended_secs = -1;  // its session ended
};

std::optional<Trial> run_trial(const std::string& self, const std::string& base_url, bool kill_host,
                               const std::string& host_display, const std::string& ctl_display,
                               std::chrono::milliseconds before_kill) {
  const auto child = [&](bool host) {
    return spawn({self, "--child", host ? "host" : "controller", "--watch", host == kill_host ? "no" : "yes",
                  "--display", host ? host_display : ctl_display, "--base-url", base_url});
  };
  Child host = child(true);
  if (expect(host, "online").empty()) {
    finish(host, true);
    return std::nullopt;
  }
  Child ctl = child(false);
  const bool up = !expect(ctl, "online").empty() && !expect(ctl, "connected").empty() && !expect(host, "connected").empty();
  if (!up) {
    finish(ctl, true);
    finish(host, true);
    return std::nullopt;
  }
  std::this_thread::sleep_for(before_kill);
  Child& victim = kill_host ? host : ctl;
  Child& watched = kill_host ? ctl : host;
  const long long killed_at = steady_ns();
  finish(victim, true);
  Trial t;
  // A session that ended without its status ever showing the interruption has no first figure.
  if (const std::string line = expect(watched, "interrupted"); !line.empty()) {
    t.shown_secs = double(std::stoll(line.substr(12)) - killed_at) / 1e9;
    if (const std::string end = expect(watched, "ended"); !end.empty()) {
      t.ended_secs = double(std::stoll(end.substr(6)) - killed_at) / 1e9;
    }
  }
  finish(watched, false);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run_parent(int argc, char** argv) {
  const auto flags = flags_of(argc, argv);
  if (!flags.ok()) return bench::refuse(argv[0], flags.error().message, kUsage);
  const auto trials_given = flags->count("--trials", 5, 1, 1000);
  const auto warmup_given = flags->count("--warmup", 4, 0, 600);
  if (!trials_given.ok() || !warmup_given.ok()) {
    return bench::refuse(argv[0], (!trials_given.ok() ? trials_given : warmup_given).error().message, kUsage);
  }
  const int trials = static_cast<int>(*trials_given);
  const int warmup = static_cast<int>(*warmup_given);
  dev_server::SignalServiceOptions options;
  options.log = false;
  dev_server::SignalService service(options);
  dev_server::HttpServer server(dev_server::ServerOptions{});
  service.install(server);
  auto port = server.start();
  if (!port.ok()) {
    std::printf("service: %s\n", port.error().message.c_str());
    return 1;
  }
  auto hx = testsupport::XvfbServer::start(1920, 1080);
  auto cx = testsupport::XvfbServer::start(1920, 1080);
  if (!hx.ok() || !cx.ok()) {
    std::printf("Xvfb: %s\n", (!hx.ok() ? hx.error() : cx.error()).message.c_str());
    return 1;
  }
  std::unique_ptr<testsupport::XvfbServer> host_x(*hx), ctl_x(*cx);
  // The host's screen keeps changing, so that video flows until the kill.
  const pid_t picture_pid = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("DISPLAY", host_x->display().c_str(), 1);
      execl(TEST_PICTURE_PROGRAM, TEST_PICTURE_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(*port);
  std::printf("dead peer bench: a killed peer, %d trials per side after %d s of streaming on loopback (goal: shown "
              "as interrupted within %.0f s, session ended within %.0f s)\n",
              trials, warmup, kShownGoalSecs, kEndedGoalSecs);
  std::printf("  machine before: %s\n", bench::machine_state().c_str());
  int failed = 0;
  for (const bool kill_host : {true, false}) {
    std::vector<double> shown, ended;
    int lost = 0;
    for (int i = 0; i < trials; ++i) {
      // A different moment of the consent checks (once a second) in every trial.
      const auto before_kill = std::chrono::milliseconds(warmup * 1000 + (i * 1000) / std::max(trials, 1) + 37 * i);
      auto t = run_trial(argv[0], base_url, kill_host, host_x->display(), ctl_x->display(), before_kill);
      if (!t || t->shown_secs < 0 || t->ended_secs < 0) {
        ++lost;
        continue;
      }
      shown.push_back(t->shown_secs);
      ended.push_back(t->ended_secs);
    }
    const bool met = lost == 0 && !shown.empty() && *std::max_element(shown.begin(), shown.end()) <= kShownGoalSecs &&
                     *std::max_element(ended.begin(), ended.end()) <= kEndedGoalSecs;
    failed += met ? 0 : 1;
    std::printf("%s killed, %s watched: shown as interrupted after %.2f s median, %.2f s max; session ended after "
                "%.2f s median, %.2f s max (%zu trials%s) -> goal %s\n",
                kill_host ? "host" : "controller", kill_host ? "controller" : "host", median(shown),
                shown.empty() ? 0.0 : *std::max_element(shown.begin(), shown.end()), median(ended),
                ended.empty() ? 0.0 : *std::max_element(ended.begin(), ended.end()), shown.size(),
                lost ? (", " + std::to_string(lost) + " without a figure").c_str() : "", met ? "met" : "MISSED");
  }
  std::printf("  machine after:  %s\n", bench::machine_state().c_str());
  kill(picture_pid, SIGTERM);
  waitpid(picture_pid, nullptr, 0);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_child(argc, argv)) return run_parent(argc, argv);
  const auto flags = flags_of(argc, argv);
  if (!flags.ok()) return bench::refuse(argv[0], flags.error().message, kUsage);
  return run_child(argc, argv);
}
