// Two engines on their own threads through the local development service, each with the real X11
// capture, openh264 and viewer on a private X server: a whole session and every way it can end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dev_server_fixture.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/session_end_text.hpp"
#include "engine_handle/wheel_clicks.hpp"
#include "jsonio/value.hpp"
#include "memory_transport.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "x11_desk.hpp"
#include "xvfb_server.hpp"

namespace engine::e2e {
namespace {

using namespace std::chrono_literals;
using node::MachineRole;

// One running engine with a thread that keeps every event it sends.
class Peer {
 public:
  // With `net` the peers meet in memory; without, over the WebRTC transport on loopback.
  // `link` is the emulated network this peer's datagrams cross.
  // `adjust` changes the configuration last (metrics, clock, the host's congestion tuning), and
  // `wrap` may put the platform behind one of the test's own.
  using Adjust = std::function<void(EngineConfig&, LinuxPlatformOptions&)>;
  using Wrap = std::function<std::shared_ptr<EnginePlatform>(std::shared_ptr<EnginePlatform>)>;
  Peer(const std::string& id, const std::string& base_url, const std::string& display,
       std::shared_ptr<testing::MemoryNetwork> net, bool blackhole = false,
       std::optional<netsim::LinkConfig> link = std::nullopt, const Adjust& adjust = {}, const Wrap& wrap = {}) {
    EngineConfig config;
    config.device_id = id;
    config.viewer_title = "E2E viewer";
    config.signaling = node::RemoteSignaling::start(node::RemoteSignaling::new_config(base_url, id, "e2e-token-" + id));
    config.blackhole_candidates = blackhole;
    LinuxPlatformOptions platform;
    platform.display = display;
    platform.transport_config = transport::TransportConfig::loopback();
    platform.transport_config->emulated_link = std::move(link);
    if (net) {
      platform.transport = [net](MachineRole role) -> base::Result<std::unique_ptr<node::SessionTransport>> {
        return net->make(role);
      };
    }
    if (adjust) adjust(config, platform);
    config.platform = make_linux_platform(std::move(platform));
    if (wrap) config.platform = wrap(std::move(config.platform));
    handle_.emplace(start_engine(std::move(config)));
    auto events = handle_->take_events();
    reader_ = std::thread([this, events = std::move(*events)]() mutable {
      while (!events.ended()) {
        auto e = events.next_until(base::monotonic_now() + 50ms);
        if (!e) continue;
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*e));
        changed_.notify_all();
      }
    });
  }
  ~Peer() {
    if (handle_) handle_->shutdown();
    if (reader_.joinable()) reader_.join();
  }

  EngineHandle& handle() { return *handle_; }
  void send(EngineCommand c) {
    const auto kind = c.kind();
    auto r = handle_->send(std::move(c));
    ASSERT_TRUE(r.ok()) << to_string(kind) << ": " << r.error().message;
  }
  EngineStatus status() { return handle_->status(); }

  // wait_for(): true once `done` holds for the status and the events so far (at most `limit`).
  bool wait_for(const std::function<bool(const EngineStatus&, const std::vector<EngineEvent>&)>& done,
                std::chrono::seconds limit = 20s) {
    const auto deadline = base::monotonic_now() + limit;
    std::unique_lock lock(mutex_);
    // Events wake the wait; status changes are looked at every 50 ms.
    while (!done(handle_->status(), events_)) {
      if (base::monotonic_now() >= deadline) return false;
      changed_.wait_until(lock, std::min(deadline, base::monotonic_now() + 50ms));
    }
    return true;
  }
  template <class T>
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const auto* x = e.get_if<T>()) out.push_back(*x);
    }
    return out;
  }

 private:
  std::optional<EngineHandle> handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_;
  std::thread reader_;
};

template <class T>
std::size_t count_of(const std::vector<EngineEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.get_if<T>() != nullptr;
  return n;
}

struct EngineEndToEnd : ::testing::Test {
  static void SetUpTestSuite() {
    start_servers();
    // The host's screen is split into two monitors side by side.
    ASSERT_TRUE(split_screen(host_x_->display()));
  }
  // start_servers(): a private X server of 1920 x 1080 for each side.
  static void start_servers() {
    auto a = testsupport::XvfbServer::start(1920, 1080);
    auto b = testsupport::XvfbServer::start(1920, 1080);
    ASSERT_TRUE(a.ok() && b.ok());
    host_x_ = a.value();
    ctl_x_ = b.value();
  }
  static void TearDownTestSuite() {
    delete host_x_;
    delete ctl_x_;
  }

  // in_memory(): the fixtures that need a link the test can break use in-memory transports.
  virtual bool in_memory() const { return false; }
  // link(): the emulated network of each side's datagrams (none: plain loopback).
  virtual std::optional<netsim::LinkConfig> link(MachineRole) const { return std::nullopt; }
  // adjust(): a fixture's last changes to each side's configuration.
  virtual void adjust(MachineRole, EngineConfig&, LinuxPlatformOptions&) const {}
  // platform(): the platform each side's engine runs on, the real one unless a fixture wraps it.
  virtual std::shared_ptr<EnginePlatform> platform(MachineRole, std::shared_ptr<EnginePlatform> real) { return real; }

