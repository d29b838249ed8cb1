// Two session nodes over two real transports and the local development service: a request, the
// consent, offer, answer and candidates through the service, the channels open, both sides reach
// Connected, trade their greetings, and the session ends cleanly from the controller's side.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_server_fixture.hpp"
#include "session_runtime/session_node.hpp"
#include "signaling_client/remote_signaling.hpp"
#include "transport_webrtc/webrtc_transport.hpp"

namespace transport {
namespace {

using node::MachineRole;

// Keeps what a node reported, one line per report.
class LogObserver final : public node::SessionObserver {
 public:
  // The prefix tells the two machines of one node apart, since each node has both a host and a
  // controller state.
  void on_state_changed(MachineRole machine, std::string_view state) override {
    add(std::string(machine == MachineRole::Host ? "host " : "ctrl ") + std::string(state));
  }
  void on_consent_prompt(std::string_view controller, std::string_view session, bool, bool) override {
    add("consent " + std::string(controller));
    // Copied into a string, so it doesn't depend on the caller's view after the callback returns.
    session_id = session;
  }
  void on_session_established(std::string_view session) override { add("established " + std::string(session)); }
  void on_session_ended(const node::SessionEndCause& cause) override { add("ended " + node::to_string(cause)); }
  void on_host_media_started() override { add("host media started"); }
  void on_host_media_stopped() override { add("host media stopped"); }
  void on_viewer_media_started() override { add("viewer media started"); }
  void on_viewer_media_stopped() override { add("viewer media stopped"); }
  void on_control_message(node::ChannelKind channel, const protocol::ControlMessage& message) override {
    add("message " + protocol::to_string(channel) + " " + protocol::to_string(message.kind()));
  }
  void on_keyframe_request() override { add("keyframe request"); }
  void on_peer_goodbye(protocol::ControlDisconnectReason) override { add("goodbye"); }
  void on_link_interrupted(std::optional<base::Duration>) override { add("link interrupted"); }
  void on_link_restored() override { add("link restored"); }
  void on_signaling_status(bool reachable, std::string_view) override { add(reachable ? "reachable" : "unreachable"); }
  void on_signaling_failure(std::string_view text) override { add("signaling failure " + std::string(text)); }
  void on_failure(std::string_view text) override { add("failure " + std::string(text)); }
  void on_illegal_transition(MachineRole, std::string_view state, std::string_view event) override {
    add("illegal " + std::string(state) + " " + std::string(event));
  }

  // Matches a whole line, not a part of it: "consent" alone would not find "consent ctl".
  bool has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  // Gathers the lines that report a failure, a signaling failure or an illegal transition, one per
  // line. An empty result means that none was logged. Interruptions and unreachable reports are
  // not counted, so a test that cares about them has to look in the log.
  std::string failures() const {
    std::string out;
    for (const auto& l : log) {
      // Each prefix ends in a space and must match at position 0, so the word "failure" further
      // along a line doesn't count.
      if (l.rfind("failure ", 0) == 0 || l.rfind("signaling failure ", 0) == 0 || l.rfind("illegal ", 0) == 0) {
        out += l + "\n";
      }
    }
    return out;
  }

  std::vector<std::string> log;
  std::string session_id;

 private:
  void add(std::string line) { log.push_back(std::move(line)); }
};

protocol::Capabilities capabilities() {
  protocol::Capabilities caps;
  caps.max_bitrate_kbps = 50000;
  caps.features.bits = 7;
  return caps;
}

// One end of the session: a node, its signaling client and the log of what it reported. The node
// is declared last, so it is destroyed before the log and the id.
struct Side {
  Side(const std::string& id, const std::string& base_url)
      : id(id),
        node(std::make_unique<node::SessionNode>(
            id, node::SessionTimings{}, std::make_shared<node::MonotonicSessionClock>(base::monotonic_now()),
            node::RemoteSignaling::start(node::RemoteSignaling::new_config(base_url, id, "t-" + id)))) {}
  std::string id;
  LogObserver obs;
  std::unique_ptr<node::SessionNode> node;
};

// The service is declared first because both sides need its base URL when they are built.
// Destruction runs the other way, so the nodes are gone before the service stops.
struct Session : ::testing::Test {
  dev_server::testing::RunningService service;
  Side host{"hst", service.base_url()};
  Side ctl{"ctl", service.base_url()};

