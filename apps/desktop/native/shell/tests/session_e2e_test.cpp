// The application in its window with the real engine, against the development service on loopback:
// the page starts the engine and both roles through the bridge, and the engine's state changes come
// back as engine://state events until both machines are Online.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "webdriver_client.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Everything runs on loopback with a fresh home. The order is fixed: the service must print its
// URL before the settings can name it, and the settings must be on disk before the driver launches
// the application.
TEST(Session, ThePageBringsBothRolesOnlineThroughTheEngine) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  // The test owns the server from here. Declared before the driver, it is destroyed after it, so
  // the display outlives the application.
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir home;

  // Port 0 lets the system pick a free port; the real one is read from the service's output.
  ChildProcess service({ORVELLO_DEV_SERVER, "--listen", "127.0.0.1", "--port", "0", "--memory"}, {}, home / "service.out",
                       home / "service.err");
  const std::string url = first_match(home / "service.out", R"(listening on (http://127\.0\.0\.1:\d+))", 20s);
  ASSERT_FALSE(url.empty()) << read_file(home / "service.out") << read_file(home / "service.err");
  write_settings(home, json({{"device_id", "00aa11bb22cc33dd"},
                             {"device_name", "E2E"},
                             {"signaling_base_url", url},
                             {"default_quality", "low"},
                             {"default_viewer_scale", "fit"}})
                           .dump());

  const int port = free_port();
  // The driver launches the application, so the display and home are given to the driver's
  // environment.
  ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, app_env(server->display(), home),
                      home / "driver.out", home / "driver.err");
  WebDriverClient client(port);
  ASSERT_TRUE(wait_until(kStartLimit, [&] { return client.ready(); }));
  ASSERT_TRUE(client.new_session(ORVELLO_AUTOMATION_APP, {"--automation"}).contains("sessionId"));
  // A session can exist before the page has set up its bridge, and the script below needs it.
  ASSERT_TRUE(wait_until(kStartLimit, [&] { return client.execute("return !!window.__ORVELLO_IPC__") == json(true); }));

  // Listening starts before engine_start, so no state change is missed. The set counts each
  // machine once: a host that reports Online twice still leaves its size at 1, and only the
  // controller's Online makes it 2 and asks for the status. A failed start ends the wait at once
  // with its error.
  const json states = client.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ORVELLO_IPC__; const seen = [];"
      "const online = new Set();"
      "ipc.listen('engine://state', p => { seen.push(p.machine + ':' + p.state);"
      "  if (p.state === 'Online') online.add(p.machine);"
      "  if (online.size === 2) ipc.invoke('engine_status', {}).then(s => done({seen, status: s}));"
      "}).then(() => ipc.invoke('engine_start', {}))"
      "  .then(first => { seen.push('first:' + first.host_state + '/' + first.quality);"
      "                   return ipc.invoke('host_start', {}); })"
      "  .then(() => ipc.invoke('controller_start', {}))"
      "  .catch(e => done({error: e.message}));");
  ASSERT_TRUE(states.contains("status")) << states.dump() << read_file(home / "driver.err");
  EXPECT_EQ(states["status"]["host_state"], "Online");
  EXPECT_EQ(states["status"]["controller_state"], "Online");
  EXPECT_EQ(states["status"]["quality"], "low");
  const auto& seen = states["seen"];
  // "first:Idle/low" at index 0 means no state event came before the reply to engine_start, and
  // that the quality was taken from the settings file.
  EXPECT_EQ(seen[0], "first:Idle/low");
  // The two roles' events may interleave, so Registering is looked for anywhere in the list.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "host:Registering"), seen.end()) << seen.dump();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "controller:Registering"), seen.end()) << seen.dump();
  // A second start answers the running engine's status.
  const json again = client.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVELLO_IPC__.invoke('engine_start', {}).then(s => done(s.host_state), e => done(e.message));");
  // Online rather than Idle shows that the second start left the running host role alone.
  EXPECT_EQ(again, "Online");
  // Deleting the session closes the application, but its window may take a moment to go, hence the
  // wait.
  client.session("DELETE", "");
  EXPECT_TRUE(wait_until(20s, [&] { return !app_window(server->display()).has_value(); }));
}

}  // namespace
}  // namespace shell::testing
