// Two engines in one test, turn by turn: whole sessions over the fake platform, how they end, and
// what each end leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "engine_handle/session_end_text.hpp"
#include "two_engines.hpp"
#include "viewer.hpp"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;
using node::MachineRole;

TEST_F(TwoEngines, FullSessionShowsVideoCarriesInputAndEndsCleanly) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 5; }));
  const EngineStatus c = ctl->status();
  EXPECT_TRUE(c.viewer_created);
  EXPECT_NE(c.viewer_hwnd, 0u);
  ASSERT_EQ(c.peer_monitors.size(), 1u);
  EXPECT_EQ(c.peer_monitors[0].label, "64x48");
  const EngineStatus h = host->status();
  EXPECT_GT(h.counters.frames_captured, 0u);
  EXPECT_GT(h.counters.keyframes, 0u);
  EXPECT_EQ(h.active_monitor, "FAKE-1") << "the monitor's own id, not the \"primary\" it was opened for";
  EXPECT_EQ(c.active_monitor, "FAKE-1");
  ASSERT_EQ(h.host_monitors.size(), 1u);
  EXPECT_EQ(h.host_monitors[0].label, "FAKE-1 (64x48 @0,0)");

  ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{100, 200},
                                       AgentInputAction::Key{0x1E, false, protocol::ButtonState::Down},
                                       AgentInputAction::Key{0x1E, false, protocol::ButtonState::Up}}});
  ASSERT_TRUE(media_until([&] { return host->status().input.applied >= 3; }));
  // The host's pointer reaches the controller on the cursor channel.
  bool cursor = false;
  for (const auto& [channel, message] : net->sent_by(MachineRole::Host)) {
    cursor |= channel == node::ChannelKind::Cursor && message.get_if<protocol::ControlMessage::Cursor>();
  }
  EXPECT_TRUE(cursor);

  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return !host->all<EngineEvent::SessionEnded>().empty(); }));
  EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>().at(0).cause, "User");
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>().at(0).cause, "Peer");
  EXPECT_EQ(host->all<EngineEvent::PeerOffline>().at(0).device_id, "ctl-1");
  // One second later both roles register again, and the counters keep the ended pipelines' frames.
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Online") && is(*ctl, MachineRole::Controller, "Online"); }));
  turns(150);  // the status is published every 200 ms
  const auto presented = ctl->status().counters.frames_presented;
  EXPECT_GE(presented, 5u);
  turns(150);
  EXPECT_EQ(host->states(MachineRole::Host).back(), "Online");
  EXPECT_FALSE(host->loop().host_pipeline_running());
  EXPECT_FALSE(ctl->loop().controller_pipeline_running());
  // The session's transport went; registering again built a fresh one.
  EXPECT_EQ(host->loop().transport_role(), MachineRole::Host);
  EXPECT_GE(net->transports_closed(), 2);
  EXPECT_EQ(ctl->status().counters.frames_presented, presented);
  EXPECT_FALSE(ctl->status().viewer_created);
  EXPECT_EQ(ctl->status().active_monitor, std::nullopt) << "no peer's monitor is shown any more";
}

// The viewer window is titled with the name the connect gave the host; a connect without one (a code
// typed in, or a machine saved under no name) shows the host's code, also after a named session.
TEST_F(TwoEngines, TheViewerTitleNamesTheHostByTheNameItsConnectGave) {
  make();
  online();
  const auto session_with = [&](std::string name) {
    ctl->send(EngineCommand::Connect{host->id(), std::move(name)});
    ASSERT_TRUE(until([&] { return !host->all<EngineEvent::ConsentPrompt>().empty(); }));
    host->send(EngineCommand::ConsentAccept{});
    ASSERT_TRUE(media_until([&] { return ctl->status().viewer_created; }));
    ctl->send(EngineCommand::Disconnect{});
    ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Online") && is(*ctl, MachineRole::Controller, "Online"); }));
    host->clear_events();
  };
  session_with("Mum's PC");
  session_with("");
  std::lock_guard lock(ctl->media().mutex);
  EXPECT_EQ(ctl->media().window_titles,
            (std::vector<std::string>{"Test viewer \u2014 Mum's PC", "Test viewer \u2014 host-1"}));
}

