// A user who stops sharing shares again, in the real windows of two applications (a host and a
// controller) against the development service on loopback: share, be connected to, stop sharing from
// the host's window, share again and be connected to again; then the controller's user ends a
// session and connects once more. The host's window, after each stop, says what is true: the host
// rests in Idle and its one button shares. The same path once more through each window's assistant,
// whose model is the scripted provider on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
using nlohmann::json;

constexpr const char* kHostCode = "b1b1b1b1b1b1b1b1";
const std::string kHostIdle = "//*[@aria-label='Host: Idle']";
const std::string kHostOnline = "//*[@aria-label='Host: Online']";

// The last lines of both applications' logs, for a failure that the windows alone do not explain.
std::string logs_of(DrivenApp& ctl, DrivenApp& host) {
  auto tail = [](const std::string& log) {
    std::size_t at = log.size();
    for (int lines = 0; lines < 60; ++lines) {
      const std::size_t newline = at == 0 ? std::string::npos : log.rfind('\n', at - 1);
      if (newline == std::string::npos) return log;
      at = newline;
    }
    return log.substr(at + 1);
  };
  return "\n---- the controller's log, last lines:\n" + tail(ctl.log()) + "\n---- the host's log, last lines:\n" + tail(host.log());
}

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
  if (host.text().find(prompt) != std::string::npos) {
    ASSERT_TRUE(host.click(kAccept));
  }
  ASSERT_TRUE(ctl.shows({"Session live"}, 60s)) << host.text() << logs_of(ctl, host);
  ASSERT_TRUE(host.shows({"is controlling this machine"}, 30s)) << logs_of(ctl, host);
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

// An X server, the development service and two homes, for a host and a controller.
class ShareAgain : public WindowStage {
 protected:
  void SetUp() override {
    WindowStage::SetUp();
    std::filesystem::create_directories(shots);
  }

  testsupport::TempDir host_home, ctl_home;
  const std::filesystem::path shots = ORVELLO_SHARE_AGAIN_SHOTS_DIR;
};

TEST_F(ShareAgain, AHostThatStoppedSharingSharesAgainAndIsConnectedToAgain) {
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
  ASSERT_TRUE(ctl.shows({"The other machine ended the session."}, 30s)) << logs_of(ctl, host);
  ASSERT_NO_FATAL_FAILURE(expect_host_resting(host, shots / "01-host-after-stop.png"));

  // Share again: the host registers, and the controller (back Online) is let in again.
  ASSERT_TRUE(host.click(button("Share this machine")));
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << host.text();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(ctl, host));
  host.shot(shots / "02-host-shared-again.png");

  // The controller's user ends this session and connects once more.
  ASSERT_TRUE(ctl.click(button("Disconnect")));
  ASSERT_TRUE(ctl.shows({"You ended the session."}, 30s)) << logs_of(ctl, host);
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << "the host did not register again\n" << host.text();
  ASSERT_NO_FATAL_FAILURE(connect_and_accept(ctl, host));

  // The host's user ends that one with the banner's Stop: the host rests again.
  ASSERT_TRUE(host.click("//*[@aria-label='Being controlled']" + button("Stop").substr(1)));
  ASSERT_NO_FATAL_FAILURE(expect_host_resting(host, shots / "03-host-after-banner-stop.png"));
}

// One application's assistant with its own scripted provider: the user saves the key in the panel's
// setup and sends messages from its field; each turn's tool calls show in the panel.
class ScriptedAssistant {
 public:
  // `replies` are the model's answers in order, one per request of the application's turns.
  ScriptedAssistant(const testsupport::TempDir& home, const json& replies)
      : home_(home),
        provider_({ORVELLO_CHAT_TEST_SERVER, "--key", kKey, "--script", script(home, replies)}, {}, home / "provider.out",
                  home / "provider.err"),
        base_url_(first_match(home / "provider.out", R"((http://127\.0\.0\.1:\d+/v1))", 20s)) {}
  const std::string& base_url() const { return base_url_; }
  std::string log() const { return read_file(home_ / "provider.err"); }

