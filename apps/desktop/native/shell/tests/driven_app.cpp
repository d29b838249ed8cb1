/*
 * Drives the real desktop app from tests through WebKitWebDriver, and starts the development
 * server and virtual display it runs against. Constructing DrivenApp launches the driver, but
 * start() must succeed before the page can be used, since it opens the session the other calls go
 * through. Page helpers poll until a condition holds or a limit passes, then report what was last
 * seen, so tests need no fixed sleeps. WindowStage brings up the display before the service, and
 * write_app_settings prepares the settings an app reads from its home directory.
 */
#include "driven_app.hpp"

#include <fstream>

#include "window_support.hpp"

namespace shell::testing {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
// The key the WebDriver standard fixes for element references: replies carry an element's id under
// it, and script arguments must use it to pass the element back.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

// The driver and the client must share one port, so it is picked first. Nothing here waits for the
// driver to listen; start() does that.
DrivenApp::DrivenApp(const std::string& display, const testsupport::TempDir& home) : home_(home) {
  const int port = free_port();
  driver_ = std::make_unique<ChildProcess>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                                           app_env(display, home), home / "driver.out", home / "driver.err");
  client_ = std::make_unique<WebDriverClient>(port);
}

DrivenApp::~DrivenApp() {
  // Runs while driver_ still exists, so the driver can end the session and close the app. The id
  // is empty when no session was opened, and then there is nothing to delete.
  if (client_ && !client_->session_id().empty()) client_->session("DELETE", "");
}

::testing::AssertionResult DrivenApp::start() {
  if (!wait_until(kStartLimit, [&] { return client_->ready(); })) return ::testing::AssertionFailure() << log();
  const json session = client_->new_session(ORVELLO_AUTOMATION_APP, {"--automation"});
  if (client_->session_id().empty()) return ::testing::AssertionFailure() << session.dump() << log();
  // A session can exist before the page has rendered, so the app counts as started only once the
  // body has some text.
  if (!wait_until(kStartLimit, [&] { return !text().empty(); })) return ::testing::AssertionFailure() << "no page";
  return ::testing::AssertionSuccess();
}

std::string DrivenApp::text() {
  const json t = client_->execute("return document.body ? document.body.innerText : ''");
  // A reply that is not a string, such as an error object, becomes empty text, which callers that
  // poll treat as not there yet.
  return t.is_string() ? t.get<std::string>() : std::string();
}