struct EndCase {
  const char* name;
  std::function<void(TwoEngines&)> end;
  std::string cause;
  std::string code;
  bool hint;
  std::string message;
};

TEST_F(TwoEngines, EveryEndCauseCarriesItsTexts) {
  const EndCase rows[] = {
      {"the controller disconnects", [](TwoEngines& t) { t.ctl->send(EngineCommand::Disconnect{}); }, "User",
       "user_disconnect", false, "You ended the session."},
      {"the host stops sharing", [](TwoEngines& t) { t.host->send(EngineCommand::HostStop{}); }, "Peer",
       "peer_disconnect", false, "The other machine ended the session."},
      {"the link fails", [](TwoEngines& t) { t.net->fail_links(MachineRole::Controller); }, "TransportError", "transport_error", true,
       "The direct connection failed or dropped (the link failed on this machine)."},
      {"the host declines",
       [](TwoEngines& t) {
         t.host->send(EngineCommand::ConsentReject{});
       },
       "Rejected(Declined)", "rejected", false, "The host declined the connection (Declined)."},
      {"the controller cancels", [](TwoEngines& t) { t.ctl->send(EngineCommand::CancelConnect{}); }, "Canceled",
       "canceled", false, "The connection attempt was canceled."},
      // The controller waits longer than the host's prompt stays up: the host's own timeout answers.
      {"the host's user does not answer", [](TwoEngines&) {}, "Rejected(Timeout)", "rejected", false,
       "Nobody at the host answered the connection request in time."},
  };
  for (const EndCase& r : rows) {
    SCOPED_TRACE(r.name);
    hub = node::testing::SignalingHub{};
    net = MemoryNetwork::create();
    make();
    const bool before_accept = r.cause.starts_with("Rejected") || r.cause == "Canceled";
    if (before_accept) {
      online();
      request();
    } else {
      connected();
    }
    r.end(*this);
    ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::SessionEnded>().empty(); }));
    const auto ended = ctl->all<EngineEvent::SessionEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].cause, r.cause);
    EXPECT_EQ(ended[0].code, r.code);
    EXPECT_EQ(ended[0].message, r.message);
    EXPECT_EQ(ended[0].hint.has_value(), r.hint);
    if (r.cause == "TransportError") {
      EXPECT_TRUE(has_error(*ctl, "transport_failure"));
    }
    host.reset();
    ctl.reset();
  }
}

TEST_F(TwoEngines, CrossingRequestsEndOneSideByTheTieBreak) {
  make();
  host->send(EngineCommand::ControllerStart{});
  ctl->send(EngineCommand::HostStart{});
  online();
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Controller, "Online") && is(*ctl, MachineRole::Host, "Online"); }));
  host->send(EngineCommand::Connect{"ctl-1"});
  ctl->send(EngineCommand::Connect{"host-1"});
  ASSERT_TRUE(until([&] {
    return !host->all<EngineEvent::SessionEnded>().empty() || !ctl->all<EngineEvent::SessionEnded>().empty();
  }));
  // "ctl-1" < "host-1": the controller of host-1 gives way.
  const auto ended = host->all<EngineEvent::SessionEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].cause, "Collision");
  EXPECT_EQ(ended[0].message, "Both machines tried to connect at once; the tie-break canceled this side.");
  EXPECT_TRUE(ctl->all<EngineEvent::SessionEnded>().empty());
}

TEST_F(TwoEngines, WithoutReRegistrationAnEndedHostStaysDisconnected) {
  RigOptions off;
  off.auto_reregister = false;
  make(off);
  connected();
  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Disconnected"); }));
  wait(3000ms);
  EXPECT_EQ(host->status().host_state, "Disconnected");
  EXPECT_FALSE(host->loop().transport_role());
}

