// A host engine and a controller engine, each in its own process on its own private X server, meet
// through the local development service and stream the host's 1920x1080 screen over the WebRTC
// transport, once per scenario. The screen is a light picture (text-like blocks and a moving,
// colour-changing window, about 2 Mbit/s at 1080p60), or, in the "desktop" scenarios, a desktop whose
// frames are as large as the balanced preset's rate makes them (a video playing in a browser window:
// 6 Mbit/s at 60 fps, about 12.5 KB a frame, with a key frame every two seconds). Scenarios:
//   - on plain loopback at the balanced preset (1080p60), with the light picture and with the desktop,
//     each idle and beside a load of four busy threads that the bench starts in its own process;
//   - through an emulated link on both transports' UDP (10 ms each way with 2 ms of jitter, seeded
//     random loss per direction): clean, 3 % and 10 % loss, each at the low preset (720p30) and at
//     balanced (1080p60), and a 2 Mbit/s bottleneck with a 50 ms queue at auto quality;
//   - 10 % loss for 120 s at every preset (low, balanced, high, auto), where the picture must stay
//     fresh to the end;
//   - quality changes during a session (to high, back to balanced, balanced again, low, balanced),
//     each one's freeze;
//   - three 3 s outages of the link (both directions) and the first picture after each;
//   - a path MTU black hole: for 15 s the link (both directions) drops every UDP packet over 1000
//     bytes, so that connection checks, RTCP and data-channel messages pass and full video packets do
//     not; how long the picture was stuck, and whether the controller's status said so within 1.5 s;
//   - a signaling outage: both engines reach the service through a relay that drops every packet for
//     15 s in the middle of the session (the peers' link untouched, plain loopback), so that the
//     figures show whether the session streams on through it.
// From the engines' frame_timing records it prints, per scenario, the frames sent and presented at
// steady state, the freezes (gaps over 200 ms between presented frames) and the longest gap, the
// capture-to-present latency per frame (median, p95, maximum) and its legs, the picture's age on the
// viewer over the last 20 s (median, p95, maximum), the host's frames and key frames, the rate it sent
// and its average frame, the video packets the controller received and how many came twice (a resend
// whose original, or an earlier resend, had arrived: "repeated", with their share), CPU in cores of
// each engine and of both together, peak resident memory, and the machine's load before and after the
// scenario.
//
//   engine_bench [--scenario NAME|all|list] [--seconds N] [--warmup N] [--keep yes|no]
//   (--keep yes leaves the metrics reports; --scenario list prints the scenario names; a scenario with
//   a length of its own streams that long whatever --seconds says). Any other argument is refused with
//   this usage and exit status 2.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../common/bench_flags.hpp"
#include "../common/busy_load.hpp"
#include "../common/machine_state.hpp"
#include "../media/desktop_scenes.hpp"
#include "dev_server/http_server.hpp"
#include "dev_server/signal_service.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "frame_figures.hpp"
#include "netsim/link.hpp"
#include "session_runtime/forwarding_transport.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "tcp_proxy.hpp"
#include "transport_webrtc/webrtc_transport.hpp"
#include "xvfb_server.hpp"

#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const char* const kHostId = "bench-host";
const char* const kControllerId = "bench-controller";

constexpr std::string_view kUsage = "engine_bench [--scenario NAME|all|list] [--seconds N] [--warmup N] [--keep yes|no]";
constexpr base::FlagSpec kParentFlags[] = {{"--scenario", true}, {"--seconds", true}, {"--warmup", true}, {"--keep", true}};
// What the bench hands its engine processes ("--child host|controller" first).
constexpr base::FlagSpec kChildFlags[] = {
    {"--child", true},   {"--base-url", true}, {"--anchor", true},  {"--seconds", true},     {"--warmup", true},
    {"--quality", true}, {"--link", true},     {"--outages", true}, {"--size-limits", true}, {"--script", true},
    {"--display", true}, {"--metrics", true}};

bool is_child(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "--child") == 0; }

base::Result<bench::BenchFlags> flags_of(int argc, char** argv) {
  if (is_child(argc, argv)) return bench::BenchFlags::read(argc, argv, kChildFlags);
  return bench::BenchFlags::read(argc, argv, kParentFlags);
}

