// A host engine and a controller engine, each in its own process on its own private X server, meet
// through the local development service and stream the host's 1920x1080 screen (a moving test
// pattern: text-like blocks and a moving, colour-changing window) over the WebRTC transport, once per
// scenario:
//   - on plain loopback at the balanced preset (1080p60);
//   - through an emulated link on both transports' UDP (10 ms each way with 2 ms of jitter, seeded
//     random loss per direction): clean, 3 % and 10 % loss, each at the low preset (720p30) and at
//     balanced (1080p60), and a 2 Mbit/s bottleneck with a 50 ms queue at auto quality;
//   - a signaling outage: both engines reach the service through a relay that drops every packet for
//     15 s in the middle of the session (the peers' link untouched, plain loopback), so that the
//     figures show whether the session streams on through it.
// From the engines' frame_timing records it prints, per scenario, the frames sent and presented at
// steady state, the freezes (gaps over 200 ms between presented frames) and the longest gap, the
// capture-to-present latency per frame (median, p95, maximum) and its legs, the host's key frames, CPU
// in cores and peak resident memory, and the machine's load before and after the scenario.
//
//   engine_bench [--scenario NAME|all|list] [--seconds N] [--warmup N] [--keep yes]
//   (--keep leaves the metrics reports; --scenario list prints the scenario names)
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
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/machine_state.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_platform.hpp"
#include "jsonio/value.hpp"
#include "netsim/link.hpp"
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

// The emulated link of a scenario: "" for none, else "loss,delay_ms,jitter_ms,rate_kbps,seed". Each
// side's outgoing direction draws its loss from its own seed (`seed_offset` apart).
std::optional<netsim::LinkConfig> parse_link(const std::string& text, std::uint64_t seed_offset) {
  if (text.empty()) return std::nullopt;
  double loss = 0;
  long delay = 0, jitter = 0, rate = 0;
  unsigned long long seed = 1;
  if (std::sscanf(text.c_str(), "%lf,%ld,%ld,%ld,%llu", &loss, &delay, &jitter, &rate, &seed) != 5) return std::nullopt;
  netsim::LinkConfig link;
  link.loss = loss;
  link.delay = std::chrono::milliseconds(delay);
  link.jitter = std::chrono::milliseconds(jitter);
  link.keep_order = true;  // jitter on a path, not reordering
  link.rate_bps = static_cast<std::uint64_t>(rate) * 1000;
  if (rate > 0) link.queue_bytes = netsim::LinkConfig::queue_for(link.rate_bps, std::chrono::milliseconds(50));
  link.seed = seed + seed_offset;
  return link;
}

protocol::QualityPreset parse_quality(const std::string& text) {
  if (text == "low") return protocol::QualityPreset::Low;
  if (text == "auto") return protocol::QualityPreset::Auto;
  return protocol::QualityPreset::Balanced;
}

engine::EngineConfig config_for(const std::string& id, std::uint64_t seed_offset, int argc, char** argv) {
  engine::EngineConfig c;
  c.device_id = id;
  c.viewer_title = "engine bench";
  c.metrics_dir = arg(argc, argv, "--metrics", "");
  c.signaling = node::RemoteSignaling::start(
      node::RemoteSignaling::new_config(arg(argc, argv, "--base-url", ""), id, "bench-token-" + id));
  c.inject_input = false;
  c.quality = parse_quality(arg(argc, argv, "--quality", "balanced"));
  c.clock_start = base::Instant(std::chrono::nanoseconds(std::stoll(arg(argc, argv, "--anchor", "0"))));
  engine::LinuxPlatformOptions platform;
  platform.display = arg(argc, argv, "--display", "");
  platform.transport_config = transport::TransportConfig::loopback();
  platform.transport_config->emulated_link = parse_link(arg(argc, argv, "--link", ""), seed_offset);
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
  auto handle = engine::start_engine(config_for(kHostId, 0, argc, argv));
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
  std::printf("host cpu_cores %.2f peak_rss_mb %.1f captured %llu encoded %llu key_frames %llu\n",
              wall > 0 ? cpu / wall : 0.0, double(usage.ru_maxrss) / 1024.0,
              static_cast<unsigned long long>(s.counters.frames_captured),
              static_cast<unsigned long long>(s.counters.frames_encoded),
              static_cast<unsigned long long>(s.counters.keyframes));
  std::fflush(stdout);
  return 0;
}