// Wherever the user stops sharing, the host comes to rest in Idle and stays there (no register goes
// out), without the engine meeting a Stop its machine refuses; sharing again then works as the first
// time did, a controller included.
TEST_F(TwoEngines, AHostStoppedAnywhereRestsInIdleAndSharesAgain) {
  struct Row {
    const char* name;
    std::function<void(TwoEngines&)> before;  // brings the host where the user stops it
    bool session_ends;                        // the controller is told of an end
  };
  const Row rows[] = {
      {"in a live session", [](TwoEngines& t) { t.connected(); }, true},
      {"while a request waits for the user", [](TwoEngines& t) { t.online(); t.request(); }, false},
      {"while online", [](TwoEngines& t) { t.online(); }, false},
      {"in the second before it registers again",
       [](TwoEngines& t) {
         t.connected();
         t.ctl->send(EngineCommand::Disconnect{});
         ASSERT_TRUE(t.until([&] { return is(*t.host, MachineRole::Host, "Disconnected"); }));
       },
       false},
      {"while the service does not take its register",
       [](TwoEngines& t) {
         t.hub.fail_sends("host-1", "service down");
         t.host->send(EngineCommand::HostStart{});
         t.wait(3000ms);
         ASSERT_EQ(t.host->status().host_state, "Registering");
       },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hub = node::testing::SignalingHub{};
    net = MemoryNetwork::create();
    make();
    ASSERT_NO_FATAL_FAILURE(r.before(*this));
    hub.fail_sends("host-1", std::nullopt);
    ctl->clear_events();
    base::DiagCapture diag;
    host->send(EngineCommand::HostStop{});
    ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Idle"); }));
    const auto registers = [&] {
      const auto types = hub.types_from("host-1");
      return std::count(types.begin(), types.end(), "register");
    };
    const auto sent = registers();
    wait(3000ms);
    EXPECT_EQ(host->status().host_state, "Idle");
    EXPECT_EQ(registers(), sent);
    EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>().size(), r.session_ends ? 1u : 0u);
    EXPECT_FALSE(diag.contains("illegal transition")) << ::testing::PrintToString(diag.lines());

    host->send(EngineCommand::HostStart{});
    ctl->send(EngineCommand::ControllerStart{});
    ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Online") && is(*ctl, MachineRole::Controller, "Online"); }));
    host->clear_events();
    request();
    host->send(EngineCommand::ConsentAccept{});
    ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Connected") && is(*ctl, MachineRole::Controller, "Connected"); }));
    host.reset();
    ctl.reset();
  }
}

TEST_F(TwoEngines, AnEndOfOneRoleIsNoticedWhileTheOtherStaysDisconnected) {
  // The engine controls once without re-registering, then shares: its host session's end must
  // still drop the transport, although its controller machine never leaves Disconnected.
  RigOptions off;
  off.auto_reregister = false;
  host = std::make_unique<EngineRig>("host-1", hub, net, clock);
  ctl = std::make_unique<EngineRig>("ctl-1", hub, net, clock, off);
  connected();
  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Controller, "Disconnected") && is(*host, MachineRole::Host, "Online"); }));
  ctl->send(EngineCommand::HostStart{});
  host->send(EngineCommand::ControllerStart{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Host, "Online") && is(*host, MachineRole::Controller, "Online"); }));
  host->send(EngineCommand::Connect{"ctl-1"});
  ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::ConsentPrompt>().empty(); }));
  ctl->send(EngineCommand::ConsentAccept{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Host, "Connected"); }));
  host->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(*ctl, MachineRole::Host, "Disconnected"); }));
  wait(200ms);  // the ended session's transport stays a moment for its goodbye
  EXPECT_FALSE(ctl->loop().transport_role());
  EXPECT_EQ(ctl->status().controller_state, "Disconnected");
}

TEST_F(TwoEngines, ASecondControllerNumberingFromOneIsNotTakenForStale) {
  make();
  connected();
  std::vector<AgentInputAction> keys;
  for (int i = 0; i < 20; ++i) {
    keys.push_back(AgentInputAction::Key{0x1E, false, i % 2 ? protocol::ButtonState::Up : protocol::ButtonState::Down});
  }
  ctl->send(EngineCommand::AgentInput{keys});
  ASSERT_TRUE(media_until([&] { return host->status().input.applied == 20; }));
  ctl->send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Online"); }));

  EngineRig second("ctl-2", hub, net, clock);
  extra.push_back(&second);
  second.send(EngineCommand::ControllerStart{});
  ASSERT_TRUE(until([&] { return is(second, MachineRole::Controller, "Online"); }));
  second.send(EngineCommand::Connect{"host-1"});
  ASSERT_TRUE(until([&] { return host->all<EngineEvent::ConsentPrompt>().size() == 2; }));
  host->send(EngineCommand::ConsentAccept{});
  ASSERT_TRUE(until([&] { return is(second, MachineRole::Controller, "Connected"); }));
  second.send(EngineCommand::AgentInput{{AgentInputAction::Key{0x30, false, protocol::ButtonState::Down},
                                         AgentInputAction::Key{0x30, false, protocol::ButtonState::Up}}});
  ASSERT_TRUE(media_until([&] { return host->status().input.applied == 22; }));
  EXPECT_EQ(host->status().input.suppressed, 0u);
  second.send(EngineCommand::Disconnect{});
  ASSERT_TRUE(until([&] { return is(*host, MachineRole::Host, "Online"); }));
  extra.clear();
}