// arg() is the last value of `name` on a command line that main() has checked.
std::string arg(int argc, char** argv, const char* name, const std::string& fallback) {
  auto flags = flags_of(argc, argv);
  return flags.ok() ? flags->value(name, fallback) : fallback;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- one engine per child process ----

// The emulated link of a scenario: "" for none, else "loss,delay_ms,jitter_ms,rate_kbps,seed". Each
// side's outgoing direction draws its loss from its own seed (`seed_offset` apart). `outages` is
// "from_ms+length_ms,..." and `size_limits` "from_ms+length_ms:max_bytes,...", counted from the
// engines' clock start, `anchor`.
std::optional<netsim::LinkConfig> parse_link(const std::string& text, std::uint64_t seed_offset,
                                             const std::string& outages, const std::string& size_limits,
                                             base::Instant anchor) {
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
  for (std::size_t at = 0; at < outages.size();) {
    long from = 0, length = 0;
    if (std::sscanf(outages.c_str() + at, "%ld+%ld", &from, &length) != 2) break;
    link.outages.push_back({anchor + std::chrono::milliseconds(from), anchor + std::chrono::milliseconds(from + length)});
    const std::size_t comma = outages.find(',', at);
    at = comma == std::string::npos ? outages.size() : comma + 1;
  }
  for (std::size_t at = 0; at < size_limits.size();) {
    long from = 0, length = 0;
    unsigned long bytes = 0;
    if (std::sscanf(size_limits.c_str() + at, "%ld+%ld:%lu", &from, &length, &bytes) != 3) break;
    link.size_limits.push_back(
        {anchor + std::chrono::milliseconds(from), anchor + std::chrono::milliseconds(from + length), bytes});
    const std::size_t comma = size_limits.find(',', at);
    at = comma == std::string::npos ? size_limits.size() : comma + 1;
  }
  return link;
}

protocol::QualityPreset parse_quality(const std::string& text) {
  if (text == "low") return protocol::QualityPreset::Low;
  if (text == "high") return protocol::QualityPreset::High;
  if (text == "auto") return protocol::QualityPreset::Auto;
  return protocol::QualityPreset::Balanced;
}

base::Instant anchor_of(int argc, char** argv) {
  return base::Instant(std::chrono::nanoseconds(std::stoll(arg(argc, argv, "--anchor", "0"))));
}

// The controller's video packets as its transport last counted them: those received, and the copies
// of packets that had come already (resends that crossed their original), which SRTP refused.
struct RepeatCount {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> repeated{0};
};

// RepeatWatch keeps the controller transport's counts as the engine reads its statistics (once a
// second), and once more as the session closes it.
class RepeatWatch final : public node::ForwardingTransport {
 public:
  RepeatWatch(std::unique_ptr<node::SessionTransport> inner, std::shared_ptr<RepeatCount> count)
      : ForwardingTransport(std::move(inner)), count_(std::move(count)) {}
  base::Result<node::TransportStats> stats() override {
    auto s = inner().stats();
    if (s.ok()) {
      count_->received = s->packets_received.value_or(0);
      count_->repeated = s->packets_duplicated.value_or(0);
    }
    return s;
  }
  void close() override {
    stats().ignore_error();  // what came since the engine last asked; a closing transport has none
    inner().close();
  }

 private:
  std::shared_ptr<RepeatCount> count_;
};

// `repeats`: the controller's transport is watched for repeated packets.
engine::EngineConfig config_for(const std::string& id, std::uint64_t seed_offset, int argc, char** argv,
                                std::shared_ptr<RepeatCount> repeats = nullptr) {
  engine::EngineConfig c;
  c.device_id = id;
  c.viewer_title = "engine bench";
  c.metrics_dir = arg(argc, argv, "--metrics", "");
  c.signaling = node::RemoteSignaling::start(
      node::RemoteSignaling::new_config(arg(argc, argv, "--base-url", ""), id, "bench-token-" + id));
  c.inject_input = false;
  c.quality = parse_quality(arg(argc, argv, "--quality", "balanced"));
  c.clock_start = anchor_of(argc, argv);
  engine::LinuxPlatformOptions platform;
  platform.display = arg(argc, argv, "--display", "");
  platform.transport_config = transport::TransportConfig::loopback();
  platform.transport_config->emulated_link =
      parse_link(arg(argc, argv, "--link", ""), seed_offset, arg(argc, argv, "--outages", ""),
                 arg(argc, argv, "--size-limits", ""), *c.clock_start);
  if (repeats) {
    platform.transport = [config = *platform.transport_config,
                          repeats](node::MachineRole) -> base::Result<std::unique_ptr<node::SessionTransport>> {
      transport::TransportConfig controller = config;
      controller.tuning.reset();  // as the platform builds it: only the host sends video
      auto built = transport::WebRtcTransport::create(transport::TransportRole::Controller, std::move(controller));
      if (!built.ok()) return std::move(built).error();
      return std::unique_ptr<node::SessionTransport>(std::make_unique<RepeatWatch>(std::move(built).value(), repeats));
    };
  }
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

// The quality changes of the "quality" script, seconds after the warm-up: away from the preset and
// back, a change to the settings in force, and down.
struct QualityStep {
  int at_s;
  engine::QualityPreset preset;
  const char* name;
};
const QualityStep kQualitySteps[] = {{3, engine::QualityPreset::High, "high"},
                                     {9, engine::QualityPreset::Balanced, "balanced"},
                                     {15, engine::QualityPreset::Balanced, "balanced"},
                                     {21, engine::QualityPreset::Low, "low"},
                                     {27, engine::QualityPreset::Balanced, "balanced"}};

// The path MTU black hole of the "MtuHole" script, counted from the engines' clock start: every UDP
// packet over 1000 bytes is dropped for 15 s, both ways.
struct MtuHole {
  int from_ms;
  int length_ms;
  std::size_t max_bytes;
};
constexpr MtuHole kMtuHole{22000, 15000, 1000};

// What the controller's status said of its picture: when it first said the picture stalled after
// `from_ns` (engines' clock), the longest stall it gave, and whether the link was ever said to be
// interrupted.
struct PictureStatus {
  std::uint64_t from_ns = 0;
  std::optional<std::uint64_t> first_stalled_ns;
  std::uint64_t max_stalled_ms = 0;
  bool link_interrupted = false;

  void note(const engine::EngineStatus& s, std::uint64_t now_ns) {
    if (now_ns < from_ns) return;
    link_interrupted = link_interrupted || s.link_interrupted;
    if (!s.viewer_picture_stalled_ms) return;
    if (!first_stalled_ns) first_stalled_ns = now_ns;
    max_stalled_ms = std::max(max_stalled_ms, *s.viewer_picture_stalled_ms);
  }
  // line(): "picture-status <first stalled ns or -> <longest stall ms> <link interrupted 0 or 1>".
  std::string line() const {
    return "picture-status " + (first_stalled_ns ? std::to_string(*first_stalled_ns) : std::string("-")) + " " +
           std::to_string(max_stalled_ms) + " " + (link_interrupted ? "1" : "0");
  }
};

int run_controller(int argc, char** argv) {
  auto repeats = std::make_shared<RepeatCount>();
  auto handle = engine::start_engine(config_for(kControllerId, 1000, argc, argv, repeats));
  auto events = *handle.take_events();
  const base::Instant anchor = anchor_of(argc, argv);
  const auto warmup = std::chrono::seconds(std::stoi(arg(argc, argv, "--warmup", "5")));
  const auto stream = warmup + std::chrono::seconds(std::stoi(arg(argc, argv, "--seconds", "10")));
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
  // The status is watched from the hole's start (or the stream's, without one).
  PictureStatus picture;
  if (arg(argc, argv, "--script", "") == "mtu-hole") picture.from_ns = std::uint64_t(kMtuHole.from_ms) * 1'000'000;
  const auto idle = [&](const engine::EngineStatus& s) {
    picture.note(s, std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(base::monotonic_now() - anchor).count()));
    return false;
  };
  const auto streaming_from = SteadyClock::now();
  // CPU over the stream after the warm-up, as the host counts it.
  wait_status(handle, events, idle, warmup);
  const double cpu0 = cpu_seconds();
  const auto wall0 = SteadyClock::now();
  // Each change: "<ns on the engines' clock>:<preset>", sent with the command.
  std::string changes;
  if (arg(argc, argv, "--script", "") == "quality") {
    for (const QualityStep& step : kQualitySteps) {
      const auto due = streaming_from + warmup + std::chrono::seconds(step.at_s);
      wait_status(handle, events, idle, std::chrono::duration_cast<std::chrono::seconds>(due - SteadyClock::now()));
      while (SteadyClock::now() < due) std::this_thread::sleep_for(1ms);
      const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(base::monotonic_now() - anchor).count();
      handle.send(engine::EngineCommand::SetQuality{step.preset}).ignore_error();
      changes += (changes.empty() ? "" : ",") + std::to_string(at) + ":" + step.name;
    }
  }
  const auto left = streaming_from + stream - SteadyClock::now();
  if (left > 0s) wait_status(handle, events, idle, std::chrono::duration_cast<std::chrono::seconds>(left));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - wall0).count();
  const engine::EngineStatus s = handle.status();
  handle.send(engine::EngineCommand::Disconnect{}).ignore_error();
  wait_status(handle, events, [](const engine::EngineStatus& st) { return st.controller_state != "Connected"; }, 10s);
  handle.shutdown();
  std::printf("%s\n", picture.line().c_str());
  std::printf("changes %s\n", changes.c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t received = repeats->received, repeated = repeats->repeated;
  std::printf("controller cpu_cores %.2f peak_rss_mb %.1f presented %llu video_packets %llu repeated %llu (%.2f %%)\n",
              wall > 0 ? cpu / wall : 0.0, double(usage.ru_maxrss) / 1024.0,
              static_cast<unsigned long long>(s.counters.frames_presented), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(repeated), received > 0 ? 100.0 * double(repeated) / double(received) : 0.0);
  std::fflush(stdout);
  return 0;
}

// ---- the parent: service, X servers, pattern, children, figures ----

// What the host's screen shows: the light picture (text-like blocks and a moving block), or a desktop
// whose frames are as large as the balanced preset's rate makes them.
enum class Screen { Light, Desktop };

// Paints the screen 60 times a second. The light picture is text-like blocks on a light background
// and a moving, colour-changing block; what the block uncovers is painted again, so every scenario
// streams the same screen. The desktop is the media bench's video playing in a browser window.
class Pattern {
 public:
  Pattern(const std::string& display, Screen screen) : thread_([this, display, screen] { run(display, screen); }) {}
  ~Pattern() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& name, Screen screen) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return;
    const int scr = DefaultScreen(d);
    const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
    Window root = RootWindow(d, scr);
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::unique_ptr<media_bench::DesktopScene> scene;
    if (screen == Screen::Desktop) scene = media_bench::make_scene(media_bench::SceneKind::VideoPlaying, w, h);
    if (!scene) text(d, root, gc, 0, 0, w, h);
    auto next = SteadyClock::now();
    for (int t = 0; !stop_; ++t) {
      if (scene) {
        scene->draw(d, t);
      } else {
        text(d, root, gc, ((t - 1) * 7) % (w - 320), ((t - 1) * 3) % (h - 200), 320, 200);
        XSetForeground(d, gc, 0x3070C0 + (t * 1337) % 0x3F);
        XFillRectangle(d, root, gc, (t * 7) % (w - 320), (t * 3) % (h - 200), 320, 200);
        XFlush(d);
      }
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    scene.reset();
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  // text(): the rectangle at (x, y), w x h, as it is first painted: dark text-like blocks on a light
  // background.
  static void text(Display* d, Window root, GC gc, int x, int y, int w, int h) {
    XSetForeground(d, gc, 0xE8E8E8);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetForeground(d, gc, 0x202020);
    for (int by = y - y % 18; by < y + h; by += 18) {
      for (int bx = x - x % 9; bx < x + w; bx += 9) {
        if ((bx * 31 + by * 17) % 7 != 0) continue;
        // Clipped to the rectangle, so the moving block's neighbours stay as they are.
        const int x0 = std::max(bx, x), y0 = std::max(by, y);
        const int x1 = std::min(bx + 7, x + w), y1 = std::min(by + 12, y + h);
        if (x1 > x0 && y1 > y0) XFillRectangle(d, root, gc, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0));
      }
    }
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

// A signaling outage: from `after` past the steady state's start, for `length`, every packet between
// the engines and the service is dropped.
struct SignalingOutage {
  std::chrono::seconds after{3};
  std::chrono::seconds length{15};
};

// What a scenario's controller does besides streaming: nothing, the quality changes of
// kQualitySteps, or nothing while its link goes down three times (kLinkOutages) or carries only small
// packets for a while (kMtuHole).
enum class Script { StreamOnly, Quality, LinkOutages, MtuHole };

// The link outages of the "LinkOutages" script, counted from the engines' clock start (both engines
// are streaming by the first one even on a loaded machine).
struct LinkOutage {
  int from_ms;
  int length_ms;
};
const LinkOutage kLinkOutages[] = {{22000, 3000}, {34000, 3000}, {46000, 3000}};

// One row of the bench: the preset both engines ask for, the emulated link of both transports,
// whether the service is cut off in the middle, what the controller does, how long it streams (0:
// --seconds), what the screen shows and how many busy threads the bench runs beside the engines.
struct Scenario {
  const char* name;
  const char* title;
  const char* quality;  // low (720p30), balanced (1080p60), high (1440p60), auto
  const char* link;     // "" (plain loopback) or "loss,delay_ms,jitter_ms,rate_kbps,seed"
  std::optional<SignalingOutage> outage = std::nullopt;
  Script script = Script::StreamOnly;
  int seconds = 0;
  Screen screen = Screen::Light;
  int busy_threads = 0;
};

// The load beside the engines in the "-load" scenarios.
constexpr int kBusyThreads = 4;

const Scenario kScenarios[] = {
    {"loopback", "loopback, 1080p60", "balanced", ""},
    {"loopback-load", "loopback, 1080p60, beside four busy threads", "balanced", "", std::nullopt, Script::StreamOnly, 0,
     Screen::Light, kBusyThreads},
    {"desktop", "loopback, 1080p60, a desktop of the preset's frame size", "balanced", "", std::nullopt,
     Script::StreamOnly, 0, Screen::Desktop},
    {"desktop-load", "loopback, 1080p60, a desktop of the preset's frame size, beside four busy threads", "balanced", "",
     std::nullopt, Script::StreamOnly, 0, Screen::Desktop, kBusyThreads},
    {"clean-30", "20 ms RTT, no loss, 720p30", "low", "0,10,2,0,11"},
    {"clean-60", "20 ms RTT, no loss, 1080p60", "balanced", "0,10,2,0,12"},
    {"loss3-30", "20 ms RTT, 3 % loss, 720p30", "low", "0.03,10,2,0,13"},
    {"loss3-60", "20 ms RTT, 3 % loss, 1080p60", "balanced", "0.03,10,2,0,14"},
    {"loss10-30", "20 ms RTT, 10 % loss, 720p30", "low", "0.10,10,2,0,15"},
    {"loss10-60", "20 ms RTT, 10 % loss, 1080p60", "balanced", "0.10,10,2,0,16"},
    {"cap2m", "20 ms RTT, 2 Mbit/s with a 50 ms queue, auto", "auto", "0,10,2,2000,17"},
    {"loss10-low-120", "20 ms RTT, 10 % loss, 720p30, 120 s", "low", "0.10,10,2,0,18", std::nullopt, Script::StreamOnly, 120},
    {"loss10-balanced-120", "20 ms RTT, 10 % loss, 1080p60, 120 s", "balanced", "0.10,10,2,0,19", std::nullopt,
     Script::StreamOnly, 120},
    {"loss10-high-120", "20 ms RTT, 10 % loss, 1440p60, 120 s", "high", "0.10,10,2,0,20", std::nullopt, Script::StreamOnly,
     120},
    {"loss10-auto-120", "20 ms RTT, 10 % loss, auto, 120 s", "auto", "0.10,10,2,0,21", std::nullopt, Script::StreamOnly, 120},
    {"quality-change", "20 ms RTT, no loss, balanced, then high, balanced, balanced again, low, balanced, 6 s apart",
     "balanced", "0,10,2,0,22", std::nullopt, Script::Quality, 32},
    {"outage", "20 ms RTT, no loss, 1080p60, the link down (both ways) for 3 s at 22, 34 and 46 s", "balanced",
     "0,10,2,0,23", std::nullopt, Script::LinkOutages, 0},
    {"signaling-outage", "loopback, 1080p60, every packet to the service dropped for 15 s from 3 s into the steady state",
     "balanced", "", SignalingOutage{}},
    {"mtu-hole", "20 ms RTT, no loss, 1080p60, every UDP packet over 1000 bytes dropped (both ways) for 15 s at 22 s",
     "balanced", "0,10,2,0,24", std::nullopt, Script::MtuHole, 0},
};

struct Figures {
  std::size_t sent = 0, presented = 0, presented_steady = 0, freezes = 0;
  double window_s = 0, longest_gap_ms = 0;
  std::vector<double> latency;
  std::vector<double> legs[6];
  bench::AgeFigures age;  // over the last 20 s of the steady state
  std::vector<double> send_kbps;  // the host's send rate, each second of the steady state
  std::vector<std::pair<std::string, double>> change_freezes;  // preset, longest gap (ms)
  std::vector<std::string> change_ends;  // per change: when its freeze began and the legs of the picture that ended it
  struct AfterOutage {
    std::optional<double> first_ms, first_new_ms;  // after the link's return
  };
  std::vector<AfterOutage> outages;
  // The MTU hole: the picture's longest freeze over it (the last picture before and the first after,
  // engines' clock), and what the controller's status said ("picture-status" line).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stuck;
  std::string host_line, controller_line, changes_line, picture_line, machine_before, machine_after;
};

// The "changes" line of the controller: each quality change's time and preset.
std::vector<std::pair<std::uint64_t, std::string>> parse_changes(const std::string& line) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  const std::string list = line.size() > 8 ? line.substr(8) : "";
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    const std::size_t colon = item.find(':');
    if (colon != std::string::npos) out.emplace_back(std::stoull(item.substr(0, colon)), item.substr(colon + 1));
    at = comma + 1;
  }
  return out;
}

