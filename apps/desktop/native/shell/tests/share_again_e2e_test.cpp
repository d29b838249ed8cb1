// A user who stops sharing shares again, in the real windows of two applications (a host and a
// controller) against the development service on loopback: share, be connected to, stop sharing from
// the host's window, share again and be connected to again; then the controller's user ends a
// session and connects once more. The host's window, after each stop, says what is true: the host
// rests in Idle and its one button shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "child_process.hpp"
#include "driven_app.hpp"
#include "temp_dir.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHostCode = "b1b1b1b1b1b1b1b1";
const std::string kHostIdle = "//*[@aria-label='Host: Idle']";
const std::string kHostOnline = "//*[@aria-label='Host: Online']";

// A controller connects by code (turning its role on as needed) and the host's user accepts, unless
// the host lets it in by itself (after a first session the two machines are paired): both windows
// show the live session.
void connect_and_accept(DrivenApp& ctl, DrivenApp& host) {
  ASSERT_TRUE(ctl.type(kCodeField, kHostCode));
  ASSERT_TRUE(ctl.click(kConnect));
  const std::string prompt = "asks to control this machine.";
  ASSERT_TRUE(wait_until(60s, [&] {
    return host.text().find(prompt) != std::string::npos || ctl.text().find("Session live") != std::string::npos;
  })) << ctl.text() << "\n----\n" << host.text();
  if (host.text().find(prompt) != std::string::npos) ASSERT_TRUE(host.click(button("Accept")));
  ASSERT_TRUE(ctl.shows({"Session live"}, 60s)) << host.text();
  ASSERT_TRUE(host.shows({"is controlling this machine"}, 30s));
}

// The host's user stopped sharing: the host rests in Idle, offers to share, and stays there.
void expect_host_resting(DrivenApp& host, const std::filesystem::path& shot) {
  ASSERT_FALSE(host.element(kHostIdle, 20s).empty()) << host.text();
  ASSERT_FALSE(host.element(button("Share this machine"), 5s).empty()) << host.text();
  host.shot(shot);
  // Nothing registers it again behind the user's back.
  std::this_thread::sleep_for(3s);  // an absence: no event to wait for
  EXPECT_FALSE(host.element(kHostIdle, 1s).empty()) << host.text();
  EXPECT_EQ(host.element(button("Stop sharing"), 0ms), "") << host.text();
}

TEST(ShareAgain, AHostThatStoppedSharingSharesAgainAndIsConnectedToAgain) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir service_home, host_home, ctl_home;
  const std::filesystem::path shots = ORVELLO_SHARE_AGAIN_SHOTS_DIR;
  std::filesystem::create_directories(shots);

  DevService service(service_home);
  const std::string url = service.url();
  ASSERT_FALSE(url.empty()) << service.log();
  write_app_settings(host_home, kHostCode, "Mum's desk", url, true);
  write_app_settings(ctl_home, "c1c1c1c1c1c1c1c1", "Helper", url, true);

  DrivenApp host(server->display(), host_home);
  ASSERT_TRUE(host.start());
  DrivenApp ctl(server->display(), ctl_home);
  ASSERT_TRUE(ctl.start());

  // Share, and be connected to.
  ASSERT_TRUE(host.click(button("Share this machine")));
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << host.text();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(ctl, host));

  // Stop sharing from the host's window: the session ends on both sides, and the host rests.
  ASSERT_TRUE(host.click(button("Stop sharing")));
  ASSERT_TRUE(ctl.shows({"The other machine ended the session."}, 30s));
  ASSERT_NO_FATAL_FAILURE(expect_host_resting(host, shots / "01-host-after-stop.png"));

  // Share again: the host registers, and the controller (back Online) is let in again.
  ASSERT_TRUE(host.click(button("Share this machine")));
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << host.text();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(ctl, host));
  host.shot(shots / "02-host-shared-again.png");

  // The controller's user ends this session and connects once more.
  ASSERT_TRUE(ctl.click(button("Disconnect")));
  ASSERT_TRUE(ctl.shows({"You ended the session."}, 30s));
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << "the host did not register again\n" << host.text();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(ctl, host));

  // The host's user ends that one with the banner's Stop: the host rests again.
  ASSERT_TRUE(host.click("//*[@aria-label='Being controlled']" + button("Stop").substr(1)));
  ASSERT_NO_FATAL_FAILURE(expect_host_resting(host, shots / "03-host-after-banner-stop.png"));
}

}  // namespace
}  // namespace shell::testing
