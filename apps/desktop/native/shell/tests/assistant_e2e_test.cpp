// The assistant in the application's window, against the scripted chat-completions provider on
// loopback: the page stores the key and sends a message through the bridge, the worker runs the
// model's tool call on this machine, and the answer shows in the assistant panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "webdriver_client.hpp"
#include "window_support.hpp"
#include "xvfb_server.hpp"

namespace shell::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The steps depend on each other: the provider's address goes into the settings, and the settings
// must be on disk before the driver starts the application. Locals are destroyed in reverse order,
// so the driver and the provider are stopped before their home directory and the X server go away.
TEST(Assistant, APageMessageRunsAToolAndTheAnswerShowsInThePanel) {
  auto xvfb = testsupport::XvfbServer::start(1280, 1024);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message;
  std::unique_ptr<testsupport::XvfbServer> server(*xvfb);
  testsupport::TempDir home;

  // One entry for each model request: the first is answered with the tool call, the second with
  // the closing text. The arguments are JSON inside a string, as the chat-completions protocol
  // carries them.
  const json script = json::array(
      {{{"tool_call", {{"id", "call_1"}, {"name", "machine_add"}, {"arguments", R"({"name":"Mum","code":"0011aabbccddeeff"})"}}}},
       {{"text", "Saved Mum's PC for you."}}});
  // The temporary stream closes at the end of this statement, so the script is complete before the
  // provider opens it.
  std::ofstream(home / "script.json") << script.dump();
  ChildProcess provider({ORVELLO_CHAT_TEST_SERVER, "--key", "sk-window-test", "--script", (home / "script.json").string()},
                        {}, home / "provider.out", home / "provider.err");
  // No port is passed to the provider; the one it listens on is taken from the address it prints.
  const std::string base = first_match(home / "provider.out", R"((http://127\.0\.0\.1:\d+/v1))", 20s);
  ASSERT_FALSE(base.empty()) << read_file(home / "provider.out") << read_file(home / "provider.err");
  write_settings(home, json({{"device_id", "00aa11bb22cc33dd"},
                             {"device_name", "E2E"},
                             {"signaling_base_url", ""},
                             {"default_quality", "low"},
                             {"default_viewer_scale", "fit"},
                             {"agent_base_url", base},
                             {"agent_model", "test-model"},
                             {"skipped_onboarding", true}})
                           .dump());

  const int port = free_port();
  // The driver starts the application, which inherits this environment and with it the display and
  // the home directory.
  ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)}, app_env(server->display(), home),
                      home / "driver.out", home / "driver.err");
  WebDriverClient client(port);
  ASSERT_TRUE(wait_until(kStartLimit, [&] { return client.ready(); }));
  ASSERT_TRUE(client.new_session(ORVELLO_AUTOMATION_APP, {"--automation"}).contains("sessionId"));
  // The scripts below call the bridge object directly, so it must exist first.
  ASSERT_TRUE(wait_until(kStartLimit, [&] { return client.execute("return !!window.__ORVELLO_IPC__") == json(true); }));
  // The panel listens from the moment it is shown.
  ASSERT_TRUE(wait_until(20s, [&] { return client.execute("return !!document.querySelector('.assistant')") == json(true); }))
      << client.execute("return document.body.innerText").dump();

  // WebDriver adds its callback as the last argument. It gets the answer of agent_configure, but
  // only after agent_send has succeeded too; a refused agent_configure arrives as an error object,
  // which fails the comparison below.
  const json configured = client.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVELLO_IPC__.invoke('agent_configure', {args: {api_key: 'sk-window-test'}})"
      "  .then(s => window.__ORVELLO_IPC__.invoke('agent_send', {args: {text: 'please save Mum'}}).then(() => done(s)),"
      "        e => done({error: e.message}));");
  // busy is false since this state was taken before the message was sent, and the key shows only
  // as configured.
  EXPECT_EQ(configured, (json{{"base_url", base}, {"busy", false}, {"configured", true}, {"model", "test-model"}}));

  std::string panel;
  ASSERT_TRUE(wait_until(30s, [&] {
    const json text = client.execute("const p = document.querySelector('.assistant'); return p ? p.innerText : ''");
    panel = text.is_string() ? text.get<std::string>() : "";
    return panel.find("Saved Mum's PC for you.") != std::string::npos;
  })) << panel << "\n---\n" << client.execute("return document.body.innerText").dump() << read_file(home / "provider.err");
  EXPECT_NE(panel.find("please save Mum"), std::string::npos) << panel;
  EXPECT_EQ(panel.find("sk-window-test"), std::string::npos) << "the key is shown";

  // The answer text comes from the script, so it alone would not prove that the tool ran; the
  // saved machine does.
  const json favorites = client.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__ORVELLO_IPC__.invoke('list_favorites', {}).then(done, e => done({error: e.message}));");
  ASSERT_TRUE(favorites.is_array()) << favorites.dump();
  ASSERT_EQ(favorites.size(), 1u);
  EXPECT_EQ(favorites[0]["name"], "Mum");
  EXPECT_EQ(favorites[0]["code"], "0011aabbccddeeff");

  // The screenshot shows the panel once the page has painted it.
  client.execute_async("const done = arguments[arguments.length - 1];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  // WebDriver returns the picture as base64 text; without it no file is written and the test goes
  // on.
  const json shot = client.session("GET", "/screenshot");
  if (shot.is_string()) std::ofstream(ORVELLO_ASSISTANT_SHOT_PATH, std::ios::binary) << decode_base64(shot.get<std::string>());

  // Two requests reached the provider, and it accepted both.
  const std::string log = read_file(home / "provider.err");
  // Each log line stands for one request, and "-> 4" would mark one answered with a 4xx status.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("-> 4"), std::string::npos) << log;
  // Ending the session closes the application, and its window must be gone from the X server
  // within 20 s.
  client.session("DELETE", "");
  EXPECT_TRUE(wait_until(20s, [&] { return !app_window(server->display()).has_value(); }));
}

}  // namespace
}  // namespace shell::testing