// freeze_end(): where the longest gap after a change at `at` (within `window`) lies: when it began
// after the change, and the legs of the picture that ended it (capture to encoded, to sent, to
// received, to decoded, to shown), so that a freeze can be laid on the stage it waited for.
std::string freeze_end(const std::vector<bench::Shown>& shown, std::uint64_t at, std::uint64_t window) {
  std::size_t end = 0;
  std::uint64_t longest = 0;
  for (std::size_t i = 1; i < shown.size(); ++i) {
    const std::uint64_t a = *shown[i - 1].controller.present_ns, b = *shown[i].controller.present_ns;
    if (b <= at || a >= at + window || b - a <= longest) continue;
    longest = b - a;
    end = i;
  }
  if (end == 0) return "no gap";
  const auto ms = [](std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
    return from && to ? std::to_string(int(double(*to - std::min(*to, *from)) / 1e6 + 0.5)) : std::string("?");
  };
  const bench::Timing& c = shown[end].controller;
  std::string text = "began " + ms(at, shown[end - 1].controller.present_ns) + " ms after it, ended by a picture";
  if (const auto& h = shown[end].host) {
    text += " encoded " + ms(h->capture_ns, h->encode_done_ns) + ", sent " + ms(h->encode_done_ns, h->send_ns) +
            ", received " + ms(h->send_ns, c.recv_ns) + " ms later";
  }
  return text + ", decoded " + ms(c.recv_ns, c.decode_done_ns) + ", shown " + ms(c.decode_done_ns, c.present_ns) + " ms later";
}