  void SetUp() override {
    started_ = base::monotonic_now();
    if (in_memory()) net = testing::MemoryNetwork::create();
    auto adjust_for = [this](MachineRole role) {
      return [this, role](EngineConfig& c, LinuxPlatformOptions& p) { adjust(role, c, p); };
    };
    auto wrap_for = [this](MachineRole role) {
      return [this, role](std::shared_ptr<EnginePlatform> real) { return platform(role, std::move(real)); };
    };
    host = std::make_unique<Peer>("host-e2e", service->base_url(), host_x_->display(), net, false, link(MachineRole::Host),
                                  adjust_for(MachineRole::Host), wrap_for(MachineRole::Host));
    ctl = std::make_unique<Peer>("ctl-e2e", service->base_url(), ctl_x_->display(), net, false,
                                 link(MachineRole::Controller), adjust_for(MachineRole::Controller),
                                 wrap_for(MachineRole::Controller));
    host->send(EngineCommand::HostStart{});
    ctl->send(EngineCommand::ControllerStart{});
    ASSERT_TRUE(both_online());
  }

  bool both_online() {
    return host->wait_for([](const EngineStatus& s, auto&) { return s.host_state == "Online"; }) &&
           ctl->wait_for([](const EngineStatus& s, auto&) { return s.controller_state == "Online"; });
  }
  // request(): returns once the host has been prompted `prompts` times in all.
  void request(std::size_t prompts) {
    ctl->send(EngineCommand::Connect{"host-e2e"});
    ASSERT_TRUE(host->wait_for([&](auto&, auto& e) { return count_of<EngineEvent::ConsentPrompt>(e) >= prompts; }));
  }
  void connect(std::size_t prompts) {
    request(prompts);
    host->send(EngineCommand::ConsentAccept{});
    ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.controller_state == "Connected"; }));
    ASSERT_TRUE(host->wait_for([](const EngineStatus& s, auto&) { return s.host_state == "Connected"; }));
  }
  // ended(): the n-th SessionEnded of the controller.
  EngineEvent::SessionEnded controller_end(std::size_t n, std::chrono::seconds limit = 20s) {
    EXPECT_TRUE(ctl->wait_for([&](auto&, auto& e) { return count_of<EngineEvent::SessionEnded>(e) >= n; }, limit));
    auto ends = ctl->all<EngineEvent::SessionEnded>();
    return ends.size() >= n ? ends[n - 1] : EngineEvent::SessionEnded{};
  }

  // expect_points_on(): moves to the picture's corners and edges put the host's pointer on the 960 x
  // 1080 monitor `monitor` at desktop x `left`, which the host's status names, and the controller's
  // too when `on_controller` (it knows the host's monitors as they were when sharing started).
  void expect_points_on(const std::string& monitor, int left, bool on_controller = true) {
    SCOPED_TRACE(monitor);
    EXPECT_TRUE(host->wait_for([&](const EngineStatus& s, auto&) { return s.active_monitor == monitor; }));
    if (on_controller) {
      EXPECT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.active_monitor == monitor; }));
    }
    struct Point {
      std::uint16_t x, y;
      int px, py;  // the pixel on the monitor
    };
    const Point points[] = {{0, 0, 0, 0},       {65535, 65535, 959, 1079}, {0, 65535, 0, 1079},
                            {65535, 0, 959, 0}, {32768, 32768, 480, 540},  {65535, 32768, 959, 540},
                            {32768, 65535, 480, 1079}};
    for (const Point& p : points) {
      SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
      const std::uint64_t applied = host->status().input.applied;
      ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{p.x, p.y}}});
      ASSERT_TRUE(host->wait_for([&](const EngineStatus& s, auto&) { return s.input.applied > applied; }));
      EXPECT_EQ(pointer_at(host_x_->display()), (std::pair{left + p.px, p.py}));
    }
  }

  static testsupport::XvfbServer* host_x_;
  static testsupport::XvfbServer* ctl_x_;
  // restart_service(): the service stops (closing every link) and a new one, which knows nothing of
  // the old one's devices, takes its port.
  void restart_service() {
    dev_server::ServerOptions options;
    options.port = service->port();
    service.reset();
    service.emplace(dev_server::testing::RunningService::quiet(), options);
  }

  std::optional<dev_server::testing::RunningService> service{std::in_place};
  base::Instant started_ = base::monotonic_now();  // when SetUp began: the emulated links' outages count from here
  std::shared_ptr<testing::MemoryNetwork> net;
  std::unique_ptr<Peer> host;
  std::unique_ptr<Peer> ctl;
};

testsupport::XvfbServer* EngineEndToEnd::host_x_ = nullptr;
testsupport::XvfbServer* EngineEndToEnd::ctl_x_ = nullptr;