::testing::AssertionResult DrivenApp::shows(const std::vector<std::string>& words, std::chrono::milliseconds limit) {
  // Kept outside the lambda so a failure can print the last text polled. The words must all appear
  // in the same reading, in any order.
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

std::string DrivenApp::element(const std::string& xpath, std::chrono::milliseconds limit) {
  const json body = {{"using", "xpath"}, {"value", xpath}};
  std::string id;
  wait_until(limit, [&] {
    const json e = client_->session("POST", "/element", &body);
    if (e.is_object() && e.contains(kElementKey)) id = e[kElementKey].get<std::string>();
    // Kept for click(), which prints it when the element never turned up. On a timeout the id
    // returned is empty.
    last_answer_ = e.dump();
    return !id.empty();
  });
  return id;
}

::testing::AssertionResult DrivenApp::click(const std::string& xpath) {
  const std::string id = element(xpath);
  if (id.empty()) return ::testing::AssertionFailure() << "nothing to click at " << xpath << " (" << last_answer_ << ")\n" << text();
  const json none = json::object();
  json r = client_->session("POST", "/element/" + id + "/click", &none);
  // Only this error earns a second try. Any other one, or a failure of the retry, is reported by
  // the check below.
  if (r.is_object() && r.value("error", "") == "element not interactable") {
    // Low in a column that scrolls: brought into view as a user would scroll to it, then clicked.
    const json args = {{"script", "arguments[0].scrollIntoView({block: 'center'}); return true;"},
                       {"args", json::array({{{kElementKey, id}}})}};
    client_->session("POST", "/execute/sync", &args);
    r = client_->session("POST", "/element/" + id + "/click", &none);
  }
  if (r.is_object() && r.contains("error")) return ::testing::AssertionFailure() << xpath << ": " << r.dump();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DrivenApp::type(const std::string& xpath, const std::string& value) {
  const std::string id = element(xpath);
  if (id.empty()) return ::testing::AssertionFailure() << "no field at " << xpath << "\n" << text();
  // Dumping the XPath as JSON turns it into a quoted script literal, so the double quotes that
  // button() puts in are escaped.
  const std::string read = "const e = document.evaluate(" + json(xpath).dump() +
                           ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                           "return e ? e.value : null";
  const json before = client_->execute(read);
  std::string keys;
  // One backspace per byte of the old value. UTF-8 text has at least as many bytes as characters,
  // so "abc" gets 3 and "é" gets 2; the surplus falls on an empty field and does nothing.
  for (std::size_t i = before.is_string() ? before.get<std::string>().size() : 0; i > 0; --i) keys += "\uE003";
  // End has to come first, because backspace deletes only what lies left of the caret.
  const json body = {{"text", "\uE010" + keys + value}};  // End, the backspaces, the text
  const json r = client_->session("POST", "/element/" + id + "/value", &body);
  if (r.is_object() && r.contains("error")) return ::testing::AssertionFailure() << xpath << ": " << r.dump();
  json held;
  // Reads the field back until it equals the value, since accepted keystrokes do not prove that
  // the page kept them.
  if (wait_until(5s, [&] { return (held = client_->execute(read)) == json(value); })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << xpath << " holds " << held.dump() << ", not " << value;
}

void DrivenApp::shot(const std::filesystem::path& file) {
  // The second frame's callback runs after the first frame has been produced, so the screenshot
  // shows the page's latest state. The script ends by calling the callback passed as its last
  // argument.
  client_->execute_async("const done = arguments[arguments.length - 1];"
                         "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const json png = client_->session("GET", "/screenshot");
  // If the reply is not a string, no file is written and the caller is not told.
  if (png.is_string()) std::ofstream(file, std::ios::binary) << decode_base64(png.get<std::string>());
}

::testing::AssertionResult DrivenApp::outcome_in_view() {
  // Checks that the outcome lies wholly within the column's visible box, with half a pixel allowed
  // for rounding: a top of 99.6 against a column top of 100 passes, 99.4 does not. A missing
  // element gives false, so polling goes on.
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

std::string DrivenApp::log() { return read_file(home_ / "driver.err"); }

// Port 0 lets the system pick a free port, so the address is known only from the line the server
// prints. The process must therefore be running before url_ is read from its output, for which it
// gets 20 seconds.
DevService::DevService(const testsupport::TempDir& home)
    : home_(home),
      process_({ORVELLO_DEV_SERVER, "--listen", "127.0.0.1", "--port", "0", "--memory"}, {}, home / "service.out",
               home / "service.err"),
      url_(first_match(home / "service.out", R"(listening on (http://127\.0\.0\.1:\d+))", 20s)) {}

std::string DevService::log() const { return read_file(home_ / "service.out") + read_file(home_ / "service.err"); }

void WindowStage::SetUp() {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  server.reset(*xvfb);
  service = std::make_unique<DevService>(service_home);
  url = service->url();
  // An empty url means the server never announced its address. The fatal assertion keeps the test
  // body from running, and the log shows why.
  ASSERT_FALSE(url.empty()) << service->log();
}

// Matches the button's whole label after trimming and collapsing white space, so "Save" does not
// match "Save as". The name must not contain a double quote, which would end the XPath literal.
std::string button(const std::string& name) { return "//button[normalize-space()=\"" + name + "\"]"; }

void write_app_settings(const testsupport::TempDir& home, const std::string& id, const std::string& name,
                        const std::string& url, bool skipped, const std::string& agent_base_url) {
  json settings = {{"device_id", id},
                   {"device_name", name},
                   {"signaling_base_url", url},
                   {"default_quality", "low"},
                   {"default_viewer_scale", "fit"},
                   {"skipped_onboarding", skipped}};
  // With no agent address, both agent keys are left out rather than written empty.
  if (!agent_base_url.empty()) {
    settings["agent_base_url"] = agent_base_url;
    settings["agent_model"] = "test-model";
  }
  write_settings(home, settings.dump());
}

}  // namespace shell::testing