  // Gives each side one turn, timers first and then transport events. The nodes are driven from
  // the test's own loop, so a wait that doesn't call this makes no progress here.
  void pump() {
    for (Side* s : {&host, &ctl}) {
      s->node->poll_timers(s->obs);
      s->node->pump_transport(s->obs);
    }
  }
  // Polls against the real clock, unlike tests on a virtual one. The condition is tested before
  // the time limit, so one that already holds succeeds without a pump, and one that the last pump
  // made true still counts even if the limit has just passed.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a poll interval; the work runs on other threads
    }
    return true;
  }
  // Host state first, then controller state. A node acting only as host reads "Online/Idle" once
  // it is online, and one acting only as controller reads "Idle/Online".
  std::string states(const Side& s) const {
    return std::string(s.node->host_state().name()) + "/" + std::string(s.node->controller_state().name());
  }
  std::unique_ptr<WebRtcTransport> transport(TransportRole role) {
    TransportConfig config = TransportConfig::loopback();
    if (role == TransportRole::Controller) config.tuning.reset();  // as the engine builds it
    auto built = WebRtcTransport::create(role, std::move(config));
    // This helper returns a value, so it can't use a fatal gtest assertion; the exception fails
    // the test and carries the transport's message.
    if (!built.ok()) throw std::runtime_error(built.error().message);
    return std::move(built).value();
  }
};

TEST_F(Session, ReachesConnectedOverRealTransportsAndEndsCleanly) {
  host.node->start_host(host.obs, capabilities());
  ctl.node->start_controller(ctl.obs, capabilities());
  // Both nodes must be online before the controller asks for a session with the host.
  ASSERT_TRUE(run_until([&] { return states(host) == "Online/Idle" && states(ctl) == "Idle/Online"; }))
      << states(host) << " " << states(ctl);

  // The controller gets its transport before it connects; the host gets one only after the consent
  // prompt has arrived, just before it accepts.
  ctl.node->attach_transport(transport(TransportRole::Controller));
  ctl.node->connect(ctl.obs, "hst");
  ASSERT_TRUE(run_until([&] { return host.obs.has("consent ctl"); })) << ctl.obs.failures();

  host.node->attach_transport(transport(TransportRole::Host));
  host.node->accept_consent(host.obs, "s3cret");
  ASSERT_TRUE(run_until([&] { return states(host) == "Connected/Idle" && states(ctl) == "Idle/Connected"; }))
      << states(host) << " " << states(ctl) << "\n" << host.obs.failures() << ctl.obs.failures();
  // The greetings crossed the real control channel.
  ASSERT_TRUE(run_until([&] { return host.obs.has("message control Hello") && ctl.obs.has("message control CapabilitiesUpdate"); }));
  EXPECT_TRUE(host.obs.has("host media started"));
  EXPECT_TRUE(ctl.obs.has("viewer media started"));
  // Checked before the disconnect, so trouble while connecting isn't mixed up with trouble while
  // ending. The same check is repeated after the end.
  EXPECT_EQ(host.obs.failures(), "");
  EXPECT_EQ(ctl.obs.failures(), "");

  // Only the controller is told to end the session. The host has to learn of it from its peer,
  // which is why the wait below covers both sides.
  ctl.node->controller_disconnect(ctl.obs);
  ASSERT_TRUE(run_until([&] { return states(host) == "Disconnected/Idle" && states(ctl) == "Idle/Disconnected"; }))
      << states(host) << " " << states(ctl);
  // The same ending has a different cause on each side: "User" where the disconnect was asked for,
  // "Peer" where it was received.
  EXPECT_TRUE(ctl.obs.has("ended User")) << ::testing::PrintToString(ctl.obs.log);
  EXPECT_TRUE(host.obs.has("ended Peer")) << ::testing::PrintToString(host.obs.log);
  EXPECT_EQ(host.obs.failures(), "");
  EXPECT_EQ(ctl.obs.failures(), "");
  EXPECT_TRUE(host.obs.has("host media stopped"));
  EXPECT_TRUE(ctl.obs.has("viewer media stopped"));
  // The transports stay attached after the session ends, until the test drops them here.
  ctl.node->drop_transport();
  host.node->drop_transport();
  EXPECT_FALSE(ctl.node->has_transport());
}

}  // namespace
}  // namespace transport