TEST_F(TwoEngines, ClosingTheViewerDisconnectsWithAGoodbye) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().viewer_hwnd != 0; }));
  {
    std::lock_guard lock(ctl->media().mutex);
    ctl->media().close_window = true;
  }
  ASSERT_TRUE(media_until([&] { return !ctl->all<EngineEvent::SessionEnded>().empty(); }));
  EXPECT_TRUE(has_info(*ctl, "viewer window closed; disconnecting"));
  EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>()[0].cause, "User");
  const auto sent = net->sent_by(MachineRole::Controller);
  const auto* bye = sent.back().second.get_if<protocol::ControlMessage::Goodbye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->reason, protocol::ControlDisconnectReason::User);
  ASSERT_TRUE(until([&] { return !host->all<EngineEvent::SessionEnded>().empty(); }));
}

TEST_F(TwoEngines, AHostPipelineThatDiesEndsTheSessionOnBothSides) {
  make();
  {
    std::lock_guard lock(host->media().mutex);
    host->media().open_error = media::CaptureError::of(media::CaptureErrorKind::AccessDenied, "the server refused the image");
  }
  connected();
  ASSERT_TRUE(media_until([&] { return has_error(*host, "host_pipeline_died"); }));
  for (const auto& e : host->errors()) {
    if (e.code == "host_pipeline_died") {
      EXPECT_EQ(e.message,
                "The session ended because the host stopped producing video: capture init failed: access denied "
                "(wait and retry): the server refused the image");
    }
  }
  // The host's goodbye reaches the controller, which keeps the host's reason: the host did not end
  // the session by choice.
  ASSERT_TRUE(until([&] { return !ctl->all<EngineEvent::SessionEnded>().empty(); }));
  EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>()[0].cause, "TransportError");
  EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>()[0].message,
            "The direct connection failed or dropped (the other machine lost the direct connection).");
  ASSERT_TRUE(until([&] { return !host->all<EngineEvent::SessionEnded>().empty(); }));
  EXPECT_EQ(host->all<EngineEvent::SessionEnded>()[0].cause, "TransportError");
}