int run_controller(int argc, char** argv) {
  auto handle = engine::start_engine(config_for(kControllerId, 1000, argc, argv));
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
    auto parsed = jsonio::parse_value(line);
    if (!parsed.ok() || !parsed->is_object() || parsed->value("origin", "") != origin) continue;
    const nlohmann::json& j = *parsed;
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

// A signaling outage: from `after` past the steady state's start, for `length`, every packet between
// the engines and the service is dropped.
struct SignalingOutage {
  std::chrono::seconds after{3};
  std::chrono::seconds length{15};
};

// One row of the bench: the preset both engines ask for, the emulated link of both transports, and
// whether the service is cut off in the middle.
struct Scenario {
  const char* name;
  const char* title;
  const char* quality;  // low (720p30), balanced (1080p60), auto
  const char* link;     // "" (plain loopback) or "loss,delay_ms,jitter_ms,rate_kbps,seed"
  std::optional<SignalingOutage> outage;
};

const Scenario kScenarios[] = {
    {"loopback", "loopback, 1080p60", "balanced", "", std::nullopt},
    {"clean-30", "20 ms RTT, no loss, 720p30", "low", "0,10,2,0,11", std::nullopt},
    {"clean-60", "20 ms RTT, no loss, 1080p60", "balanced", "0,10,2,0,12", std::nullopt},
    {"loss3-30", "20 ms RTT, 3 % loss, 720p30", "low", "0.03,10,2,0,13", std::nullopt},
    {"loss3-60", "20 ms RTT, 3 % loss, 1080p60", "balanced", "0.03,10,2,0,14", std::nullopt},
    {"loss10-30", "20 ms RTT, 10 % loss, 720p30", "low", "0.10,10,2,0,15", std::nullopt},
    {"loss10-60", "20 ms RTT, 10 % loss, 1080p60", "balanced", "0.10,10,2,0,16", std::nullopt},
    {"cap2m", "20 ms RTT, 2 Mbit/s with a 50 ms queue, auto", "auto", "0,10,2,2000,17", std::nullopt},
    {"signaling-outage", "loopback, 1080p60, every packet to the service dropped for 15 s from 3 s into the steady state",
     "balanced", "", SignalingOutage{}},
};

struct Figures {
  std::size_t sent = 0, presented = 0, presented_steady = 0, freezes = 0;
  double window_s = 0, longest_gap_ms = 0;
  std::vector<double> latency;
  std::vector<double> legs[6];
  std::string host_line, controller_line, machine_before, machine_after;
};

// run_scenario(): one host and one controller engine stream through the scenario; false when a child
// failed (its message is printed). `service_port` is the service's own port; a scenario with an
// outage reaches it through a relay of its own.
bool run_scenario(const Scenario& scenario, const std::string& self, std::uint16_t service_port,
                  const std::string& host_display, const std::string& ctl_display, const std::filesystem::path& dir,
                  int seconds, int warmup, Figures& f) {
  std::string base_url = "http://127.0.0.1:" + std::to_string(service_port);
  std::unique_ptr<testsupport::TcpProxy> relay;
  if (scenario.outage) {
    auto started = testsupport::TcpProxy::start(service_port);
    if (!started.ok()) {
      std::printf("  %s: relay: %s\n", scenario.name, started.error().message.c_str());
      return false;
    }
    relay = std::move(started).value();
    base_url = relay->base_url();
    // The outage and a few seconds after it lie inside the steady window.
    seconds = std::max<int>(seconds, int((scenario.outage->after + scenario.outage->length).count()) + 5);
  }
  f.machine_before = bench::machine_state();
  const std::string anchor = std::to_string(SteadyClock::now().time_since_epoch().count());
  const std::vector<std::string> common = {"--base-url", base_url, "--anchor", anchor, "--seconds",
                                           std::to_string(seconds), "--warmup", std::to_string(warmup),
                                           "--quality", scenario.quality, "--link", scenario.link};
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), common.begin(), common.end());
    return a;
  };
  const auto host_dir = dir / scenario.name / "host", ctl_dir = dir / scenario.name / "controller";
  Child host = spawn(with({self, "--child", "host", "--display", host_display, "--metrics", host_dir.string()}));
  if (read_line(host.out) != "online") {
    std::printf("  %s: host engine did not come online\n", scenario.name);
    return false;
  }
  Child ctl = spawn(with({self, "--child", "controller", "--display", ctl_display, "--metrics", ctl_dir.string()}));
  if (read_line(ctl.out) != "connected") {
    std::printf("  %s: the controller engine did not connect\n", scenario.name);
    return false;
  }
  if (relay) {
    std::this_thread::sleep_for(std::chrono::seconds(warmup) + scenario.outage->after);
    relay->set_mode(testsupport::TcpProxy::Mode::Drop);
    std::this_thread::sleep_for(scenario.outage->length);
    relay->set_mode(testsupport::TcpProxy::Mode::Forward);
  }
  f.controller_line = read_line(ctl.out);
  int status = 0;
  waitpid(ctl.pid, &status, 0);
  f.host_line = read_line(host.out);
  waitpid(host.pid, &status, 0);
  f.machine_after = bench::machine_state();
  if (f.controller_line.empty() || f.host_line.empty()) {
    std::printf("  %s: a child failed (controller: \"%s\", host: \"%s\")\n", scenario.name, f.controller_line.c_str(),
                f.host_line.c_str());
    return false;
  }

  const auto sent = read_timings(host_dir / "m4-app-bench-host.jsonl", "host");
  const auto shown = read_timings(ctl_dir / "m4-app-bench-controller.jsonl", "controller");
  // Steady state: from `warmup` seconds after the first presented frame to one second before the last.
  std::uint64_t first = UINT64_MAX, last = 0;
  for (const auto& [id, t] : shown) {
    if (t.present_ns) first = std::min(first, *t.present_ns), last = std::max(last, *t.present_ns);
  }
  const std::uint64_t from = first + std::uint64_t(warmup) * 1'000'000'000ull;
  const std::uint64_t to = last > 1'000'000'000ull ? last - 1'000'000'000ull : 0;
  std::vector<std::uint64_t> shown_at;
  for (const auto& [id, t] : shown) {
    if (t.present_ns && *t.present_ns >= from && *t.present_ns <= to) shown_at.push_back(*t.present_ns);
  }
  f.presented_steady = shown_at.size();
  std::tie(f.freezes, f.longest_gap_ms) = freezes(std::move(shown_at));
  // The legs of each presented frame: capture to encode, encode, to send, send to receive (the
  // transport), receive to decoded, decoded to shown.
  for (const auto& [id, h] : sent) {
    if (!h.capture_ns || !h.send_ns || *h.send_ns < from || *h.send_ns > to) continue;
    ++f.sent;
    auto c = shown.find(id);
    if (c == shown.end() || !c->second.present_ns) continue;
    ++f.presented;
    f.latency.push_back(double(*c->second.present_ns - std::min(*c->second.present_ns, *h.capture_ns)) / 1e6);
    const std::optional<std::uint64_t> points[7] = {h.capture_ns,       h.encode_submit_ns, h.encode_done_ns,
                                                    h.send_ns,          c->second.recv_ns,  c->second.decode_done_ns,
                                                    c->second.present_ns};
    for (int i = 0; i < 6; ++i) {
      if (points[i] && points[i + 1]) f.legs[i].push_back(double(*points[i + 1] - std::min(*points[i + 1], *points[i])) / 1e6);
    }
  }
  f.window_s = to > from ? double(to - from) / 1e9 : 0;
  return true;
}

