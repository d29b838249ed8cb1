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
#include "temp_dir.hpp"
#include "webdriver_client.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kHostCode = "b0b0b0b0b0b0b0b0";
constexpr const char* kNobodyCode = "00000000deadbeef";

// One application in its window with the WebDriver that started it.
class DrivenApp {
 public:
  DrivenApp(const std::string& display, const testsupport::TempDir& home) : home_(home) {
    const int port = free_port();
    driver_ = std::make_unique<ChildProcess>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                                             app_env(display, home), home / "driver.out", home / "driver.err");
    client_ = std::make_unique<WebDriverClient>(port);
  }
  ~DrivenApp() {
    if (client_ && !client_->session_id().empty()) client_->session("DELETE", "");
  }

  // start() opens the window and waits for its page.
  ::testing::AssertionResult start() {
    if (!wait_until(kStartLimit, [&] { return client_->ready(); })) return ::testing::AssertionFailure() << log();
    const json session = client_->new_session(ORVELLO_AUTOMATION_APP, {"--automation"});
    if (client_->session_id().empty()) return ::testing::AssertionFailure() << session.dump() << log();
    if (!wait_until(kStartLimit, [&] { return !text().empty(); })) return ::testing::AssertionFailure() << "no page";
    return ::testing::AssertionSuccess();
  }

  // text() is what the window shows (the page's visible text).
  std::string text() {
    const json t = client_->execute("return document.body ? document.body.innerText : ''");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  // shows() waits up to `limit` until every one of `words` is on screen.
  ::testing::AssertionResult shows(const std::vector<std::string>& words, std::chrono::milliseconds limit = 20s) {
    std::string seen;
    const bool all = wait_until(limit, [&] {
      seen = text();
      for (const auto& w : words) {
        if (seen.find(w) == std::string::npos) return false;
      }
      return true;
    });
    if (all) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window shows:\n" << seen;
  }

  // element() waits for the first element that matches the XPath; its WebDriver id, or "" after `limit`.
  std::string element(const std::string& xpath, std::chrono::milliseconds limit = 20s) {
    const json body = {{"using", "xpath"}, {"value", xpath}};
    std::string id;
    wait_until(limit, [&] {
      const json e = client_->session("POST", "/element", &body);
      if (e.is_object() && e.contains(kElementKey)) id = e[kElementKey].get<std::string>();
      last_answer_ = e.dump();
      return !id.empty();
    });
    return id;
  }
  ::testing::AssertionResult click(const std::string& xpath) {
    const std::string id = element(xpath);
    if (id.empty()) return ::testing::AssertionFailure() << "nothing to click at " << xpath << " (" << last_answer_ << ")\n" << text();
    const json none = json::object();
    const json r = client_->session("POST", "/element/" + id + "/click", &none);
    if (r.is_object() && r.contains("error")) return ::testing::AssertionFailure() << xpath << ": " << r.dump();
    return ::testing::AssertionSuccess();
  }
  // type() empties the field and types `value` into it, key by key as a user would (backspaces over
  // what it holds, so the page hears every change), and waits until it holds that.
  ::testing::AssertionResult type(const std::string& xpath, const std::string& value) {
    const std::string id = element(xpath);
    if (id.empty()) return ::testing::AssertionFailure() << "no field at " << xpath << "\n" << text();
    const std::string read = "const e = document.evaluate(" + json(xpath).dump() +
                             ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                             "return e ? e.value : null";
    const json before = client_->execute(read);
    std::string keys;
    for (std::size_t i = before.is_string() ? before.get<std::string>().size() : 0; i > 0; --i) keys += "\uE003";
    const json body = {{"text", "\uE010" + keys + value}};  // End, the backspaces, the text
    const json r = client_->session("POST", "/element/" + id + "/value", &body);
    if (r.is_object() && r.contains("error")) return ::testing::AssertionFailure() << xpath << ": " << r.dump();
    json held;
    if (wait_until(5s, [&] { return (held = client_->execute(read)) == json(value); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << xpath << " holds " << held.dump() << ", not " << value;
  }
  // shot() keeps what the window shows once the page has painted it.
  void shot(const std::filesystem::path& file) {
    client_->execute_async("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const json png = client_->session("GET", "/screenshot");
    if (png.is_string()) std::ofstream(file, std::ios::binary) << decode_base64(png.get<std::string>());
  }
  // outcome_in_view() waits until the last attempt's outcome lies within the visible part of its column.
  ::testing::AssertionResult outcome_in_view() {
    const std::string probe =
        "const o = document.querySelector('[aria-label=\"Last attempt\"]'), c = document.querySelector('.center');"
        "if (!o || !c) return false; const a = o.getBoundingClientRect(), b = c.getBoundingClientRect();"
        "return a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5";
    if (wait_until(5s, [&] { return client_->execute(probe) == json(true); })) return ::testing::AssertionSuccess();
    const json where = client_->execute(
        "const o = document.querySelector('[aria-label=\"Last attempt\"]'), c = document.querySelector('.center');"
        "return o && c ? [o.getBoundingClientRect().top, c.getBoundingClientRect().top, c.scrollTop] : null");
    return ::testing::AssertionFailure() << "the outcome is scrolled out of sight (its top, the column's top, "
                                            "the column's scroll): " << where.dump();
  }
  WebDriverClient& client() { return *client_; }
  std::string log() { return read_file(home_ / "driver.err"); }

 private:
  const testsupport::TempDir& home_;
  std::unique_ptr<ChildProcess> driver_;
  std::unique_ptr<WebDriverClient> client_;
  std::string last_answer_;  // the driver's last answer to a search
};

std::string button(const std::string& name) { return "//button[normalize-space()=\"" + name + "\"]"; }
const std::string kCodeField = "//form[contains(@class,'connect-form')]//input";
const std::string kConnect = "//form[contains(@class,'connect-form')]//button[@type='submit']";
const std::string kOutcome = "//*[@aria-label='Last attempt']";

void write_app_settings(const testsupport::TempDir& home, const std::string& id, const std::string& name,
                        const std::string& url, bool skipped) {
  write_settings(home, json({{"device_id", id},
                             {"device_name", name},
                             {"signaling_base_url", url},
                             {"default_quality", "low"},
                             {"default_viewer_scale", "fit"},
                             {"skipped_onboarding", skipped}})
                           .dump());
}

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

  ChildProcess service({ORVELLO_DEV_SERVER, "--listen", "127.0.0.1", "--port", "0", "--memory"}, {},
                       service_home / "service.out", service_home / "service.err");
  const std::string url = first_match(service_home / "service.out", R"(listening on (http://127\.0\.0\.1:\d+))", 20s);
  ASSERT_FALSE(url.empty()) << read_file(service_home / "service.out") << read_file(service_home / "service.err");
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
  ASSERT_TRUE(host.click(button("Accept")));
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
