// Runs that get nowhere, run side by side: a controller whose host never accepts (it fails once the
// attempt ends), and a host and a controller started while the signaling service is down, which can
// only end at the run's 150-second deadline and name the unreachable service in their notes.
#include <gtest/gtest.h>

#include "drovik_run.hpp"
#include "engine/engine_platform.hpp"
#include "engine_handle/engine_handle.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "refusing_port.hpp"

namespace drovik::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(DrovikDeadline, AHostThatNeverAcceptsAndAServiceThatIsDownFailAtTheDeadlineWithTheirNotes) {
  auto x = testsupport::XvfbServer::start(1920, 1080);
  ASSERT_TRUE(x.ok());
  std::unique_ptr<testsupport::XvfbServer> screen(x.value());
  testsupport::TempDir dir;
  dev_server::testing::RunningService service(token_only());

  // The host that never accepts: an engine that shares and leaves every prompt unanswered.
  engine::EngineConfig config;
  config.device_id = "host-silent";
  config.status_file = dir / "host-silent.json";
  config.media_enabled = false;
  config.signaling = node::RemoteSignaling::start(
      node::RemoteSignaling::new_config(service.base_url(), config.device_id, kToken));
  config.platform = engine::make_linux_platform(engine::LinuxPlatformOptions{screen->display(), {}, {}});
  engine::EngineHandle silent = engine::start_engine(std::move(config));
  ASSERT_TRUE(silent.send(engine::EngineCommand::HostStart{}).ok());

  const testsupport::RefusingPort service_down;  // held until the peers have ended
  const std::string down = service_down.http_url();
  const auto started = std::chrono::steady_clock::now();
  Peer waiting = start_drovik(dir, screen->display(), "ctl-waiting",
                              {"--base-url", service.base_url(), "--device-id", "ctl-waiting", "--role", "controller",
                               "--status-file", (dir / "ctl-waiting.json").string(), "--host-status-file",
                               (dir / "host-silent.json").string()});
  Peer host_down = start_drovik(dir, screen->display(), "host-down",
                                {"--base-url", down, "--device-id", "host-down", "--role", "host", "--status-file",
                                 (dir / "host-down.json").string()});
  Peer ctl_down = start_drovik(dir, screen->display(), "ctl-down",
                               {"--base-url", down, "--device-id", "ctl-down", "--role", "controller", "--status-file",
                                (dir / "ctl-down.json").string(), "--host-status-file",
                                (dir / "host-silent.json").string()});

  EXPECT_EQ(waiting.finish(), 1) << waiting.log();
  const json w = read_json(dir / "ctl-waiting.json")["verdict"];
  EXPECT_EQ(w["final_note"], "controller never reached Connected: cause=Rejected(Timeout) (Nobody at the host "
                             "answered the connection request in time.)");
  EXPECT_FALSE(w["connected_reached"]);
  ASSERT_FALSE(w["ended_causes"].empty()) << w;
  EXPECT_EQ(w["ended_causes"][0], "Rejected(Timeout)");  // the host let its prompt time out
  EXPECT_NE(waiting.log().find("[e2e-ctrl] connecting to host-silent\n"), std::string::npos);

  // A machine whose registration fails stays Registering (it keeps trying), and the note says why.
  const std::string unreachable = "(last engine error: cannot reach the signaling service at " + down + ": ";
  EXPECT_EQ(host_down.finish(), 1) << host_down.log();
  const json hd = read_json(dir / "host-down.json");
  EXPECT_EQ(hd["verdict"]["final_note"].get<std::string>().rfind("host never reached Online " + unreachable, 0), 0u)
      << hd["verdict"]["final_note"];
  EXPECT_EQ(hd["verdict"]["state_log"], json::array({"host->Registering"}));
  EXPECT_EQ(hd["host_state"], "Registering");
  EXPECT_EQ(ctl_down.finish(), 1) << ctl_down.log();
  const std::string ctl_note = read_json(dir / "ctl-down.json")["verdict"]["final_note"];
  EXPECT_EQ(ctl_note.rfind("host status file missing device id " + unreachable, 0), 0u) << ctl_note;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150s);

  silent.shutdown();
  const json s = read_json(dir / "host-silent.json");
  EXPECT_EQ(s["host_state"], "Online");  // it was prompted and let the prompt time out
}

}  // namespace
}  // namespace drovik::e2e