TEST_F(EngineEndToEnd, AWholeSessionWithVideoInputQualityMonitorsAndAScreenshot) {
  auto note = NoteWindow::open(host_x_->display());
  ASSERT_TRUE(note);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 10; }));
  // The host's monitor list comes on its own message, which a busy machine can deliver after the
  // tenth frame.
  ctl->wait_for([](const EngineStatus& s, auto&) { return !s.peer_monitors.empty(); });
  const EngineStatus viewer = ctl->status();
  EXPECT_NE(viewer.viewer_hwnd, 0u);
  EXPECT_EQ(viewer.viewer_client_w, 1280u);
  // The two halves and the screen's own monitor, the primary one first.
  ASSERT_EQ(viewer.peer_monitors.size(), 3u);
  EXPECT_EQ(viewer.peer_monitors[0].monitor_id, "LEFT");
  EXPECT_TRUE(viewer.peer_monitors[0].is_primary);
  EXPECT_EQ(viewer.peer_monitors[1].monitor_id, "RIGHT");
  EXPECT_FALSE(viewer.peer_monitors[1].is_primary);
  EXPECT_EQ(viewer.peer_monitors[1].label, "960x1080");
  const auto host_monitors = host->status().host_monitors;
  ASSERT_EQ(host_monitors.size(), 3u);
  EXPECT_EQ(host_monitors[1].label, "RIGHT (960x1080 @960,0)");
  // The shared monitor (the left half) fits into the balanced preset's 1920x1080 as it is: it is sent
  // at its own size, not stretched to the preset's.
  EXPECT_NE(host->status().encoder.value_or("").find("960x1080@"), std::string::npos)
      << host->status().encoder.value_or("no encoder");

  // A screenshot of the host's stream, no larger than 1600 pixels (this one is smaller).
  const auto shot = ctl->handle().wait_screenshot(8s);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width_px, 960u);
  EXPECT_EQ(shot->height_px, 1080u);
  EXPECT_EQ(shot->frame_width_px, 960u);
  EXPECT_EQ(shot->frame_height_px, 1080u);
  ASSERT_GT(shot->jpeg.size(), 100u);
  EXPECT_EQ(shot->jpeg[0], 0xFF);
  EXPECT_EQ(shot->jpeg[1], 0xD8);

  // Typed into the viewer, typed on the host, once.
  ASSERT_TRUE(type_into(ctl_x_->display(), viewer.viewer_hwnd, "abc"));
  ASSERT_TRUE(host->wait_for([&](auto&, auto&) { return note->typed().size() >= 3; }));
  ctl->wait_for([](auto&, auto&) { return false; }, 1s);  // anything doubled would have arrived by now
  EXPECT_EQ(note->typed(), "abc");
  EXPECT_GE(host->status().input.applied, 6u);

  // An assistant's or MCP client's scroll of three clicks down is three notches of the host's wheel,
  // injected through XTest over the note window. The move and the wheel travel on different channels,
  // which keep no order between them, so the wheel is sent once the move is applied, as the tools do
  // (the pointer starts at the screen's centre, just below the note window).
  const std::uint64_t applied_before = host->status().input.applied;
  ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{32768, 16384}}});
  ASSERT_TRUE(host->wait_for([&](const EngineStatus& s, auto&) { return s.input.applied > applied_before; }));
  ctl->send(EngineCommand::AgentInput{{AgentInputAction::Wheel{wheel_delta_of_clicks(-3), 0}}});
  ASSERT_TRUE(host->wait_for([&](auto&, auto&) { return note->wheel() <= -3; }));
  ctl->wait_for([](auto&, auto&) { return false; }, 1s);  // a notch too many would have arrived by now
  EXPECT_EQ(note->wheel(), -3);
  EXPECT_GT(ctl->status().counters.input_sent_reliable, 0u);

  // The host's pointer, moved by the injected input, travels back on the cursor channel.
  ASSERT_TRUE(host->wait_for([](auto&, const std::vector<EngineEvent>& events) {
    for (const auto& e : events) {
      const auto* d = e.get_if<EngineEvent::Diagnostics>();
      if (!d) continue;
      auto q = d->snapshot.queues.find("channel_cursor");
      if (q != d->snapshot.queues.end() && q->second.high_water > 0) return true;
    }
    return false;
  }));

  // A quality change restarts the host pipeline with the monitor fitted into the preset's 1280x720,
  // its shape kept.
  ctl->send(EngineCommand::SetQuality{QualityPreset::Low});
  ASSERT_TRUE(host->wait_for([](const EngineStatus& s, auto&) {
    return s.encoder.value_or("").find("640x720@30fps") != std::string::npos && s.counters.encoder_rebuilds == 1;
  }));
  EXPECT_EQ(host->status().quality, "low");
  const auto presented = ctl->status().counters.frames_presented;
  ASSERT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= presented + 10; }));

  // Selecting a monitor switches the host's capture to it.
  ctl->send(EngineCommand::SelectMonitor{"RIGHT"});
  ASSERT_TRUE(host->wait_for([](const EngineStatus& s, auto&) { return s.counters.monitor_switches == 1; }));
  EXPECT_EQ(host->status().active_monitor, "RIGHT");
  const auto before_switch = ctl->status().counters.frames_presented;
  ASSERT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= before_switch + 5; }));

  // The window follows a resize, a focus loss releases the host's keys, and closing it ends the session.
  ASSERT_TRUE(resize(ctl_x_->display(), viewer.viewer_hwnd, 1600, 1000));
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) {
    return s.viewer_client_w == 1600 && s.viewer_client_h == 1000 && s.viewer_swapchain_w == 1600 &&
           s.viewer_swapchain_h == 1000;
  }));
  const auto released = host->status().input.all_keys_up;
  ASSERT_TRUE(send_focus_out(ctl_x_->display(), viewer.viewer_hwnd));
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.input_all_keys_up_sent == 1; }));
  ASSERT_TRUE(host->wait_for([&](const EngineStatus& s, auto&) { return s.input.all_keys_up > released; }));
  ASSERT_TRUE(ask_to_close(ctl_x_->display(), viewer.viewer_hwnd));
  const auto end = controller_end(1);
  EXPECT_EQ(end.cause, "User");
  EXPECT_EQ(end.code, "user_disconnect");
  bool closing = false;
  for (const auto& i : ctl->all<EngineEvent::Info>()) closing |= i.message == "viewer window closed; disconnecting";
  EXPECT_TRUE(closing);
  ASSERT_TRUE(host->wait_for([](auto&, auto& e) { return count_of<EngineEvent::SessionEnded>(e) == 1; }));
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>()[0].cause, "Peer");
  ASSERT_TRUE(both_online());
  EXPECT_FALSE(ctl->status().viewer_created);
}

