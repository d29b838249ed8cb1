// The real window under a private X server, driven by WebKitWebDriver: the page and its files come
// from the app's origin with their types and policy, commands and events cross the bridge, the
// window shell's own operations and navigation away from the app are refused, the window has its
// size and size limits, and closing it ends the program. Also `orvello_app --mcp` keeps standard
// output for the protocol, and a data folder that cannot be made ends start-up.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "app_core/engine_start.hpp"
#include "child_process.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/window_app.hpp"
#include "temp_dir.hpp"
#include "webdriver_client.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

using app_core::kNoSignalingServer;

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The blank signaling_base_url is what makes an engine start fail with kNoSignalingServer, and the
// tests read the device id and name back word for word, so changing a value here breaks their
// expectations.
const char* kSettings =
    R"({"device_id":"0123456789abcdef","device_name":"Test Desk","signaling_base_url":"","default_quality":"balanced","default_viewer_scale":"fit","skipped_onboarding":true})";

// All tests of this fixture share one X server, one driver and one running application, so what a
// test leaves behind, such as an added favourite, is still there for the next. Tests run in the
// order they are defined, and the one that closes the window has to stay at the end.
class Window : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and leaves the later pointers null, which
  // TearDownTestSuite() has to cope with.
  static void SetUpTestSuite() {
    auto xvfb = testsupport::XvfbServer::start(1280, 1024);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
    xvfb_.reset(*xvfb);
    home_ = std::make_unique<testsupport::TempDir>();
    // Written before the session starts the application, so its set-up finds these settings in the
    // temporary home.
    write_settings(*home_, kSettings);
    const int port = free_port();
    // The driver launches the application, so the display and the home directory are handed to the
    // driver's environment. Its output goes to files that the failure messages below can quote.
    driver_ = std::make_unique<ChildProcess>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
                                             app_env(xvfb_->display(), *home_), *home_ / "driver.out",
                                             *home_ / "driver.err");
    client_ = std::make_unique<WebDriverClient>(port);
    ASSERT_TRUE(wait_until(kStartLimit, [] { return client_->ready(); })) << read_file(*home_ / "driver.err");
    // run() turns automation on only when the composition allows it and this argument is present.
    const auto session = client_->new_session(ORVELLO_AUTOMATION_APP, {"--automation"});
    ASSERT_FALSE(client_->session_id().empty()) << session.dump() << read_file(*home_ / "driver.err");
    // The page has loaded once the stand-in or the real front end has rendered into #root.
    ASSERT_TRUE(wait_until(kStartLimit, [] {
      // The bridge script runs at document start and on the app's origin alone, so its global
      // tells the loaded app page from a blank first document. Any answer but true counts as not
      // ready yet.
      return client_->execute("return document.readyState === 'complete' && !!window.__ORVELLO_IPC__") == json(true);
    }));
  }
  static void TearDownTestSuite() {
    // Ending the session needs the driver alive, so this comes before driver_ is reset.
    if (client_ && !client_->session_id().empty()) client_->session("DELETE", "");
    // The driver goes before the X server it was given and before the folder that holds its output
    // files.
    driver_.reset();
    client_.reset();
    xvfb_.reset();
    home_.reset();
  }

  // invoke() calls a command from the page; {"ok": reply} or {"err": message}.
  static json invoke(const std::string& cmd, const std::string& args_json = "{}") {
    // args_json is pasted in as JavaScript source, not as a quoted string, so unquoted keys like
    // {code: 5} work and escapes are resolved by the page. WebDriver appends its completion
    // callback as the last argument of an async script.
    return client_->execute_async("const done = arguments[arguments.length - 1];"
                                  "window.__ORVELLO_IPC__.invoke(" + json(cmd).dump() + ", " + args_json +
                                  ").then(r => done({ok: r}), e => done({err: e.message}));");
  }

  // Static because GoogleTest builds a new fixture object for each test, while these must outlive
  // them all.
  static inline std::unique_ptr<testsupport::XvfbServer> xvfb_;
  static inline std::unique_ptr<testsupport::TempDir> home_;
  static inline std::unique_ptr<ChildProcess> driver_;
  static inline std::unique_ptr<WebDriverClient> client_;
};

TEST_F(Window, ThePageAndItsFilesComeFromTheAppsOriginWithTheirTypes) {
  EXPECT_EQ(client_->session("GET", "/url"), json(std::string(kStartPage)));
  EXPECT_EQ(client_->session("GET", "/title"), json("Orvello"));
  const json files = client_->execute(
      "return ['/index.html', ...[...document.querySelectorAll('script[src],link[href]')]"
      ".map(e => e.getAttribute('src') || e.getAttribute('href'))]");
  ASSERT_TRUE(files.is_array());
  // Counts index.html itself, so at least two linked scripts or link targets must be present.
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) {
    const std::string path = file.get<std::string>();
    SCOPED_TRACE(path);
    // fetch() also resolves on an error status, which is why the status is reported. A failed
    // request yields a string instead, and the array check catches it.
    const json got = client_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "fetch(" + json(path).dump() + ").then(r => r.text().then(t => done([r.status, r.headers.get('content-type'),"
        " r.headers.get('content-security-policy'), t.length])), e => done(String(e)));");
    ASSERT_TRUE(got.is_array()) << got.dump();
    EXPECT_EQ(got[0], 200);
    EXPECT_EQ(got[1], json(std::string(mime_for(path))));
    EXPECT_EQ(got[2], json(std::string(kContentSecurityPolicy)));
    EXPECT_GT(got[3].get<int>(), 0);
  }
  // An unknown path gets a real 404 response from the scheme handler, not a failed request, so a
  // number is expected here.
  const json missing = client_->execute_async(
      "const done = arguments[arguments.length - 1]; fetch('/favicon.ico').then(r => done(r.status), e => done(String(e)));");
  EXPECT_EQ(missing, 404);
}