// frame_figures(): the figures of the steady window [from, to] and of the scenario's script.
void frame_figures(const Scenario& scenario, const std::vector<bench::Timing>& sent,
                   const std::vector<bench::Shown>& shown, std::uint64_t from, std::uint64_t to, Figures& f) {
  std::vector<std::uint64_t> shown_at, all_shown;
  for (const auto& s : shown) {
    all_shown.push_back(*s.controller.present_ns);
    if (*s.controller.present_ns >= from && *s.controller.present_ns <= to) shown_at.push_back(*s.controller.present_ns);
  }
  f.presented_steady = shown_at.size();
  std::tie(f.freezes, f.longest_gap_ms) = bench::freezes(shown_at);
  for (const auto& h : sent) {
    if (h.capture_ns && h.send_ns && *h.send_ns >= from && *h.send_ns <= to) ++f.sent;
  }
  // The legs of each presented frame: capture to encode, encode, to send, send to receive (the
  // transport), receive to decoded, decoded to shown.
  for (const auto& s : shown) {
    if (!s.host || !s.host->capture_ns || !s.host->send_ns || *s.host->send_ns < from || *s.host->send_ns > to) continue;
    ++f.presented;
    const bench::Timing& h = *s.host;
    const bench::Timing& c = s.controller;
    f.latency.push_back(double(*c.present_ns - std::min(*c.present_ns, *h.capture_ns)) / 1e6);
    const std::optional<std::uint64_t> points[7] = {h.capture_ns, h.encode_submit_ns, h.encode_done_ns, h.send_ns,
                                                    c.recv_ns,    c.decode_done_ns,   c.present_ns};
    for (int i = 0; i < 6; ++i) {
      if (points[i] && points[i + 1]) f.legs[i].push_back(double(*points[i + 1] - std::min(*points[i + 1], *points[i])) / 1e6);
    }
  }
  f.window_s = to > from ? double(to - from) / 1e9 : 0;
  constexpr std::uint64_t kAgeWindow = 20'000'000'000ull;
  f.age = bench::picture_age(shown, to > from + kAgeWindow ? to - kAgeWindow : from, to);
  for (const auto& [at, preset] : parse_changes(f.changes_line)) {
    f.change_freezes.emplace_back(preset, bench::longest_gap_around(all_shown, at, 3'000'000'000ull));
    f.change_ends.push_back(freeze_end(shown, at, 3'000'000'000ull));
  }
  if (scenario.script == Script::MtuHole) {
    // The longest gap between pictures that began before the hole's end and ended after its start.
    const std::uint64_t from_ns = std::uint64_t(kMtuHole.from_ms) * 1'000'000;
    const std::uint64_t until_ns = std::uint64_t(kMtuHole.from_ms + kMtuHole.length_ms) * 1'000'000;
    for (std::size_t i = 1; i < all_shown.size(); ++i) {
      const std::uint64_t a = all_shown[i - 1], b = all_shown[i];
      if (a >= until_ns || b <= from_ns) continue;
      if (!f.stuck || b - a > f.stuck->second - f.stuck->first) f.stuck = std::pair{a, b};
    }
  }
  if (scenario.script == Script::LinkOutages) {
    for (const LinkOutage& o : kLinkOutages) {
      const std::uint64_t down = std::uint64_t(o.from_ms) * 1'000'000, back = std::uint64_t(o.from_ms + o.length_ms) * 1'000'000;
      Figures::AfterOutage a;
      if (auto s = bench::first_after(shown, back, 0)) a.first_ms = double(*s->controller.present_ns - back) / 1e6;
      if (auto s = bench::first_after(shown, back, down)) a.first_new_ms = double(*s->controller.present_ns - back) / 1e6;
      f.outages.push_back(a);
    }
  }
}

// run_scenario(): one host and one controller engine stream through the scenario; false when a child
// failed (its message is printed). `service_port` is the service's own port; a scenario with an
// outage reaches it through a relay of its own.
bool run_scenario(const Scenario& scenario, const std::string& self, std::uint16_t service_port,
                  const std::string& host_display, const std::string& ctl_display, const std::filesystem::path& dir,
                  int seconds, int warmup, Figures& f) {
  std::string base_url = "http://127.0.0.1:" + std::to_string(service_port);
  std::unique_ptr<testsupport::TcpProxy> relay;
  if (scenario.seconds > 0) seconds = scenario.seconds;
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
  std::string outages;
  if (scenario.script == Script::LinkOutages) {
    for (const LinkOutage& o : kLinkOutages) {
      outages += (outages.empty() ? "" : ",") + std::to_string(o.from_ms) + "+" + std::to_string(o.length_ms);
    }
    // Streams past the last outage's end, whenever the session started.
    seconds = std::max(seconds, (std::end(kLinkOutages) - 1)->from_ms / 1000 + 6);
  }
  std::string size_limits;
  if (scenario.script == Script::MtuHole) {
    size_limits = std::to_string(kMtuHole.from_ms) + "+" + std::to_string(kMtuHole.length_ms) + ":" +
                  std::to_string(kMtuHole.max_bytes);
    seconds = std::max(seconds, (kMtuHole.from_ms + kMtuHole.length_ms) / 1000 + 6);
  }
  Pattern pattern(host_display, scenario.screen);
  f.machine_before = bench::machine_state();
  // The load runs from before the engines start until both have ended.
  std::optional<bench::BusyLoad> load;
  if (scenario.busy_threads > 0) load.emplace(scenario.busy_threads);
  const auto anchor_at = SteadyClock::now();
  const std::string anchor = std::to_string(anchor_at.time_since_epoch().count());
  const std::vector<std::string> common = {"--base-url", base_url, "--anchor", anchor, "--seconds",
                                           std::to_string(seconds), "--warmup", std::to_string(warmup),
                                           "--quality", scenario.quality, "--link", scenario.link,
                                           "--outages", outages, "--size-limits", size_limits,
                                           "--script", scenario.script == Script::Quality ? "quality"
                                                       : scenario.script == Script::MtuHole ? "mtu-hole"
                                                                                             : ""};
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
  const int first_cut_ms = scenario.script == Script::MtuHole ? kMtuHole.from_ms : kLinkOutages[0].from_ms;
  if ((scenario.script == Script::LinkOutages || scenario.script == Script::MtuHole) &&
      SteadyClock::now() - anchor_at > std::chrono::milliseconds(first_cut_ms - warmup * 1000)) {
    std::printf("  %s: the session started too late for the first outage; its figure is not steady\n", scenario.name);
  }
  if (relay) {
    std::this_thread::sleep_for(std::chrono::seconds(warmup) + scenario.outage->after);
    relay->set_mode(testsupport::TcpProxy::Mode::Drop);
    std::this_thread::sleep_for(scenario.outage->length);
    relay->set_mode(testsupport::TcpProxy::Mode::Forward);
  }
  f.picture_line = read_line(ctl.out);
  f.changes_line = read_line(ctl.out);
  f.controller_line = read_line(ctl.out);
  int status = 0;
  waitpid(ctl.pid, &status, 0);
  f.host_line = read_line(host.out);
  waitpid(host.pid, &status, 0);
  load.reset();
  f.machine_after = bench::machine_state();
  if (f.controller_line.empty() || f.host_line.empty()) {
    std::printf("  %s: a child failed (controller: \"%s\", host: \"%s\")\n", scenario.name, f.controller_line.c_str(),
                f.host_line.c_str());
    return false;
  }

  const auto sent = bench::read_timings(host_dir / "m4-app-bench-host.jsonl", "host");
  const auto shown = bench::match_frames(sent, bench::read_timings(ctl_dir / "m4-app-bench-controller.jsonl", "controller"));
  if (shown.empty()) {
    std::printf("  %s: no frame was presented\n", scenario.name);
    return false;
  }
  // Steady state: from `warmup` seconds after the first presented frame to one second before the last.
  const std::uint64_t first = *shown.front().controller.present_ns, last = *shown.back().controller.present_ns;
  const std::uint64_t from = first + std::uint64_t(warmup) * 1'000'000'000ull;
  const std::uint64_t to = last > 1'000'000'000ull ? last - 1'000'000'000ull : 0;
  frame_figures(scenario, sent, shown, from, to, f);
  f.send_kbps = bench::read_send_rates(host_dir / "m4-app-bench-host.jsonl", from, to);
  return true;
}

// cores_of(): the "cpu_cores" figure of a child's last line, 0 when it has none.
double cores_of(const std::string& line) {
  const std::size_t at = line.find("cpu_cores ");
  return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + 10);
}

// print_mtu_hole(): how long the picture was stuck over the hole, and when the controller's status
// said it was stalled, counted from the last picture shown before the freeze.
void print_mtu_hole(const Figures& f) {
  char first[32] = "-";
  unsigned long long max_stalled_ms = 0;
  int link = 0;
  std::sscanf(f.picture_line.c_str(), "picture-status %31s %llu %d", first, &max_stalled_ms, &link);
  if (!f.stuck) {
    std::printf("  path MTU black hole: no picture before and after it\n");
    return;
  }
  const auto [stopped, resumed] = *f.stuck;
  std::printf("  path MTU black hole %.0f s: picture stuck %.2f s (from %.2f s to %.2f s)\n", kMtuHole.length_ms / 1000.0,
              double(resumed - stopped) / 1e9, double(stopped) / 1e9, double(resumed) / 1e9);
  if (std::strcmp(first, "-") == 0) {
    std::printf("  status: never said the picture stalled (within 1.5 s: no); link reported interrupted: %s\n",
                link ? "yes" : "no");
    return;
  }
  const double said_after = (double(std::strtoull(first, nullptr, 10)) - double(stopped)) / 1e9;
  std::printf("  status: said the picture stalled %.2f s after the last picture (within 1.5 s: %s), for up to %.2f s; "
              "link reported interrupted: %s\n",
              said_after, said_after <= 1.5 ? "yes" : "no", double(max_stalled_ms) / 1000.0, link ? "yes" : "no");
}

void print_figures(const Scenario& scenario, const Figures& f) {
  using bench::percentile;
  std::printf("%s (%s):\n", scenario.name, scenario.title);
  std::printf("  machine before: %s\n  machine after:  %s\n", f.machine_before.c_str(), f.machine_after.c_str());
  std::printf("  frames sent %zu (%.1f fps), presented %zu (%.1f %%); presented at steady state %zu (%.1f fps)\n",
              f.sent, f.window_s > 0 ? double(f.sent) / f.window_s : 0.0, f.presented,
              f.sent > 0 ? 100.0 * double(f.presented) / double(f.sent) : 0.0, f.presented_steady,
              f.window_s > 0 ? double(f.presented_steady) / f.window_s : 0.0);
  std::printf("  freezes over 200 ms %zu, longest gap %.0f ms\n", f.freezes, f.longest_gap_ms);
  std::printf("  picture age over the last 20 s: median %.0f ms, p95 %.0f ms, max %.0f ms\n", f.age.median_ms,
              f.age.p95_ms, f.age.max_ms);
  std::printf("  capture-to-present: median %.2f ms, p95 %.2f ms, max %.2f ms\n", percentile(f.latency, 0.5),
              percentile(f.latency, 0.95),
              f.latency.empty() ? 0.0 : *std::max_element(f.latency.begin(), f.latency.end()));
  const auto& l = f.legs;
  std::printf("  legs (median / p95 ms): capture->encode %.2f/%.2f, encode %.2f/%.2f, encode->send %.2f/%.2f, "
              "send->receive %.2f/%.2f, receive->decoded %.2f/%.2f, decoded->shown %.2f/%.2f\n",
              percentile(l[0], 0.5), percentile(l[0], 0.95), percentile(l[1], 0.5), percentile(l[1], 0.95),
              percentile(l[2], 0.5), percentile(l[2], 0.95), percentile(l[3], 0.5), percentile(l[3], 0.95),
              percentile(l[4], 0.5), percentile(l[4], 0.95), percentile(l[5], 0.5), percentile(l[5], 0.95));
  if (!f.change_freezes.empty()) {
    std::string text;
    double longest = 0;
    for (const auto& [preset, gap] : f.change_freezes) {
      text += (text.empty() ? "" : ", ") + std::string("to ") + preset + " " + std::to_string(int(gap + 0.5)) + " ms";
      longest = std::max(longest, gap);
    }
    std::printf("  freeze at each quality change: %s (longest %.0f ms)\n", text.c_str(), longest);
    for (std::size_t i = 0; i < f.change_ends.size(); ++i) {
      std::printf("    change %zu (to %s): %s\n", i + 1, f.change_freezes[i].first.c_str(), f.change_ends[i].c_str());
    }
  }
  if (!f.outages.empty()) {
    std::string text;
    for (const auto& o : f.outages) {
      auto ms = [](const std::optional<double>& v) { return v ? std::to_string(int(*v + 0.5)) + " ms" : std::string("none"); };
      text += (text.empty() ? "" : "; ") + ms(o.first_ms) + " (captured after the outage began: " + ms(o.first_new_ms) + ")";
    }
    std::printf("  first picture after the link returned: %s\n", text.c_str());
  }
  if (scenario.script == Script::MtuHole) print_mtu_hole(f);
  if (!f.send_kbps.empty()) {
    const double kbps = percentile(f.send_kbps, 0.5);
    const double fps = f.window_s > 0 ? double(f.sent) / f.window_s : 0.0;
    std::printf("  host sent %.0f kbit/s (median of each second), an average frame of %.1f KB\n", kbps,
                fps > 0 ? kbps * 1000 / 8 / fps / 1000 : 0.0);
  }
  std::printf("  %s\n  %s\n  host and controller together: %.2f cores\n", f.host_line.c_str(), f.controller_line.c_str(),
              cores_of(f.host_line) + cores_of(f.controller_line));
  std::fflush(stdout);
}

int run_parent(int argc, char** argv) {
  const auto flags = flags_of(argc, argv);
  if (!flags.ok()) return bench::refuse(argv[0], flags.error().message, kUsage);
  const auto seconds_given = flags->count("--seconds", 10, 1, 3600);
  const auto warmup_given = flags->count("--warmup", 5, 0, 600);
  if (!seconds_given.ok() || !warmup_given.ok()) {
    return bench::refuse(argv[0], (!seconds_given.ok() ? seconds_given : warmup_given).error().message, kUsage);
  }
  const int seconds = static_cast<int>(*seconds_given);
  const int warmup = static_cast<int>(*warmup_given);
  const std::string keep = flags->value("--keep", "no");
  if (keep != "yes" && keep != "no") return bench::refuse(argv[0], "--keep: yes or no, not " + keep, kUsage);
  const std::string only = flags->value("--scenario", "all");
  if (only == "list") {
    for (const Scenario& sc : kScenarios) std::printf("%-20s %s\n", sc.name, sc.title);
    return 0;
  }
  if (only != "all" && std::none_of(std::begin(kScenarios), std::end(kScenarios),
                                    [&](const Scenario& sc) { return only == sc.name; })) {
    return bench::refuse(argv[0], "unknown scenario \"" + only + "\" (--scenario list names them)", kUsage);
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

  std::printf("engine bench: 1920x1080 moving pattern, two engines over the WebRTC transport, %d s steady per scenario "
              "(loopback target, light picture: median <= 7 ms, p95 <= 12.5 ms idle, median <= 8 ms, p95 <= 16.7 ms "
              "beside the load, host and controller <= 0.8 cores; the desktop: median <= 12 ms, p95 <= 25 ms idle; "
              "lossy links: >= 95 %% presented and no freeze over "
              "200 ms at 3 %%, >= 80 %% presented at 10 %%; 10 %% loss for 120 s: picture age p95 <= 500 ms over the "
              "last 20 s; a quality change freezes <= 150 ms; the first picture <= 150 ms after an outage)\n",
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
  if (keep == "yes") {
    std::printf("  reports kept in %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!is_child(argc, argv)) return run_parent(argc, argv);
  const auto flags = flags_of(argc, argv);
  if (!flags.ok()) return bench::refuse(argv[0], flags.error().message, kUsage);
  const std::string child = flags->value("--child", "");
  if (child == "host") return run_host(argc, argv);
  if (child == "controller") return run_controller(argc, argv);
  return bench::refuse(argv[0], "--child: host or controller, not " + child, kUsage);
}