// Points at the picture's corners and edges (the tools clamp a point past the picture to them) put
// the host's pointer on the monitor being shared, its last pixel at most: on the primary half before
// any pick, on the right half once the controller picks it, and on the left half again after it picks
// that one. The monitor the status names, on either side, is the one shared.
TEST_F(EngineEndToEnd, InjectedPointsStayOnTheMonitorBeingShared) {
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.peer_monitors.size() == 3; }));
  expect_points_on("LEFT", 0);
  ctl->send(EngineCommand::SelectMonitor{"RIGHT"});
  ASSERT_TRUE(host->wait_for([](const EngineStatus& s, auto&) { return s.counters.monitor_switches == 1; }));
  expect_points_on("RIGHT", 960);
  ctl->send(EngineCommand::SelectMonitor{"LEFT"});
  ASSERT_TRUE(host->wait_for([](const EngineStatus& s, auto&) { return s.counters.monitor_switches == 2; }));
  expect_points_on("LEFT", 0);
}

TEST_F(EngineEndToEnd, EveryEndIsReportedWithItsTextAndBothRolesRegisterAgain) {
  struct Row {
    const char* name;
    bool accept;
    std::function<void(EngineEndToEnd&)> end;
    std::string cause, code, message;
    bool hint;
  };
  const Row rows[] = {
      {"declined", false, [](EngineEndToEnd& t) { t.host->send(EngineCommand::ConsentReject{}); },
       "Rejected(Declined)", "rejected", "The host declined the connection (Declined).", false},
      {"canceled", false, [](EngineEndToEnd& t) { t.ctl->send(EngineCommand::CancelConnect{}); }, "Canceled",
       "canceled", "The connection attempt was canceled.", false},
      {"the host stops", true, [](EngineEndToEnd& t) { t.host->send(EngineCommand::HostStop{}); }, "Peer",
       "peer_disconnect", "The other machine ended the session.", false},
      // The controller waits longer than the host's prompt stays up: the host's own timeout answers.
      {"nobody answers", false, [](EngineEndToEnd&) {}, "Rejected(Timeout)", "rejected",
       "Nobody at the host answered the connection request in time.", false},
  };
  std::size_t prompts = 0;
  std::size_t ends = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ++prompts;
    if (r.accept) {
      connect(prompts);
    } else {
      request(prompts);
    }
    r.end(*this);
    const auto end = controller_end(++ends, 45s);
    EXPECT_EQ(end.cause, r.cause);
    EXPECT_EQ(end.code, r.code);
    EXPECT_EQ(end.message, r.message);
    EXPECT_EQ(end.hint.has_value(), r.hint);
    if (r.cause == "Peer") host->send(EngineCommand::HostStart{});
    ASSERT_TRUE(both_online());
  }
}

TEST_F(EngineEndToEnd, CandidatesThatCanNeverConnectEndInATimeoutWithTheNoRelayHint) {
  Peer blocked("ctl-blocked", service->base_url(), ctl_x_->display(), nullptr, /*blackhole=*/true);
  blocked.send(EngineCommand::ControllerStart{});
  ASSERT_TRUE(blocked.wait_for([](const EngineStatus& s, auto&) { return s.controller_state == "Online"; }));
  blocked.send(EngineCommand::Connect{"host-e2e"});
  ASSERT_TRUE(host->wait_for([&](auto&, auto& e) { return count_of<EngineEvent::ConsentPrompt>(e) >= 1; }));
  host->send(EngineCommand::ConsentAccept{});
  ASSERT_TRUE(blocked.wait_for([](auto&, auto& e) { return count_of<EngineEvent::SessionEnded>(e) >= 1; }, 30s));
  const auto end = blocked.all<EngineEvent::SessionEnded>()[0];
  EXPECT_EQ(end.cause, "Timeout");
  EXPECT_EQ(end.hint.value_or(""), kNoRelayHint);
  EXPECT_EQ(blocked.status().counters.frames_presented, 0u);
  // The host never reached Connected: it reports no end, and is Online again.
  ASSERT_TRUE(both_online());
  EXPECT_TRUE(host->all<EngineEvent::SessionEnded>().empty());
}