// The program serves the front end itself, not a stand-in of three files: its title, and its main
// view (the machines and the selected machine) once the settings have loaded.
TEST_F(Window, TheProgramServesTheFrontEnd) {
  if (!ORVELLO_REAL_FRONT_END) GTEST_SKIP() << "configured with ORVELLO_TEST_PAGE: the test page is embedded";
  EXPECT_EQ(client_->session("GET", "/title"), json("Orvello"));
  EXPECT_TRUE(wait_until(20s, [] {
    return client_->execute("return !!document.querySelector('nav[aria-label=\"Machines\"]') &&"
                            " !!document.querySelector('main[aria-label=\"Selected machine\"]')") == json(true);
  })) << client_->execute("return document.body.innerText").dump();
}

TEST_F(Window, CommandsCrossTheBridgeWithTheirRepliesAndExactTexts) {
  const json identity = invoke("get_identity");
  // The connection code is the device_id from kSettings.
  EXPECT_EQ(identity["ok"]["connection_code"], "0123456789abcdef") << identity.dump();
  EXPECT_EQ(identity["ok"]["device_name"], "Test Desk");
  // A code of three spaces counts as no code at all.
  EXPECT_EQ(invoke("connect", R"({args: {code: "   "}})"), json({{"err", "Enter the host machine's connection code."}}));
  EXPECT_EQ(invoke("engine_start"),
            json({{"err", std::string(kNoSignalingServer)}}));
  // Command names are case-sensitive: "connect" above exists, "Connect" does not.
  EXPECT_EQ(invoke("Connect"), json({{"err", "Command Connect not found"}}));
  EXPECT_EQ(invoke("chat_history", R"({code: 5})"),
            json({{"err", "invalid args `code` for command `chat_history`: invalid type: integer `5`, expected a string"}}));
  // Removing a pairing that this fresh home never had succeeds with a null reply.
  EXPECT_EQ(invoke("pairing_remove", R"({code: "ab"})"), json({{"ok", nullptr}}));
  // A text with quotes, a backslash, a line separator and a character outside the BMP comes back whole.
  const json added = invoke("add_favorite", R"({args: {name: "q\"b\\s \u2028 \ud83d\ude00 </script>", code: "00000000000000c1"}})");
  // The raw string leaves the escapes for the page to resolve: the surrogate pair d83d de00
  // becomes U+1F600, which must return as that one character.
  EXPECT_EQ(added["ok"]["name"], "q\"b\\s \u2028 \U0001F600 </script>") << added.dump();
}

TEST_F(Window, EventsReachTheListenersOfTheirName) {
  // Two listeners share a name and the first is removed before anything is emitted, so the state
  // event may reach only "b". The info event is sent after the first command has replied, and its
  // listener ends the script.
  const json got = client_->execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ORVELLO_IPC__; const seen = [];"
      "Promise.all([ipc.listen('engine://state', p => seen.push(['a', p])),"
      "             ipc.listen('engine://state', p => seen.push(['b', p.state]))]).then(([stopA]) => {"
      "  stopA();"
      "  ipc.listen('engine://info', p => { seen.push(['info', p.message]); done(seen); });"
      "  return ipc.invoke('test_emit', {name: 'engine://state', payload: {machine: 'host', state: 'Online', session_id: null}})"
      "    .then(() => ipc.invoke('test_emit', {name: 'engine://info', payload: {message: 'done \"x\"'}}));"
      "}).catch(e => done(String(e)));");
  EXPECT_EQ(got, json::parse(R"([["b","Online"],["info","done \"x\""]])")) << got.dump();
}

TEST_F(Window, TheWindowShellsOwnOperationsAreRefused) {
  // The bridge's invoke() rejects the "shell:" prefix in the page, before anything is posted.
  EXPECT_EQ(invoke("shell:open", R"({path: "/etc"})"), json({{"err", "shell operation shell:open not allowed"}}));
  // Posting around the page's bridge object meets the same refusal on the native side.
  const json raw = client_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.orvello_ipc.postMessage(JSON.stringify({cmd: 'shell:app|version', args: {}}))"
      ".then(r => done('answered ' + r), e => done(e.message));");
  EXPECT_EQ(raw, "shell operation shell:app|version not allowed");
  EXPECT_EQ(client_->execute("return window.open('https://example.com/') === null"), json(true));
  // Object.keys() lists enumerable properties only, so the bridge must exist, be frozen and yet
  // not show up.
  EXPECT_EQ(client_->execute("return Object.isFrozen(window.__ORVELLO_IPC__) && "
                             "!Object.keys(window).includes('__ORVELLO_IPC__')"),
            json(true));
}