void print_figures(const Scenario& scenario, const Figures& f) {
  std::printf("%s (%s):\n", scenario.name, scenario.title);
  std::printf("  machine before: %s\n  machine after:  %s\n", f.machine_before.c_str(), f.machine_after.c_str());
  std::printf("  frames sent %zu (%.1f fps), presented %zu (%.1f %%); presented at steady state %zu (%.1f fps)\n",
              f.sent, f.window_s > 0 ? double(f.sent) / f.window_s : 0.0, f.presented,
              f.sent > 0 ? 100.0 * double(f.presented) / double(f.sent) : 0.0, f.presented_steady,
              f.window_s > 0 ? double(f.presented_steady) / f.window_s : 0.0);
  std::printf("  freezes over 200 ms %zu, longest gap %.0f ms\n", f.freezes, f.longest_gap_ms);
  std::printf("  capture-to-present: median %.2f ms, p95 %.2f ms, max %.2f ms\n", pct(f.latency, 0.5),
              pct(f.latency, 0.95), f.latency.empty() ? 0.0 : *std::max_element(f.latency.begin(), f.latency.end()));
  std::printf("  legs (median / p95 ms): capture->encode %.2f/%.2f, encode %.2f/%.2f, encode->send %.2f/%.2f, "
              "send->receive %.2f/%.2f, receive->decoded %.2f/%.2f, decoded->shown %.2f/%.2f\n",
              pct(f.legs[0], 0.5), pct(f.legs[0], 0.95), pct(f.legs[1], 0.5), pct(f.legs[1], 0.95), pct(f.legs[2], 0.5),
              pct(f.legs[2], 0.95), pct(f.legs[3], 0.5), pct(f.legs[3], 0.95), pct(f.legs[4], 0.5), pct(f.legs[4], 0.95),
              pct(f.legs[5], 0.5), pct(f.legs[5], 0.95));
  std::printf("  %s\n  %s\n", f.host_line.c_str(), f.controller_line.c_str());
  std::fflush(stdout);
}