// The direct link does not need the service: a session outlives its restart, and afterwards both
// roles register with the new service and meet through it again.
TEST_F(EngineEndToEnd, ASessionOutlivesARestartOfTheServiceAndTheRolesMeetAgainThroughTheNewOne) {
  auto note = NoteWindow::open(host_x_->display());  // a screen that keeps changing
  ASSERT_TRUE(note);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 5; }));
  restart_service();
  const auto presented = ctl->status().counters.frames_presented;
  ASSERT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= presented + 20; }));
  EXPECT_EQ(host->status().host_state, "Connected");

  ctl->send(EngineCommand::Disconnect{});
  EXPECT_EQ(controller_end(1).cause, "User");
  ASSERT_TRUE(host->wait_for([](auto&, auto& e) { return count_of<EngineEvent::SessionEnded>(e) == 1; }));
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>()[0].cause, "Peer");
  ASSERT_TRUE(both_online());

  // A second restart while both sit idle: the next request still reaches the host.
  restart_service();
  connect(2);
  const auto second = ctl->status().counters.frames_presented;
  ASSERT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= second + 5; }));
  for (const auto& error : ctl->all<EngineEvent::Error>()) ADD_FAILURE() << error.code << ": " << error.message;
}

// twenty_ms_round_trip(): one direction of a 20 ms round trip with 2 ms of jitter (packets keep
// their order), seeded for its side.
netsim::LinkConfig twenty_ms_round_trip(std::uint64_t seed) {
  netsim::LinkConfig l;
  l.delay = 10ms;
  l.jitter = 2ms;
  l.keep_order = true;
  l.seed = seed;
  return l;
}

// Both sides send through 3 % random loss on a 20 ms round trip; the host's video link also goes
// down for 1.5 s, 14 s after the peers start (the session is streaming by then even on a loaded
// machine, where it took over 7 s to start).
struct LossyEndToEnd : EngineEndToEnd {
  static constexpr auto kOutageFrom = 14s;
  static constexpr auto kOutageLength = 1500ms;
  std::optional<netsim::LinkConfig> link(MachineRole role) const override {
    netsim::LinkConfig l = twenty_ms_round_trip(role == MachineRole::Host ? 41 : 42);
    l.loss = 0.03;
    if (role == MachineRole::Host) l.outages.push_back({started_ + kOutageFrom, started_ + kOutageFrom + kOutageLength});
    return l;
  }
  void sleep_until(base::Instant t) {
    ctl->wait_for([&](auto&, auto&) { return base::monotonic_now() >= t; }, 30s);
  }
};

// Lost packets are repaired from resends, so the session needs no key frames beyond its periodic
// ones. An outage loses more than can be resent: the controller asks for a key frame as soon as the
// link is back, and the picture comes back.
TEST_F(LossyEndToEnd, LossIsRepairedAndAnOutageEndsInAKeyFrameAndThePictureComesBack) {
  auto note = NoteWindow::open(host_x_->display());  // a screen that keeps changing
  ASSERT_TRUE(note);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 30; }));
  ASSERT_LT(base::monotonic_now(), started_ + kOutageFrom - 1s) << "the session took too long to start";
  sleep_until(started_ + kOutageFrom);
  const auto keys_before = host->status().counters.keyframes;
  // Without repair every frame that lost a packet costs a key frame (dozens by then); a loaded
  // machine may still miss a few repairs. Besides, a key frame comes every 120 frames (2 s at 60 fps).
  const auto periodic = host->status().counters.frames_encoded / 120;
  EXPECT_LE(keys_before, periodic + 8) << "losses were repaired with key frames, not resends";
  sleep_until(started_ + kOutageFrom + kOutageLength);
  const auto presented = ctl->status().counters.frames_presented;
  EXPECT_TRUE(host->wait_for([&](const EngineStatus& s, auto&) { return s.counters.keyframes > keys_before; }, 10s));
  EXPECT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= presented + 30; }, 10s))
      << "presented " << ctl->status().counters.frames_presented - presented << " since the outage; the host encoded "
      << host->status().counters.frames_encoded << " frames, " << host->status().counters.keyframes << " of them key frames ("
      << keys_before << " before the outage)";
  EXPECT_EQ(ctl->status().controller_state, "Connected");
}

