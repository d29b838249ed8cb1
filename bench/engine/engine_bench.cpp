// A host engine and a controller engine, each in its own process on its own private X server, meet
// through the local development service and stream the host's 1920x1080 screen (a moving test
// pattern) over the WebRTC transport on loopback at the balanced preset (1080p60). From the
// engines' frame_timing records it prints the capture-to-present latency per frame (median, p95,
// maximum), the frames dropped at steady state, the freezes (gaps over 200 ms between presented
// frames), and the host process's CPU in cores and peak resident memory.
//
// Scenarios: "clean" as above; "signaling-outage", where both engines reach the service through a
// relay that drops every packet for 15 s in the middle of the session (the peers' link untouched),
// so that the figures show whether the session streams on through it.
//
//   engine_bench [--seconds N] [--warmup N] [--scenario clean|signaling-outage|all] [--keep yes]
//   (--keep leaves the metrics reports)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/machine_state.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_platform.hpp"
#include "node_runtime/signaling_client.hpp"
#include "tcp_proxy.hpp"
#include "xvfb_server.hpp"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const char* const kHostId = "bench-host";
const char* const kControllerId = "bench-controller";

std::string arg(int argc, char** argv, const char* name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- one engine per child process ----

engine::EngineConfig config_for(const std::string& id, const std::string& base_url, const std::string& display,
                                const std::string& metrics, std::int64_t anchor_ns) {
  engine::EngineConfig c;
  c.device_id = id;
  c.viewer_title = "engine bench";
  c.metrics_dir = metrics;
  c.signaling = node::RemoteSignaling::start(node::RemoteSignaling::new_config(base_url, id, "bench-token-" + id));
  c.inject_input = false;
  c.quality = protocol::QualityPreset::Balanced;
  c.clock_start = base::Instant(std::chrono::nanoseconds(anchor_ns));
  engine::LinuxPlatformOptions platform;
  platform.display = display;
  platform.transport_config = transport::TransportConfig::loopback();
  c.platform = engine::make_linux_platform(std::move(platform));
  return c;
}

// wait_status(): polls until `done` holds or `limit` passes, answering consent prompts on the way.
template <class F>
bool wait_status(engine::EngineHandle& h, engine::EngineEvents& events, F done, std::chrono::seconds limit,
                 bool accept = false, bool* ended = nullptr) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    for (auto& e : events.drain()) {
      if (accept && e.get_if<engine::EngineEvent::ConsentPrompt>()) h.send(engine::EngineCommand::ConsentAccept{}).ignore_error();
      if (ended && e.get_if<engine::EngineEvent::SessionEnded>()) *ended = true;
      if (const auto* err = e.get_if<engine::EngineEvent::Error>()) {
        std::fprintf(stderr, "engine error %s: %s\n", err->code.c_str(), err->message.c_str());
      }
    }
    if (done(h.status())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int run_host(int argc, char** argv) {
  auto handle = engine::start_engine(config_for(kHostId, arg(argc, argv, "--base-url", ""), arg(argc, argv, "--display", ""),
                                                arg(argc, argv, "--metrics", ""), std::stoll(arg(argc, argv, "--anchor", "0"))));
  auto events = *handle.take_events();
  const auto warmup = std::chrono::seconds(std::stoi(arg(argc, argv, "--warmup", "5")));
  handle.send(engine::EngineCommand::HostStart{}).ignore_error();
  if (!wait_status(handle, events, [](const engine::EngineStatus& s) { return s.host_state == "Online"; }, 20s)) return 3;
  std::printf("online\n");
  std::fflush(stdout);
  if (!wait_status(handle, events, [](const engine::EngineStatus& s) { return s.host_state == "Connected"; }, 60s,
                   true)) {
    return 4;
  }
  bool ended = false;
  wait_status(handle, events, [](const engine::EngineStatus&) { return false; }, warmup, false, &ended);
  const double cpu0 = cpu_seconds();
  const auto wall0 = SteadyClock::now();
  wait_status(handle, events, [&](const engine::EngineStatus&) { return ended; }, 600s, false, &ended);
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
  const engine::EngineStatus s = handle.status();
  handle.shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("host cpu_cores %.2f peak_rss_mb %.1f captured %llu encoded %llu\n", wall > 0 ? cpu / wall : 0.0,
              double(usage.ru_maxrss) / 1024.0, static_cast<unsigned long long>(s.counters.frames_captured),
              static_cast<unsigned long long>(s.counters.frames_encoded));
  std::fflush(stdout);
  return 0;
}

int run_controller(int argc, char** argv) {
  auto handle = engine::start_engine(config_for(kControllerId, arg(argc, argv, "--base-url", ""),
                                                arg(argc, argv, "--display", ""), arg(argc, argv, "--metrics", ""),
                                                std::stoll(arg(argc, argv, "--anchor", "0"))));
  auto events = *handle.take_events();
  const int stream = std::stoi(arg(argc, argv, "--warmup", "5")) + std::stoi(arg(argc, argv, "--seconds", "10"));
  handle.send(engine::EngineCommand::ControllerStart{}).ignore_error();
  if (!wait_status(handle, events, [](const engine::EngineStatus& s) { return s.controller_state == "Online"; }, 20s)) {
    return 3;
  }
  handle.send(engine::EngineCommand::Connect{kHostId}).ignore_error();
  if (!wait_status(handle, events, [](const engine::EngineStatus& s) { return s.controller_state == "Connected"; },
                   60s)) {
    return 4;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  wait_status(handle, events, [](const engine::EngineStatus&) { return false; }, std::chrono::seconds(stream));
  const engine::EngineStatus s = handle.status();
  handle.send(engine::EngineCommand::Disconnect{}).ignore_error();
  wait_status(handle, events, [](const engine::EngineStatus& st) { return st.controller_state != "Connected"; }, 10s);
  handle.shutdown();
  std::printf("controller presented %llu\n", static_cast<unsigned long long>(s.counters.frames_presented));
  std::fflush(stdout);
  return 0;
}

// ---- the parent: service, X servers, pattern, children, figures ----

// Paints text-like blocks once and a moving, colour-changing block 60 times a second.
class Pattern {
 public:
  explicit Pattern(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~Pattern() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return;
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    Window root = RootWindow(d, screen);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (int y = 0; y < h; y += 18) {
      for (int x = 0; x < w; x += 9) {
        XSetForeground(d, gc, ((x * 31 + y * 17) % 7 == 0) ? 0x202020 : 0xE8E8E8);
        XFillRectangle(d, root, gc, x, y, 7, 12);
      }
    }
    auto next = SteadyClock::now();
    for (int t = 0; !stop_; ++t) {
      XSetForeground(d, gc, 0xE8E8E8);
      XFillRectangle(d, root, gc, ((t - 1) * 7) % (w - 320), ((t - 1) * 3) % (h - 200), 320, 200);
      XSetForeground(d, gc, 0x3070C0 + (t * 1337) % 0x3F);
      XFillRectangle(d, root, gc, (t * 7) % (w - 320), (t * 3) % (h - 200), 320, 200);
      XFlush(d);
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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

std::string read_line(FILE* f) {
  char buf[512];
  if (!f || !std::fgets(buf, sizeof buf, f)) return "";
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

struct Timing {
  std::optional<std::uint64_t> capture_ns, encode_submit_ns, encode_done_ns, send_ns, recv_ns, decode_done_ns,
      present_ns;
};

// frame_timing records of one side by frame id (one host pipeline per run: the ids are unique).
std::map<std::uint64_t, Timing> read_timings(const std::filesystem::path& file, const char* origin) {
  std::map<std::uint64_t, Timing> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"frame_timing\"") == std::string::npos) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("origin", "") != origin) continue;
    Timing& t = out[j["frame_id"].get<std::uint64_t>()];
    auto opt = [&](const char* k) -> std::optional<std::uint64_t> {
      return j[k].is_null() ? std::nullopt : std::optional(j[k].get<std::uint64_t>());
    };
    if (auto v = opt("capture_ns")) t.capture_ns = v;
    if (auto v = opt("encode_submit_ns")) t.encode_submit_ns = v;
    if (auto v = opt("encode_done_ns")) t.encode_done_ns = v;
    if (auto v = opt("send_ns")) t.send_ns = v;
    if (auto v = opt("recv_ns")) t.recv_ns = v;
    if (auto v = opt("decode_done_ns")) t.decode_done_ns = v;
    if (auto v = opt("present_ns")) t.present_ns = v;
  }
  return out;
}

double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

// A signaling outage: from `after` past the steady state's start, for `length`, every packet between
// the engines and the service is dropped.
struct SignalingOutage {
  std::chrono::seconds after{3};
  std::chrono::seconds length{15};
};

// freezes(): the gaps over 200 ms between consecutive presented frames, and the longest gap (ms).
std::pair<std::size_t, double> freezes(std::vector<std::uint64_t> presented_ns) {
  std::sort(presented_ns.begin(), presented_ns.end());
  std::size_t count = 0;
  double longest = 0;
  for (std::size_t i = 1; i < presented_ns.size(); ++i) {
    const double gap = double(presented_ns[i] - presented_ns[i - 1]) / 1e6;
    longest = std::max(longest, gap);
    if (gap > 200) ++count;
  }
  return {count, longest};
}

int run_scenario(int argc, char** argv, std::optional<SignalingOutage> outage) {
  int seconds = std::stoi(arg(argc, argv, "--seconds", "10"));
  const int warmup = std::stoi(arg(argc, argv, "--warmup", "5"));
  // The outage and a few seconds after it lie inside the steady window.
  if (outage) seconds = std::max<int>(seconds, int((outage->after + outage->length).count()) + 5);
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
  std::string base_url = "http://127.0.0.1:" + std::to_string(*port);
  std::unique_ptr<testsupport::TcpProxy> relay;
  if (outage) {
    auto started = testsupport::TcpProxy::start(*port);
    if (!started.ok()) {
      std::printf("relay: %s\n", started.error().message.c_str());
      return 1;
    }
    relay = std::move(started).value();
    base_url = relay->base_url();
  }
  auto hx = testsupport::XvfbServer::start(1920, 1080);
  auto cx = testsupport::XvfbServer::start(1920, 1080);
  if (!hx.ok() || !cx.ok()) {
    std::printf("Xvfb: %s\n", (!hx.ok() ? hx.error() : cx.error()).message.c_str());
    return 1;
  }
  std::unique_ptr<testsupport::XvfbServer> host_x(*hx), ctl_x(*cx);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("engine-bench-" + std::to_string(getpid()) + (outage ? "-signaling-outage" : "-clean"));
  std::filesystem::remove_all(dir);
  const std::string anchor = std::to_string(SteadyClock::now().time_since_epoch().count());
  Pattern pattern(host_x->display());

  const std::string self = argv[0];
  const std::vector<std::string> common = {"--base-url", base_url, "--anchor", anchor, "--seconds",
                                           std::to_string(seconds), "--warmup", std::to_string(warmup)};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };
  Child host = spawn(with({self, "--child", "host", "--display", host_x->display(), "--metrics", (dir / "host").string()}));
  if (read_line(host.out) != "online") {
    std::printf("host engine did not come online\n");
    return 1;
  }
  Child ctl = spawn(with({self, "--child", "controller", "--display", ctl_x->display(), "--metrics",
                          (dir / "controller").string()}));
  if (read_line(ctl.out) != "connected") {
    std::printf("the controller engine did not connect\n");
    return 1;
  }
  if (relay) {
    std::this_thread::sleep_for(std::chrono::seconds(warmup) + outage->after);
    relay->set_mode(testsupport::TcpProxy::Mode::Drop);
    std::this_thread::sleep_for(outage->length);
    relay->set_mode(testsupport::TcpProxy::Mode::Forward);
  }
  const std::string ctl_line = read_line(ctl.out);
  int status = 0;
  waitpid(ctl.pid, &status, 0);
  const std::string host_line = read_line(host.out);
  waitpid(host.pid, &status, 0);
  if (ctl_line.empty() || host_line.empty()) {
    std::printf("a child failed (controller: \"%s\", host: \"%s\")\n", ctl_line.c_str(), host_line.c_str());
    return 1;
  }

  const auto sent = read_timings(dir / "host" / "m4-app-bench-host.jsonl", "host");
  const auto shown = read_timings(dir / "controller" / "m4-app-bench-controller.jsonl", "controller");
  // Steady state: from `warmup` seconds after the first presented frame to one second before the last.
  std::uint64_t first = UINT64_MAX, last = 0;
  for (const auto& [id, t] : shown) {
    if (t.present_ns) first = std::min(first, *t.present_ns), last = std::max(last, *t.present_ns);
  }
  const std::uint64_t from = first + std::uint64_t(warmup) * 1'000'000'000ull;
  const std::uint64_t to = last > 1'000'000'000ull ? last - 1'000'000'000ull : 0;
  std::vector<double> latency;
  std::vector<std::uint64_t> presented_steady;
  for (const auto& [id, t] : shown) {
    if (t.present_ns && *t.present_ns >= from && *t.present_ns <= to) presented_steady.push_back(*t.present_ns);
  }
  const auto [freeze_count, longest_gap] = freezes(presented_steady);
  // The legs of each presented frame: capture to encode, encode, to send, send to receive (the
  // transport), receive to decoded, decoded to shown.
  std::vector<double> legs[6];
  std::size_t sent_steady = 0, dropped = 0;
  for (const auto& [id, h] : sent) {
    if (!h.capture_ns || !h.send_ns || *h.send_ns < from || *h.send_ns > to) continue;
    ++sent_steady;
    auto c = shown.find(id);
    if (c == shown.end() || !c->second.present_ns) {
      ++dropped;
      continue;
    }
    latency.push_back(double(*c->second.present_ns - std::min(*c->second.present_ns, *h.capture_ns)) / 1e6);
    const std::optional<std::uint64_t> points[7] = {h.capture_ns,       h.encode_submit_ns, h.encode_done_ns,
                                                    h.send_ns,          c->second.recv_ns,  c->second.decode_done_ns,
                                                    c->second.present_ns};
    for (int i = 0; i < 6; ++i) {
      if (points[i] && points[i + 1]) legs[i].push_back(double(*points[i + 1] - std::min(*points[i + 1], *points[i])) / 1e6);
    }
  }
  const double window_s = to > from ? double(to - from) / 1e9 : 0;
  std::printf("engine bench: 1920x1080 moving pattern, balanced (1080p60), WebRTC on loopback, %d s steady\n", seconds);
  if (outage) {
    std::printf("  scenario: signaling outage, every packet to the service dropped for %lld s from %lld s into "
                "the steady state\n",
                static_cast<long long>(outage->length.count()), static_cast<long long>(outage->after.count()));
  } else {
    std::printf("  scenario: clean\n");
  }
  std::printf("  machine: %s\n", bench::machine_state().c_str());
  std::printf("  frames sent %zu (%.1f fps), presented %zu, dropped at steady state %zu\n", sent_steady,
              window_s > 0 ? double(sent_steady) / window_s : 0.0, latency.size(), dropped);
  std::printf("  frames presented at steady state %zu (%.1f fps); freezes over 200 ms: %zu, longest gap %.0f ms\n",
              presented_steady.size(), window_s > 0 ? double(presented_steady.size()) / window_s : 0.0, freeze_count,
              longest_gap);
  std::printf("  capture-to-present latency: median %.2f ms, p95 %.2f ms, max %.2f ms (target: median <= 12, p95 <= 25)\n",
              pct(latency, 0.5), pct(latency, 0.95), latency.empty() ? 0.0 : *std::max_element(latency.begin(), latency.end()));
  std::printf("  legs (median / p95 ms): capture->encode %.2f/%.2f, encode %.2f/%.2f, encode->send %.2f/%.2f, "
              "send->receive %.2f/%.2f, receive->decoded %.2f/%.2f, decoded->shown %.2f/%.2f\n",
              pct(legs[0], 0.5), pct(legs[0], 0.95), pct(legs[1], 0.5), pct(legs[1], 0.95), pct(legs[2], 0.5),
              pct(legs[2], 0.95), pct(legs[3], 0.5), pct(legs[3], 0.95), pct(legs[4], 0.5), pct(legs[4], 0.95),
              pct(legs[5], 0.5), pct(legs[5], 0.95));
  std::printf("  %s\n  %s\n", host_line.c_str(), ctl_line.c_str());
  if (arg(argc, argv, "--keep", "") == "yes") {
    std::printf("  reports kept in %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string child = arg(argc, argv, "--child", "");
  if (child == "host") return run_host(argc, argv);
  if (child == "controller") return run_controller(argc, argv);
  const std::string scenario = arg(argc, argv, "--scenario", "all");
  int failed = 0;
  if (scenario == "clean" || scenario == "all") failed |= run_scenario(argc, argv, std::nullopt);
  if (scenario == "signaling-outage" || scenario == "all") failed |= run_scenario(argc, argv, SignalingOutage{});
  return failed;
}