// A link that goes silent is told interrupted on both ends within the few seconds the transport takes
// to notice (the host's window says so too), and the session rides the silence out: one of 15 s
// passes, and once the link is back the picture resumes by itself. One that lasts past 20 s ends the
// session as lost, at 20 s from the last word, saying the other end stopped answering. A Stop, a
// disconnect or a closed viewer during the silence ends the session at once (the other end is told
// through the service).
TEST_F(TwoEngines, ASilentLinkIsRiddenOutForTwentySecondsThenEndsTheSession) {
  enum class During { Nothing, ControllerDisconnects, ViewerCloses, HostStops };
  struct Row {
    const char* name;
    std::chrono::milliseconds silence;
    During during;
    const char* ctl_end;   // the controller's end cause; nullptr: the session is ridden out
    const char* host_end;  // the host's
  };
  const Row rows[] = {
      {"a 15 s silence is ridden out", 15000ms, During::Nothing, nullptr, nullptr},
      {"a 25 s silence ends the session as lost", 25000ms, During::Nothing, "TransportError", "TransportError"},
      {"the controller disconnects during the silence", 25000ms, During::ControllerDisconnects, "User", "Peer"},
      {"the viewer is closed during the silence", 25000ms, During::ViewerCloses, "User", "Peer"},
      {"the host stops sharing during the silence", 25000ms, During::HostStops, "Peer", "User"},
  };
  constexpr auto kNoticed = 3000ms;  // as the transport notices a silence
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hub = node::testing::SignalingHub{};
    net = MemoryNetwork::create();
    net->set_transit(clock.source(), 0ms);
    make();
    connected();
    ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 3; }));
    const base::Instant cut = clock.now();
    net->cut_links(std::nullopt, kNoticed);
    ASSERT_TRUE(until([&] { return ctl->status().link_interrupted && host->status().link_interrupted; }));
    EXPECT_LE(clock.now() - cut, kNoticed + 100ms);
    EXPECT_TRUE(has_info(*host, std::string(kLinkInterruptedText)));
    const auto ended = [&] { return !ctl->all<EngineEvent::SessionEnded>().empty() && !host->all<EngineEvent::SessionEnded>().empty(); };
    if (r.during != During::Nothing) {
      wait(2000ms);
      const base::Instant asked = clock.now();
      if (r.during == During::ControllerDisconnects) ctl->send(EngineCommand::Disconnect{});
      if (r.during == During::HostStops) host->send(EngineCommand::HostStop{});
      if (r.during == During::ViewerCloses) {
        std::lock_guard lock(ctl->media().mutex);
        ctl->media().close_window = true;
      }
      ASSERT_TRUE(media_until(ended));
      EXPECT_LT(clock.now() - asked, 2s) << "ended at once";
    } else if (r.ctl_end) {
      // Past the point a 15 s silence ends, the session is still there until 20 s from the last word.
      wait(std::chrono::duration_cast<std::chrono::milliseconds>(cut + 19900ms - clock.now()));
      EXPECT_TRUE(is(*host, MachineRole::Host, "Connected")) << "the bound is not reached yet";
      EXPECT_TRUE(is(*ctl, MachineRole::Controller, "Connected"));
      ASSERT_TRUE(until(ended));
      EXPECT_LE(clock.now() - cut, 20100ms);
      for (EngineRig* rig : {host.get(), ctl.get()}) {
        EXPECT_EQ(rig->all<EngineEvent::SessionEnded>()[0].message,
                  "The direct connection failed or dropped (the other machine stopped answering on the direct "
                  "connection).");
      }
      EXPECT_FALSE(host->loop().host_pipeline_running());
      EXPECT_FALSE(host->status().link_interrupted) << "an ended session's link is not interrupted";
    } else {
      wait(std::chrono::duration_cast<std::chrono::milliseconds>(cut + r.silence - clock.now()));
      EXPECT_TRUE(ctl->status().link_interrupted);
      const std::uint64_t presented = ctl->status().counters.frames_presented;
      net->mend_links();
      ASSERT_TRUE(media_until([&] {
        const EngineStatus s = ctl->status();
        return !s.link_interrupted && s.counters.frames_presented > presented && !s.viewer_picture_stalled_ms;
      })) << "the picture resumes";
      EXPECT_FALSE(host->status().link_interrupted);
      wait(25000ms);
      EXPECT_TRUE(is(*host, MachineRole::Host, "Connected"));
      EXPECT_TRUE(is(*ctl, MachineRole::Controller, "Connected"));
      EXPECT_TRUE(ctl->all<EngineEvent::SessionEnded>().empty());
      continue;
    }
    EXPECT_EQ(ctl->all<EngineEvent::SessionEnded>()[0].cause, r.ctl_end);
    EXPECT_EQ(host->all<EngineEvent::SessionEnded>()[0].cause, r.host_end);
  }
}