// Each side writes its metrics report, on one clock, which a test reads back once the engines have
// stopped: which frames the host sent and when, and which of them the controller showed.
struct RecordedEndToEnd : EngineEndToEnd {
  std::filesystem::path reports = std::filesystem::temp_directory_path() /
                                  ("engine-e2e-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  base::Instant clock_start = base::monotonic_now();
  void adjust(MachineRole role, EngineConfig& c, LinuxPlatformOptions&) const override {
    c.metrics_dir = reports / (role == MachineRole::Host ? "host" : "controller");
    c.clock_start = clock_start;
  }
  void TearDown() override { std::filesystem::remove_all(reports); }

  // One frame_timing record (0 for a time the side does not stamp).
  struct Timing {
    std::uint64_t frame_id = 0, capture_ns = 0, send_ns = 0, recv_ns = 0, present_ns = 0;
  };
  // A picture the controller showed, with the index of the host's record of it (none when not found).
  struct Shown {
    Timing controller;
    std::optional<std::size_t> host;
  };
  std::uint64_t clock_ns(base::Instant t) const { return static_cast<std::uint64_t>((t - clock_start).count()); }

  // finish(): the controller disconnects and both engines stop, so that their reports are complete.
  void finish() {
    ctl->send(EngineCommand::Disconnect{});
    EXPECT_EQ(controller_end(1).cause, "User");
    host.reset();
    ctl.reset();
  }
  // timings(): one side's frame_timing records in the order written (the host writes each as it
  // sends the frame, and a new host pipeline numbers its frames anew).
  std::vector<Timing> timings(MachineRole role) const {
    const bool is_host = role == MachineRole::Host;
    std::ifstream in(reports / (is_host ? "host/m4-app-host-e2e.jsonl" : "controller/m4-app-ctl-e2e.jsonl"));
    std::vector<Timing> out;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"frame_timing\"") == std::string::npos) continue;
      auto parsed = jsonio::parse_value(line);
      if (!parsed.ok()) continue;
      const nlohmann::json& j = *parsed;
      auto at = [&](const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<std::uint64_t>() : 0; };
      out.push_back({j["frame_id"].get<std::uint64_t>(), at("capture_ns"), at("send_ns"), at("recv_ns"), at("present_ns")});
    }
    return out;
  }
  // shown(): the pictures the controller presented, in order, each with the host's record of the
  // same frame id sent last before it arrived (give or take half a second: the host stamps a frame
  // once the transport took all of it; the same id in another pipeline is seconds away).
  static std::vector<Shown> shown(const std::vector<Timing>& sent, const std::vector<Timing>& received) {
    std::vector<Shown> out;
    for (const Timing& c : received) {
      if (c.present_ns == 0) continue;
      Shown s{c, std::nullopt};
      for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].frame_id == c.frame_id && sent[i].send_ns != 0 && sent[i].send_ns <= c.recv_ns + 500'000'000ull) {
          s.host = i;
        }
      }
      out.push_back(s);
    }
    return out;
  }
};

// The host's congestion estimate is held at 300 kbit/s (its tuning's ceiling) while the link itself,
// 10 ms each way, carries everything, as a lossy link that the estimator reads as congestion does.
struct SlowEstimateEndToEnd : RecordedEndToEnd {
  std::optional<netsim::LinkConfig> link(MachineRole role) const override {
    netsim::LinkConfig l;
    l.delay = 10ms;
    l.seed = role == MachineRole::Host ? 43 : 44;
    return l;
  }
  void adjust(MachineRole role, EngineConfig& c, LinuxPlatformOptions& p) const override {
    RecordedEndToEnd::adjust(role, c, p);
    if (role == MachineRole::Host) p.transport_config->tuning = transport::CongestionTuning{300'000, 100'000, 300'000};
  }
};

// A stream that needs far more than the estimate lets out (noise at the balanced preset, some
// 6 Mbit/s) waits in the host no longer than a moment: the host skips frames before its encoder
// instead of queueing them, so the pictures shown to the end are as new as the link allows. Before,
// everything waited in the pacer, and a picture reached the controller ever later (seconds after a
// few seconds).
TEST_F(SlowEstimateEndToEnd, APresetTheLinkCannotCarrySkipsFramesAtTheSourceAndThePicturesStayNew) {
  auto busy = BusyPicture::open(host_x_->display());
  ASSERT_TRUE(busy);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 3; }, 30s));
  ctl->wait_for([](auto&, auto&) { return false; }, 12s);  // the stream goes on
  const std::uint64_t end_ns = clock_ns(base::monotonic_now());
  finish();
  const auto sent = timings(MachineRole::Host);
  std::size_t late = 0, recent = 0;
  std::uint64_t worst_ns = 0;
  for (const Shown& s : shown(sent, timings(MachineRole::Controller))) {
    if (s.controller.present_ns + 4'000'000'000ull < end_ns || !s.host) continue;
    ++recent;
    const std::uint64_t sent_ns = sent[*s.host].send_ns;
    const std::uint64_t waited = s.controller.recv_ns > sent_ns ? s.controller.recv_ns - sent_ns : 0;
    worst_ns = std::max(worst_ns, waited);
    late += waited > 2'000'000'000ull;
  }
  EXPECT_GE(recent, 3u) << "pictures presented in the last 4 s";
  EXPECT_EQ(late, 0u) << "of " << recent << " pictures presented in the last 4 s, " << late
                      << " reached the controller over 2 s after the host sent them (the worst "
                      << worst_ns / 1'000'000 << " ms)";
}