  static ::testing::AssertionResult set_key(DrivenApp& app) {
    if (auto typed = app.type("//form[contains(@class,'assistant-setup')]//input", kKey); !typed) return typed;
    if (auto saved = app.click(button("Save key")); !saved) return saved;
    if (app.element(kField + "[not(@disabled)]").empty()) return ::testing::AssertionFailure() << "no key\n" << app.text();
    return ::testing::AssertionSuccess();
  }
  // send() sends `message` from the panel's field; the number of tool rows before it.
  static std::size_t send(DrivenApp& app, const std::string& message) {
    const std::size_t before = tool_rows(app).size();
    EXPECT_TRUE(app.type(kField, message));
    // Send takes a message once the last turn is over.
    EXPECT_TRUE(app.click("//div[contains(@class,'assistant-compose')]" + button("Send") + "[not(@disabled)]"));
    return before;
  }
  // answered() waits for the model's `answer` in the panel; the tool rows after the first `since`, as
  // "name: summary", with " (failed)" after a row marked failed.
  static std::vector<std::string> answered(DrivenApp& app, const std::string& answer, std::size_t since) {
    EXPECT_TRUE(wait_until(90s, [&] { return panel(app).find(answer) != std::string::npos; }))
        << "no answer \"" << answer << "\" in the panel:\n" << panel(app);
    std::vector<std::string> rows = tool_rows(app);
    return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(since, rows.size())), rows.end()};
  }
  static std::vector<std::string> ask(DrivenApp& app, const std::string& message, const std::string& answer) {
    return answered(app, answer, send(app, message));
  }

 private:
  static constexpr const char* kKey = "sk-share-again";
  inline static const std::string kField = "//textarea[@aria-label='Message the assistant']";

  static std::string script(const testsupport::TempDir& home, const json& replies) {
    std::ofstream(home / "script.json") << replies.dump();
    return (home / "script.json").string();
  }
  static std::string panel(DrivenApp& app) {
    const json t = app.client().execute("const p = document.querySelector('.assistant'); return p ? p.innerText : ''");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  static std::vector<std::string> tool_rows(DrivenApp& app) {
    const json rows = app.client().execute(
        "return Array.from(document.querySelectorAll('.assistant .tool-msg')).map(r =>"
        "  r.querySelector('.tool-name').textContent + ': ' + r.querySelector('.tool-summary').textContent +"
        "  (r.classList.contains('failed') ? ' (failed)' : ''))");
    std::vector<std::string> out;
    if (rows.is_array()) {
      for (const json& r : rows) out.push_back(r.is_string() ? r.get<std::string>() : r.dump());
    }
    return out;
  }

  const testsupport::TempDir& home_;
  ChildProcess provider_;
  std::string base_url_;
};

json tool_call(const std::string& id, const std::string& name, const json& arguments = json::object()) {
  return {{"tool_call", {{"id", id}, {"name", name}, {"arguments", arguments.dump()}}}};
}
json text(const std::string& words) { return {{"text", words}}; }