TEST_F(Window, NavigationAwayFromTheAppIsRefused) {
  const json file_url = {{"url", "file:///etc/hostname"}};
  client_->session("POST", "/url", &file_url);  // times out waiting for a load that never starts
  EXPECT_EQ(client_->session("GET", "/url"), json(std::string(kStartPage)));
  client_->execute("location.href = 'https://example.com/'; return 1");
  // Assigning location.href only requests a navigation. The refusal leaves the current document,
  // and so its address, in place.
  EXPECT_EQ(client_->execute("return location.href"), json(std::string(kStartPage)));
  EXPECT_EQ(invoke("get_settings")["ok"]["device_id"], "0123456789abcdef");  // the page still works
}

TEST_F(Window, TheWindowHasItsSizeAndSizeLimits) {
  const auto window = app_window(xvfb_->display());
  ASSERT_TRUE(window.has_value()) << run_tool("xwininfo -display " + xvfb_->display() + " -root -tree");
  EXPECT_EQ(window->second, "1180x800");
  const std::string hints = run_tool("xprop -display " + xvfb_->display() + " -id " + window->first + " WM_NORMAL_HINTS WM_NAME");
  EXPECT_NE(hints.find("program specified minimum size: 760 by 540"), std::string::npos) << hints;
  EXPECT_NE(hints.find("WM_NAME(STRING) = \"Orvello\""), std::string::npos) << hints;
  // run() sets a minimum size hint alone, so the window can grow without limit.
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
}

TEST_F(Window, AScreenshotOfTheWindow) {
  const json shot = client_->session("GET", "/screenshot");
  ASSERT_TRUE(shot.is_string()) << shot.dump();
  const std::string png = decode_base64(shot.get<std::string>());
  // A PNG has an 8-byte signature, then a 4-byte length and a 4-byte chunk type, so width sits at
  // offset 16 and height at 20, ending at byte 24.
  ASSERT_GT(png.size(), 24u);
  // Byte 0 of the signature is not a letter, so the name starts at 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Each char passes through uint8_t first, since a signed char of 0x80 or more would spread its
  // sign over the higher bytes. Width 1180 is stored as 00 00 04 9C: 4 * 256 + 156.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // The view is the window's sole child, so the page's picture has the full window size.
  EXPECT_EQ(be32(16), 1180u);
  EXPECT_EQ(be32(20), 800u);
  std::ofstream(ORVELLO_SHOT_PATH, std::ios::binary) << png;
}

// Runs last: ending the session closes the window, and the program with it.
TEST_F(Window, ZzClosingTheWindowEndsTheProgram) {
  // Without this check, a window that was already gone would pass the wait below.
  ASSERT_TRUE(app_window(xvfb_->display()).has_value());
  client_->session("DELETE", "");
  EXPECT_TRUE(wait_until(15s, [] { return !app_window(xvfb_->display()).has_value(); }));
}

// ---- the program without the driver ------------------------------------------------------------

TEST(Program, WithMcpStdoutCarriesNothingButTheProtocol) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  // Declared before the application's process, so it is destroyed after it.
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir home;
  write_settings(home, kSettings);  // a blank signaling URL
  ChildProcess app({ORVELLO_APP, "--mcp"}, app_env(server->display(), home), home / "out", home / "err");
  const std::string line = "[mcp] engine auto-start failed: " + std::string(kNoSignalingServer) + "\n";
  ASSERT_TRUE(wait_until(120s, [&] { return read_file(home / "err").find(line) != std::string::npos; }))
      << read_file(home / "err");
  // The failed engine start must not keep the window from opening.
  EXPECT_TRUE(wait_until(120s, [&] { return app_window(server->display()).has_value(); }));
  // Stopped before the files are read, so that nothing more can be written to them.
  app.stop();
  EXPECT_EQ(read_file(home / "out"), "");
  const std::string err = read_file(home / "err");
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;  // exactly once
}

TEST(Program, ADataFolderThatCannotBeMadeEndsStartUp) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir home;
  // A regular file stands where the data folder's parent should be, so creating a folder beneath
  // it fails with "Not a directory", error 20 on Linux.
  std::ofstream(home / "file") << "x";
  auto env = app_env(server->display(), home);
  env["XDG_DATA_HOME"] = (home / "file").string();
  ChildProcess app({ORVELLO_APP}, env, home / "out", home / "err");
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  // run() ends with status 1 when setup_app() returns an error.
  EXPECT_EQ(*status, 1);
  EXPECT_NE(read_file(home / "err").find("orvello_app: set-up failed: create " + (home / "file").string() +
                                         "/space.kestrum.orvello: Not a directory (os error 20)"),
            std::string::npos)
      << read_file(home / "err");
  // The window is created before set-up runs, but it disappears from the X server once the process
  // has ended.
  EXPECT_FALSE(app_window(server->display()).has_value());
}

}  // namespace
}  // namespace shell::testing