// While the link is interrupted, both ends' status says so (the machines stay Connected), the
// viewer's title tells the user that the frozen picture is waiting for the link and the picture
// counts as stalled (its age grows); once it is back and a picture after it is shown, all of it goes
// as it was.
TEST_F(TwoEngines, ALinkThatComesBackInTimeKeepsTheSession) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().viewer_created; }));
  const auto titles = [&] {
    std::lock_guard lock(ctl->media().mutex);
    return ctl->media().retitles;
  };
  const std::string title = "Test viewer \u2014 host-1";
  EXPECT_FALSE(ctl->status().link_interrupted);
  net->cut_links();
  ASSERT_TRUE(until([&] { return has_info(*ctl, std::string(kLinkInterruptedText)); }));
  EXPECT_TRUE(ctl->status().link_interrupted);
  ASSERT_TRUE(until([&] { return host->status().link_interrupted; }));
  EXPECT_TRUE(is(*ctl, MachineRole::Controller, "Connected"));
  ASSERT_TRUE(media_until([&] { return !titles().empty(); }));
  EXPECT_EQ(titles(), std::vector<std::string>{title + std::string(kInterruptedTitleSuffix)});
  wait(std::chrono::milliseconds(3000));
  EXPECT_GE(ctl->status().viewer_picture_stalled_ms.value_or(0), 2500u);
  net->mend_links();
  ASSERT_TRUE(until([&] { return has_info(*ctl, std::string(kLinkRestoredText)); }));
  EXPECT_FALSE(ctl->status().link_interrupted);
  ASSERT_TRUE(media_until([&] { return titles().back() == title && !ctl->status().viewer_picture_stalled_ms; }));
  EXPECT_EQ(titles().front(), title + std::string(kInterruptedTitleSuffix));
  wait(std::chrono::milliseconds(10000));
  EXPECT_TRUE(is(*host, MachineRole::Host, "Connected"));
  EXPECT_TRUE(is(*ctl, MachineRole::Controller, "Connected"));
  EXPECT_TRUE(ctl->all<EngineEvent::SessionEnded>().empty());
  EXPECT_FALSE(host->status().link_interrupted);
}

// A signaling service that stops answering while a session runs on the direct link: each send that
// times out is a signaling error, never a transport failure of the healthy session, and once the
// service is reported out of reach, that report stands for the sends that fail after it.
TEST_F(TwoEngines, SignalingTimeoutsAreNoTransportFailureOfALiveSession) {
  for (const bool reported_unreachable : {false, true}) {
    SCOPED_TRACE(reported_unreachable ? "reported out of reach" : "reachable as far as anyone knows");
    hub = node::testing::SignalingHub{};
    net = MemoryNetwork::create();
    make();
    connected();
    const std::string timed_out = "signaling send timed out";
    for (auto* r : {host.get(), ctl.get()}) {
      r->clear_events();
      if (reported_unreachable) {
        hub.set_status(r->id(), node::ServiceStatus{false, "cannot reach the signaling service at http://svc: no answer"});
      }
      hub.fail_sends(r->id(), timed_out);
    }
    wait(std::chrono::milliseconds(20000));  // a heartbeat of each machine fails
    for (auto* r : {host.get(), ctl.get()}) {
      SCOPED_TRACE(r->id());
      std::vector<std::string> codes;
      for (const auto& e : r->errors()) {
        codes.push_back(e.code);
        if (e.code == kSignalingFailureCode) {
          EXPECT_EQ(e.message, "signaling: " + timed_out);
          EXPECT_FALSE(e.hint) << "a relay would not help a signaling failure";
        }
      }
      const std::vector<std::string> expected =
          reported_unreachable ? std::vector<std::string>{std::string(kServiceUnreachableCode)}
                               : std::vector<std::string>{std::string(kSignalingFailureCode)};
      EXPECT_EQ(codes, expected);
    }
    EXPECT_TRUE(is(*host, MachineRole::Host, "Connected"));
    EXPECT_TRUE(is(*ctl, MachineRole::Controller, "Connected"));
    host.reset();
    ctl.reset();
  }
}

// Whichever side ends a connected session says goodbye on the direct link, and the other side ends
// at once on it: the signaling service may be out of reach (here every send to it fails). The goodbye
// takes 20 ms to cross, and the ending side keeps its transport until then: closing it at once would
// abort the goodbye.
TEST_F(TwoEngines, ASessionEndedWhileTheServiceIsDownEndsOnBothSidesAtOnce) {
  for (const bool host_ends : {true, false}) {
    SCOPED_TRACE(host_ends ? "the host stops sharing" : "the controller disconnects");
    make();
    connected();
    net->set_transit([this] { return clock.now(); }, std::chrono::milliseconds(20));
    hub.fail_sends(host->id(), "signaling service unreachable");
    hub.fail_sends(ctl->id(), "signaling service unreachable");
    if (host_ends) {
      host->send(EngineCommand::HostStop{});
    } else {
      ctl->send(EngineCommand::Disconnect{});
    }
    wait(std::chrono::milliseconds(40));
    EngineRig& other = host_ends ? *ctl : *host;
    ASSERT_EQ(other.all<EngineEvent::SessionEnded>().size(), 1u);
    EXPECT_EQ(other.all<EngineEvent::SessionEnded>()[0].cause, "Peer");
    turns(3);
    EXPECT_FALSE(host->loop().host_pipeline_running()) << "the host stops capturing at once";
    hub.fail_sends(host->id(), std::nullopt);
    hub.fail_sends(ctl->id(), std::nullopt);
  }
}