// The host's platform, except that once armed, making an encoder takes 300 ms, as on a loaded
// machine; it notes when the first such encoder was begun (on the engines' clock).
class SlowEncoderPlatform final : public EnginePlatform {
 public:
  SlowEncoderPlatform(std::shared_ptr<EnginePlatform> real, base::Instant clock_start)
      : real_(std::move(real)), clock_start_(clock_start) {}
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> first_slow_ns{0};

  base::Result<std::unique_ptr<VideoEncoder>> create_encoder(const media::FrameDevice& device,
                                                             const media::EncoderConfig& config) override {
    if (armed.load()) {
      std::uint64_t none = 0;
      first_slow_ns.compare_exchange_strong(
          none, static_cast<std::uint64_t>((base::monotonic_now() - clock_start_).count()));
      std::this_thread::sleep_for(300ms);
    }
    return real_->create_encoder(device, config);
  }
  media::SurfaceResult<media::FrameDevice> create_device() override { return real_->create_device(); }
  std::vector<PlatformMonitor> list_monitors() override { return real_->list_monitors(); }
  media::CaptureResult<std::unique_ptr<ScreenCapturer>> open_capturer(const media::FrameDevice& device,
                                                                      const std::string& monitor_id) override {
    return real_->open_capturer(device, monitor_id);
  }
  base::Result<std::unique_ptr<VideoDecoder>> create_decoder(const media::FrameDevice& device) override {
    return real_->create_decoder(device);
  }
  media::RenderResult<std::unique_ptr<ViewerWindow>> create_viewer_window(const std::string& title, std::uint32_t width,
                                                                         std::uint32_t height) override {
    return real_->create_viewer_window(title, width, height);
  }
  base::Result<std::unique_ptr<media::InputBackend>> open_input_backend() override {
    return real_->open_input_backend();
  }
  base::Result<std::unique_ptr<node::SessionTransport>> create_transport(MachineRole role) override {
    return real_->create_transport(role);
  }

 private:
  std::shared_ptr<EnginePlatform> real_;
  base::Instant clock_start_;
};

// A 20 ms round trip; the host's encoders are made slowly once the test arms them.
struct QualityChangeEndToEnd : RecordedEndToEnd {
  std::shared_ptr<SlowEncoderPlatform> slow;
  std::optional<netsim::LinkConfig> link(MachineRole role) const override {
    return twenty_ms_round_trip(role == MachineRole::Host ? 45 : 46);
  }
  std::shared_ptr<EnginePlatform> platform(MachineRole role, std::shared_ptr<EnginePlatform> real) override {
    if (role != MachineRole::Host) return real;
    slow = std::make_shared<SlowEncoderPlatform>(std::move(real), clock_start);
    return slow;
  }
};

// A quality change makes the new stream's encoder while the old stream goes on: the viewer keeps
// showing new pictures of the old stream, captured while the new encoder was being made, until the
// new stream's first frame, and none of the old stream after that. (Before, the old stream stopped
// first, and the picture froze for as long as the new encoder took to make and its first frame to
// encode: 0.7 s, and seconds on a loaded machine.)
TEST_F(QualityChangeEndToEnd, TheOldStreamGoesOnUntilTheNewStreamsFirstFrame) {
  auto note = NoteWindow::open(host_x_->display());  // a screen that keeps changing
  ASSERT_TRUE(note);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 30; }, 30s));
  slow->armed = true;
  ctl->send(EngineCommand::SetQuality{QualityPreset::High});
  ASSERT_TRUE(host->wait_for(
      [](const EngineStatus& s, auto&) { return s.encoder.value_or("").find(", 12000000 bps") != std::string::npos; }));
  const auto presented = ctl->status().counters.frames_presented;
  ASSERT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= presented + 30; }));
  finish();

  const auto sent = timings(MachineRole::Host);
  // The new stream's frames are numbered anew, from below the old stream's last one.
  std::size_t first_new = 0;
  for (std::size_t i = 1; i < sent.size() && first_new == 0; ++i) {
    if (sent[i].frame_id < sent[i - 1].frame_id) first_new = i;
  }
  ASSERT_GT(first_new, 0u) << "no new stream in the host's records";
  const std::uint64_t made_from = slow->first_slow_ns.load();
  ASSERT_GT(made_from, 0u);
  std::size_t old_meanwhile = 0, new_shown = 0, old_after_new = 0;
  for (const Shown& s : shown(sent, timings(MachineRole::Controller))) {
    if (!s.host) continue;
    if (*s.host >= first_new) {
      ++new_shown;
    } else if (new_shown > 0) {
      ++old_after_new;
    } else if (sent[*s.host].capture_ns >= made_from) {
      ++old_meanwhile;
    }
  }
  EXPECT_GE(old_meanwhile, 3u) << "pictures of the old stream captured while the new encoder was made";
  EXPECT_GE(new_shown, 10u);
  EXPECT_EQ(old_after_new, 0u) << "pictures of the old stream shown after the new stream's first";
}