TEST_F(ShareAgain, ThroughTheAssistantAStoppedHostSharesAgainAndAControllerConnectsAgainAfterItsUserEnded) {
  const json wait = {{"timeout_ms", 60000}};
  const json code = {{"code", kHostCode}};
  ScriptedAssistant host_model(host_home, json::array({tool_call("h1", "host_start"), text("Sharing this machine."),
                                                       tool_call("h2", "host_stop"), text("I stopped sharing."),
                                                       tool_call("h3", "host_start"), text("Sharing it again.")}));
  ScriptedAssistant ctl_model(
      ctl_home, json::array({tool_call("c1", "connect", code), tool_call("c2", "wait_connected", wait), text("Connected."),
                             tool_call("c3", "connect", code), tool_call("c4", "wait_connected", wait),
                             text("Connected again."), tool_call("c5", "disconnect"), text("I ended the session."),
                             tool_call("c6", "connect", code), tool_call("c7", "wait_connected", wait),
                             text("Connected once more.")}));
  ASSERT_FALSE(host_model.base_url().empty()) << host_model.log();
  ASSERT_FALSE(ctl_model.base_url().empty()) << ctl_model.log();
  write_app_settings(host_home, kHostCode, "Mum's desk", url, true, host_model.base_url());
  write_app_settings(ctl_home, "c2c2c2c2c2c2c2c2", "Helper", url, true, ctl_model.base_url());

  DrivenApp host(server->display(), host_home);
  ASSERT_TRUE(host.start());
  DrivenApp ctl(server->display(), ctl_home);
  ASSERT_TRUE(ctl.start());
  ASSERT_TRUE(ScriptedAssistant::set_key(host));
  ASSERT_TRUE(ScriptedAssistant::set_key(ctl));
  using Rows = std::vector<std::string>;

  // The host's assistant shares; the controller's connects, and the host's user accepts.
  EXPECT_EQ(ScriptedAssistant::ask(host, "share this machine", "Sharing this machine."),
            Rows{"host_start: host sharing started"});
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << host.text();
  const Rows connected = {"connect: connect requested \u2014 the host human must accept the consent prompt; poll status or "
                          "call wait_connected",
                          "wait_connected: session connected"};
  std::size_t since = ScriptedAssistant::send(ctl, "connect to Mum's desk");
  ASSERT_TRUE(host.shows({"asks to control this machine."}, 60s)) << ctl.text();
  ASSERT_TRUE(host.click(kAccept));
  EXPECT_EQ(ScriptedAssistant::answered(ctl, "Connected.", since), connected) << ctl_model.log();
  ASSERT_TRUE(ctl.shows({"Session live"}, 30s));
  ASSERT_TRUE(host.shows({"is controlling this machine"}, 30s));

  // The host's assistant stops sharing in the live session: the session ends, the host rests.
  EXPECT_EQ(ScriptedAssistant::ask(host, "stop sharing", "I stopped sharing."), Rows{"host_stop: host sharing stopped"});
  ASSERT_TRUE(ctl.shows({"The other machine ended the session."}, 30s));
  ASSERT_NO_FATAL_FAILURE(expect_host_resting(host, shots / "04-host-after-assistant-stop.png"));

  // It shares again, and the controller's assistant (its role back Online) connects again.
  EXPECT_EQ(ScriptedAssistant::ask(host, "share it again", "Sharing it again."), Rows{"host_start: host sharing started"});
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << host.text();
  since = ScriptedAssistant::send(ctl, "connect again");
  // Paired by the first session, the host lets it in by itself or asks its user.
  ASSERT_TRUE(wait_until(60s, [&] {
    return host.text().find("asks to control this machine.") != std::string::npos ||
           ctl.text().find("Connected again.") != std::string::npos;
  })) << ctl.text();
  if (host.text().find("asks to control this machine.") != std::string::npos) {
    ASSERT_TRUE(host.click(kAccept));
  }
  EXPECT_EQ(ScriptedAssistant::answered(ctl, "Connected again.", since), connected) << ctl_model.log();
  ASSERT_TRUE(ctl.shows({"Session live"}, 30s));

  // The controller's user has its assistant end the session, then connect once more.
  EXPECT_EQ(ScriptedAssistant::ask(ctl, "disconnect", "I ended the session."), Rows{"disconnect: disconnect sent"});
  ASSERT_TRUE(ctl.shows({"You ended the session."}, 30s));
  ASSERT_FALSE(host.element(kHostOnline, 30s).empty()) << "the host did not register again\n" << host.text();
  EXPECT_EQ(ScriptedAssistant::ask(ctl, "connect once more", "Connected once more."), connected);
  ASSERT_TRUE(ctl.shows({"Session live"}, 30s));
  ASSERT_TRUE(host.shows({"is controlling this machine"}, 30s));
}

}  // namespace
}  // namespace shell::testing
