// A new user's first connections in the real window: two applications (a controller that starts on
// the first screen and a host that shares) against the development service on loopback, each driven
// by its own WebKitWebDriver. The controller's user skips the account, types a code that is no code,
// then one that no machine has, saves the host and asks it; the host's user declines, then accepts
// and stops sharing. After each the words on the controller's screen are checked; they stay there
// after its role registers again. The viewer window is titled with the saved machine's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "child_process.hpp"
#include "driven_app.hpp"
#include "temp_dir.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHostCode = "b0b0b0b0b0b0b0b0";
constexpr const char* kNobodyCode = "00000000deadbeef";

// expect_outcome(): the last attempt's title and hint come within `limit`, are still there once the
// controller is back Online, and lie in the visible part of the column; the window is kept in `shot`.
void expect_outcome(DrivenApp& app, const std::string& title, const std::string& hint, std::chrono::milliseconds limit,
                    const std::filesystem::path& shot) {
  ASSERT_TRUE(app.shows({title, hint}, limit));
  ASSERT_TRUE(app.shows({"Ready to connect", title}, 20s)) << "the outcome went when the role registered again";
  EXPECT_TRUE(app.outcome_in_view());
  app.shot(shot);
}

TEST(FirstUse, AWrongCodeADeclinedRequestAndAHostThatStopsSharingEachSayWhatHappened) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir service_home, host_home, home;
  const std::filesystem::path shots = ORVELLO_FIRST_USE_SHOTS_DIR;
  std::filesystem::create_directories(shots);

  DevService service(service_home);
  const std::string url = service.url();
  ASSERT_FALSE(url.empty()) << service.log();
  write_app_settings(host_home, kHostCode, "Mum's desk", url, true);
  write_app_settings(home, "c0c0c0c0c0c0c0c0", "", url, false);

  DrivenApp host(server->display(), host_home);
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(host.click(button("Share this machine")));
  DrivenApp app(server->display(), home);
  ASSERT_TRUE(app.start());
  // The smallest window the application allows: every screen below is seen at that size.
  const json rect = {{"width", 760}, {"height", 540}};
  app.client().session("POST", "/window/rect", &rect);

  // The first screen: the account is optional.
  ASSERT_TRUE(app.shows({"Orvello", "Skip for now \u2192"}));
  app.shot(shots / "01-first-screen.png");
  ASSERT_TRUE(app.click(button("Skip for now \u2192")));
  ASSERT_TRUE(app.shows({"Control another machine", "Controller off"}));
  ASSERT_FALSE(app.element(kCodeField).empty()) << "no code field with the controller off\n" << app.text();

  // A code that is no connection code is refused at the field, and nothing is asked.
  ASSERT_TRUE(app.type(kCodeField, "b0b0-b0b0"));
  ASSERT_TRUE(app.click(kConnect));
  ASSERT_TRUE(app.shows({"Check the code: a connection code is 16 characters, 0-9 and a-f."}));
  app.shot(shots / "02-malformed-code.png");

  // A code that no machine has: the request goes unanswered, and the window says so (not NAT).
  ASSERT_TRUE(app.type(kCodeField, kNobodyCode));
  ASSERT_TRUE(app.click(kConnect));
  ASSERT_TRUE(app.shows({"Requesting\u2026"}));
  const std::string nobody = std::string("No machine answered at ") + kNobodyCode + ".";
  const std::string check = "Check the code with the other machine's user, and that it is sharing: its window shows Host Online.";
  ASSERT_NO_FATAL_FAILURE(expect_outcome(app, nobody, check, 90s, shots / "03-no-machine-answered.png"));
  EXPECT_EQ(app.text().find("NAT"), std::string::npos) << app.text();

  // The user saves the host under a name and asks it; its user declines.
  ASSERT_FALSE(host.element("//*[@aria-label='Host: Online']", 30s).empty()) << host.text();
  ASSERT_TRUE(app.click(button("+ Add")));
  ASSERT_TRUE(app.type("//input[@aria-label='Machine name']", "Mum's PC"));
  ASSERT_TRUE(app.type("//nav//input[@aria-label='Connection code']", kHostCode));
  ASSERT_TRUE(app.click(button("Save")));
  ASSERT_TRUE(app.shows({"Mum's PC"}));
  ASSERT_TRUE(app.type(kCodeField, kHostCode));
  ASSERT_TRUE(app.click(kConnect));
  ASSERT_TRUE(host.shows({"asks to control this machine."}, 30s)) << app.text();
  EXPECT_EQ(app.element(kOutcome, 0ms), "") << "a new attempt keeps the last one's outcome\n" << app.text();
  ASSERT_TRUE(host.click(button("Reject")));
  ASSERT_NO_FATAL_FAILURE(expect_outcome(app, "The host declined the connection.",
                                         "Ask its user to accept the request when it appears, then connect again.", 30s,
                                         shots / "04-declined.png"));

  // Asked again, the host accepts; the viewer window names the saved machine.
  ASSERT_TRUE(app.type(kCodeField, kHostCode));
  ASSERT_TRUE(app.click(kConnect));
  ASSERT_TRUE(host.shows({"asks to control this machine."}, 30s));
  ASSERT_TRUE(host.click(kAccept));
  ASSERT_TRUE(app.shows({"Session live"}, 60s));
  std::string tree;
  EXPECT_TRUE(wait_until(30s, [&] {
    tree = run_tool("xwininfo -display " + server->display() + " -root -tree 2>/dev/null");
    return tree.find("\"Orvello \u2014 Mum's PC\"") != std::string::npos;
  })) << tree;

  // The host's user stops sharing: the controller's window says who ended it and what to do.
  ASSERT_TRUE(host.click(button("Stop sharing")));
  ASSERT_NO_FATAL_FAILURE(expect_outcome(app, "The other machine ended the session.",
                                         "It stopped sharing or closed its window. Ask its user to share again, then connect.",
                                         30s, shots / "05-host-stopped-sharing.png"));

  // Dismissed, the outcome goes.
  ASSERT_TRUE(app.click(kOutcome + button("Dismiss").substr(1)));
  EXPECT_TRUE(wait_until(10s, [&] { return app.text().find("The other machine ended the session.") == std::string::npos; }))
      << app.text();
}

}  // namespace
}  // namespace shell::testing