TEST_F(TwoEngines, ARelayedLinkIsReportedEverySecond) {
  make();
  connected();
  node::TransportStats relayed;
  relayed.relay_in_use = true;
  net->set_stats(relayed);
  host->clear_events();
  wait(2100ms);
  int count = 0;
  for (const auto& e : host->errors()) {
    if (e.code == "relay_in_use") {
      ++count;
      EXPECT_EQ(e.message, "A relay was selected \xE2\x80\x94 forbidden in the MVP (invariant 4).");
    }
  }
  EXPECT_EQ(count, 2);
}

TEST_F(TwoEngines, BlockedInjectionIsReportedAtMostEveryFiveSeconds) {
  make();
  connected();
  {
    std::lock_guard lock(host->media().mutex);
    host->media().input->fail = true;
    host->media().input->fail_reason = "the X server refused the events";
  }
  for (int i = 0; i < 3; ++i) {
    ctl->send(EngineCommand::AgentInput{{AgentInputAction::MouseMove{static_cast<std::uint16_t>(i), 5}}});
    wait(1100ms);
  }
  int count = 0;
  for (const auto& e : host->errors()) count += e.code == "uipi_blocked";
  EXPECT_EQ(count, 1);
  EXPECT_EQ(host->status().input.inject_errors, 3u);
}

TEST_F(TwoEngines, AutoQualityStartsWithTheSessionAndStopsWithAnotherPreset) {
  RigOptions automatic;
  automatic.quality = QualityPreset::Auto;
  make(automatic, automatic);  // the session runs at what the controller shows
  connected();
  ASSERT_TRUE(media_until([&] { return has_info(*host, "auto quality: congestion controller active (STUN path estimate)"); }));
  // A starved link: the controller lowers the bitrate and reports it.
  node::TransportStats starved;
  starved.available_bandwidth_bps = 1'000'000;
  starved.rtt_ms = 20;
  net->set_stats(starved);
  wait(1100ms);
  bool lowered = false;
  for (const auto& i : host->infos()) lowered |= i.starts_with("auto quality: ") && i.find("(target 900 kbps") != std::string::npos;
  EXPECT_TRUE(lowered);
  host->send(EngineCommand::SetQuality{QualityPreset::High});
  host->clear_events();
  net->set_stats(node::TransportStats{});
  wait(2100ms);
  for (const auto& i : host->infos()) EXPECT_FALSE(i.starts_with("auto quality:")) << i;
}

// At the estimator's floor (300 kbit/s) auto quality asks the encoder for no more than its share of
// the estimate (0.9 of it), so the host does not make more than the link's estimate allows.
TEST_F(TwoEngines, AtTheEstimatesFloorAutoQualityAsksNoMoreThanTheEstimate) {
  RigOptions automatic;
  automatic.quality = QualityPreset::Auto;
  make(automatic, automatic);  // the session runs at what the controller shows
  connected();
  ASSERT_TRUE(media_until([&] { return has_info(*host, "auto quality: congestion controller active (STUN path estimate)"); }));
  node::TransportStats floor;
  floor.available_bandwidth_bps = 300'000;
  floor.rtt_ms = 20;
  net->set_stats(floor);
  ASSERT_TRUE(media_until([&] {
    for (const auto& i : host->infos()) {
      if (i.starts_with("auto quality: ") && i.find("(target 270 kbps") != std::string::npos) return true;
    }
    return false;
  }));
}

