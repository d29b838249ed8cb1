// The session's monitor choice, in the real windows of two applications (a host whose screen is split
// into two monitors, and a controller) against the development service on loopback: the choice marks
// the monitor the viewer shows, the host's primary one at first and then the one the user picks, and
// the two halves of the split screen, alike in size, read apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "child_process.hpp"
#include "driven_app.hpp"
#include "temp_dir.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHostCode = "d4d4d4d4d4d4d4d4";
const std::string kLeft = "640x1024 \u2014 LEFT (primary)";
const std::string kRight = "640x1024 \u2014 RIGHT";

// The choices of the session's monitor list as "label" or "label [checked]", in order.
json monitor_choices(DrivenApp& app) {
  return app.client().execute(
      "return [...document.querySelectorAll('input[name=session-monitor]')]"
      ".map(i => i.parentElement.textContent + (i.checked ? ' [checked]' : ''))");
}

// shared_monitor() is the monitor that an application's engine names as the one shared.
json shared_monitor(DrivenApp& app) {
  return app.client().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVELLO_IPC__.invoke('engine_status', {}).then(s => done(s.active_monitor), e => done(e.message));");
}

// split() makes the screen of `display` two monitors of its own side by side, LEFT and RIGHT.
::testing::AssertionResult split(const std::string& display, const testsupport::TempDir& home) {
  const std::pair<const char*, const char*> monitors[] = {{"LEFT", "640/169x1024/271+0+0"},
                                                          {"RIGHT", "640/169x1024/271+640+0"}};
  for (const auto& [name, geometry] : monitors) {
    ChildProcess xrandr({"xrandr", "--setmonitor", name, geometry, "none"}, {{"DISPLAY", display}}, home / "xrandr.out",
                        home / "xrandr.err");
    const auto status = xrandr.wait_exit(20s);
    if (status != 0) return ::testing::AssertionFailure() << "xrandr for " << name << ": " << read_file(home / "xrandr.err");
  }
  return ::testing::AssertionSuccess();
}

TEST(MonitorChoice, TheSessionMarksTheMonitorShownAndTheOnePicked) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir service_home, host_home, ctl_home;
  ASSERT_TRUE(split(server->display(), service_home));
  const std::filesystem::path shots = ORVELLO_MONITOR_SHOTS_DIR;
  std::filesystem::create_directories(shots);
  DevService service(service_home);
  ASSERT_FALSE(service.url().empty()) << service.log();
  write_app_settings(host_home, kHostCode, "Split desk", service.url(), true);
  write_app_settings(ctl_home, "e5e5e5e5e5e5e5e5", "Helper", service.url(), true);

  DrivenApp host(server->display(), host_home);
  ASSERT_TRUE(host.start());
  DrivenApp ctl(server->display(), ctl_home);
  ASSERT_TRUE(ctl.start());
  ASSERT_TRUE(host.click(button("Share this machine")));
  ASSERT_FALSE(host.element("//*[@aria-label='Host: Online']", 30s).empty()) << host.text();
  ASSERT_TRUE(ctl.type(kCodeField, kHostCode));
  ASSERT_TRUE(ctl.click(kConnect));
  ASSERT_TRUE(host.shows({"asks to control this machine."}, 60s)) << ctl.text();
  ASSERT_TRUE(host.click(kAccept));
  ASSERT_TRUE(ctl.shows({"Session live"}, 60s)) << host.log() << ctl.log();

  // The viewer shows the host's primary monitor, and the choice says so.
  const json first = {kLeft + " [checked]", kRight, "1280x1024"};
  EXPECT_TRUE(wait_until(20s, [&] { return monitor_choices(ctl) == first; })) << monitor_choices(ctl).dump();
  ctl.shot(shots / "01-controller-primary-marked.png");

  // The user picks the other half: the host streams it, and the choice marks it.
  ASSERT_TRUE(ctl.click("//label[span=\"" + kRight + "\"]/input"));
  const json picked = {kLeft, kRight + " [checked]", "1280x1024"};
  EXPECT_TRUE(wait_until(20s, [&] { return monitor_choices(ctl) == picked; })) << monitor_choices(ctl).dump();
  EXPECT_TRUE(wait_until(20s, [&] { return shared_monitor(host) == "RIGHT"; })) << shared_monitor(host).dump();
  ctl.shot(shots / "02-controller-right-marked.png");
}

}  // namespace
}  // namespace shell::testing