int run_parent(int argc, char** argv) {
  const int seconds = std::stoi(arg(argc, argv, "--seconds", "10"));
  const int warmup = std::stoi(arg(argc, argv, "--warmup", "5"));
  const std::string only = arg(argc, argv, "--scenario", "all");
  if (only == "list") {
    for (const Scenario& sc : kScenarios) std::printf("%-16s %s\n", sc.name, sc.title);
    return 0;
  }
  if (only != "all" && std::none_of(std::begin(kScenarios), std::end(kScenarios),
                                    [&](const Scenario& sc) { return only == sc.name; })) {
    std::printf("unknown scenario \"%s\" (--scenario list names them)\n", only.c_str());
    return 2;
  }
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
  const auto dir = std::filesystem::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Pattern pattern(host_x->display());

  std::printf("engine bench: 1920x1080 moving pattern, two engines over the WebRTC transport, %d s steady per scenario "
              "(loopback target: median <= 12 ms, p95 <= 25 ms; lossy links: >= 95 %% presented and no freeze over "
              "200 ms at 3 %%, >= 80 %% presented at 10 %%)\n",
              seconds);
  int failed = 0;
  for (const Scenario& scenario : kScenarios) {
    if (only != "all" && only != scenario.name) continue;
    Figures f;
    if (!run_scenario(scenario, argv[0], *port, host_x->display(), ctl_x->display(), dir, seconds, warmup, f)) {
      ++failed;
      continue;
    }
    print_figures(scenario, f);
  }
  if (arg(argc, argv, "--keep", "") == "yes") {
    std::printf("  reports kept in %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string child = arg(argc, argv, "--child", "");
  if (child == "host") return run_host(argc, argv);
  if (child == "controller") return run_controller(argc, argv);
  return run_parent(argc, argv);
}