// A switch to a monitor of another shape refits the encoder to its pictures, and the status names the
// refitted encoder at once: not only when the diagnostics look again, once a second. The engines'
// clock stands still after the switch, so the diagnostics do not run again.
TEST_F(TwoEngines, TheStatusNamesTheEncoderRefitToAMonitorOfAnotherShape) {
  RigOptions shapes;
  shapes.prepare = [](FakeMedia& m) { m.monitors = {{"HD", 0, 0, 1920, 1080, true}, {"WXGA", 1920, 0, 3200, 800, false}}; };
  make(shapes);
  connected();
  const auto names = [&](const char* size) { return host->status().encoder.value_or("").find(size) != std::string::npos; };
  ASSERT_TRUE(media_until([&] { return names("1920x1080"); }));
  turns(600);  // past the diagnostics' second
  host->send(EngineCommand::SelectMonitor{"WXGA"});
  const auto deadline = base::monotonic_now() + 10s;
  while (!names("1280x800") && base::monotonic_now() < deadline) {
    for (auto* r : rigs()) r->turn();
    std::this_thread::yield();
  }
  EXPECT_TRUE(names("1280x800")) << host->status().encoder.value_or("none");
}

// The last resort of auto quality: ten seconds of starvation step the resolution down once, and the
// restarted pipeline counts as one encoder rebuild. The step down is a smaller box for the screen: a
// 16:10 screen keeps its shape (1728x1080, then 1152x720).
TEST_F(TwoEngines, SustainedStarvationStepsTheResolutionDownOnceWithOneRebuild) {
  RigOptions automatic;
  automatic.quality = QualityPreset::Auto;
  automatic.prepare = [](FakeMedia& m) { m.monitors = {{"WQXGA", 0, 0, 2560, 1600, true}}; };
  make(automatic, automatic);  // the session runs at what the controller shows
  connected();
  ASSERT_TRUE(media_until([&] { return host->status().encoder.value_or("").find("1728x1080") != std::string::npos; }));
  ASSERT_TRUE(media_until([&] { return has_info(*host, "auto quality: congestion controller active (STUN path estimate)"); }));
  node::TransportStats starved;
  starved.available_bandwidth_bps = 500'000;
  starved.rtt_ms = 20;
  net->set_stats(starved);
  wait(12000ms);
  std::size_t step_downs = 0;
  for (const auto& i : host->infos()) step_downs += i == "auto quality: sustained starvation - stepping resolution down (one rebuild)";
  EXPECT_EQ(step_downs, 1u);
  ASSERT_TRUE(media_until([&] { return host->status().encoder.value_or("").find("1152x720") != std::string::npos; }));
  turns(150);
  EXPECT_EQ(host->status().counters.encoder_rebuilds, 1u);
  EXPECT_EQ(host->status().quality, "auto");
}

// The data channel takes messages of 64 KiB from any peer; a larger one would end the session. A
// large pointer shape is sent smaller, and an oversized chat line is refused, with the session going on.
TEST_F(TwoEngines, MessagesLargerThanTheChannelTakesNeverEndTheSession) {
  make();
  connected();
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= 2; }));
  protocol::CursorMessage::Shape big;
  big.id = 3;
  big.width = 256;
  big.height = 256;
  big.pixels.assign(256 * 256 * 4, 0x80);
  {
    std::lock_guard lock(host->media().mutex);
    host->media().cursor_shape = protocol::CursorMessage{big};
  }
  const auto shape_sent = [&]() -> std::optional<protocol::CursorMessage::Shape> {
    for (const auto& [channel, message] : net->sent_by(MachineRole::Host)) {
      const auto* c = message.get_if<protocol::ControlMessage::Cursor>();
      if (const auto* s = c ? c->cursor.get_if<protocol::CursorMessage::Shape>() : nullptr) return *s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(media_until([&] { return shape_sent().has_value(); }));
  {
    std::lock_guard lock(host->media().mutex);
    host->media().cursor_shape.reset();
  }
  EXPECT_EQ(shape_sent()->width, 64);
  EXPECT_EQ(shape_sent()->id, 3u);

  ctl->send(EngineCommand::ChatSend{std::string(70000, 'x'), false});
  turns(5);
  for (const auto& [channel, message] : net->sent_by(MachineRole::Controller)) {
    EXPECT_FALSE(message.get_if<protocol::ControlMessage::Chat>());
  }
  const auto presented = ctl->status().counters.frames_presented;
  ASSERT_TRUE(media_until([&] { return ctl->status().counters.frames_presented >= presented + 2; }));
  EXPECT_TRUE(is(*host, MachineRole::Host, "Connected"));
  EXPECT_TRUE(is(*ctl, MachineRole::Controller, "Connected"));
}

}  // namespace
}  // namespace engine::testing