// Both directions of a 20 ms round trip go down for 3 s, 14 s after the peers start (the session
// is streaming by then even on a loaded machine, where it took over 7 s to start).
struct OutageEndToEnd : RecordedEndToEnd {
  static constexpr auto kOutageFrom = 14s;
  static constexpr auto kOutageLength = 3s;
  std::optional<netsim::LinkConfig> link(MachineRole role) const override {
    netsim::LinkConfig l = twenty_ms_round_trip(role == MachineRole::Host ? 47 : 48);
    l.outages.push_back({started_ + kOutageFrom, started_ + kOutageFrom + kOutageLength});
    return l;
  }
};

// When the link comes back, the controller asks for a key frame with the first packets it gets, and
// the picture comes back with the key frame the host makes for it: of the frames the host sent after
// the link's return, only the few it sent before the request reached it go unshown (3 here). Before,
// the controller first waited out its repair wait for resends of what the outage lost and then for
// the overdue answer to a request lost with the link, while the host's resends of its last half second
// went ahead of the key frame: 9 to 15 frames went unshown here, and the picture came 0.4 to 0.66 s
// after the link in a session at the balanced preset.
TEST_F(OutageEndToEnd, ThePictureComesBackWithTheKeyFrameAskedForAsTheLinkReturns) {
  auto note = NoteWindow::open(host_x_->display());  // a screen that keeps changing
  ASSERT_TRUE(note);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 30; }));
  ASSERT_LT(base::monotonic_now(), started_ + kOutageFrom - 1s) << "the session took too long to start";
  const base::Instant back = started_ + kOutageFrom + kOutageLength;
  ctl->wait_for([&](auto&, auto&) { return base::monotonic_now() >= back; }, 30s);
  const auto presented = ctl->status().counters.frames_presented;
  ASSERT_TRUE(ctl->wait_for([&](const EngineStatus& s, auto&) { return s.counters.frames_presented >= presented + 30; }));
  EXPECT_EQ(ctl->status().controller_state, "Connected");
  finish();

  const auto sent = timings(MachineRole::Host);
  const std::uint64_t back_ns = clock_ns(back);
  std::optional<std::size_t> first_sent, first_shown;
  for (std::size_t i = 0; i < sent.size() && !first_sent; ++i) {
    if (sent[i].send_ns >= back_ns) first_sent = i;
  }
  ASSERT_TRUE(first_sent) << "the host sent nothing after the link returned";
  for (const Shown& s : shown(sent, timings(MachineRole::Controller))) {
    if (s.host && *s.host >= *first_sent) {
      first_shown = *s.host;
      break;
    }
  }
  ASSERT_TRUE(first_shown) << "no picture sent after the link returned was shown";
  EXPECT_LE(*first_shown - *first_sent, 6u) << "frames the host sent after the link returned before the first one shown";
}

// Host and controller on screens of their own that are not split when the engines start.
struct LateSplitEndToEnd : EngineEndToEnd {
  static void SetUpTestSuite() { start_servers(); }
};

// The host's screen is split into two monitors once sharing has started: the picture is the primary
// half, and injected points land on it, though the injector was made while the screen was one monitor.
TEST_F(LateSplitEndToEnd, InjectedPointsStayOnTheHalfShownOfAScreenSplitAfterSharingStarted) {
  ASSERT_TRUE(split_screen(host_x_->display()));
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 1; }));
  expect_points_on("LEFT", 0, false);
}

struct InMemoryEndToEnd : EngineEndToEnd {
  bool in_memory() const override { return true; }
};

TEST_F(InMemoryEndToEnd, AFailedLinkEndsWithATransportErrorAndBothRegisterAgain) {
  auto note = NoteWindow::open(host_x_->display());  // a screen that keeps changing
  ASSERT_TRUE(note);
  connect(1);
  ASSERT_TRUE(ctl->wait_for([](const EngineStatus& s, auto&) { return s.counters.frames_presented >= 3; }));
  net->fail_links(MachineRole::Controller);
  const auto end = controller_end(1);
  EXPECT_EQ(end.cause, "TransportError");
  EXPECT_EQ(end.code, "transport_error");
  EXPECT_EQ(end.message, "The direct connection failed or dropped (the link failed on this machine).");
  EXPECT_EQ(end.hint.value_or(""), kNoRelayHint);
  EXPECT_TRUE(ctl->wait_for([](auto&, const std::vector<EngineEvent>& events) {
    for (const auto& e : events) {
      if (const auto* error = e.get_if<EngineEvent::Error>(); error && error->code == "transport_failure") return true;
    }
    return false;
  }));
  ASSERT_TRUE(host->wait_for([](auto&, auto& e) { return count_of<EngineEvent::SessionEnded>(e) == 1; }));
  ASSERT_TRUE(both_online());
}

}  // namespace
}  // namespace engine::e2e
