// The host script against a scripted engine on a virtual clock: the normal session, the bounded
// no-session stop, its 25-second boundary, the deadline notes and refused commands.
#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "script_world.hpp"
#include "scripts.hpp"

namespace drovik {
namespace {

using engine::EngineCommand;
using K = engine::EngineCommandKind;
using testing::ScriptWorld;

// A host engine that goes Online 100 ms after HostStart, is prompted at 1 s, and, once accepted,
// runs a session that the peer ends `session` (5 s) later; the host is Online again 1 s after the end.
void normal_host(ScriptWorld& w, base::Duration session = 5s) {
  w.on_command[K::HostStart] = [&](const EngineCommand&) {
    w.after(100ms, [&] {
      w.state("host", "Registering");
      w.state("host", "Online");
    });
  };
  w.at(1s, [&] {
    w.state("host", "ConsentPrompted");
    w.emit(engine::EngineEvent::ConsentPrompt{"ctl-1", "s-1", false});
  });
  w.on_command[K::ConsentAccept] = [&w, session](const EngineCommand&) {
    w.after(300ms, [&] {
      w.state("host", "Connected");
      w.emit(engine::EngineEvent::SessionEstablished{"s-1", "ctl-1"});
    });
    w.after(session, [&] {
      w.state("host", "Disconnected");
      w.session_ended("Peer", "peer_disconnect");
      w.after(1s, [&] { w.state("host", "Online"); });
    });
  };
}

TEST(HostScript, ANormalSessionPassesOnceTheHostIsOnlineAgain) {
  ScriptWorld w;
  normal_host(w);
  Verdict v;
  auto frame = w.frame(v);
  const auto result = run_host(frame, false);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, Outcome::Pass);
  EXPECT_EQ(v.final_note, "host: online->session->online");
  EXPECT_EQ(w.kinds(), (std::vector<K>{K::HostStart, K::ConsentAccept}));
  // The acceptance waits 400 ms after the prompt was seen.
  EXPECT_EQ(w.first(K::ConsentAccept)->at - w.start(), 1400ms);
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"[e2e-host] Online", "[e2e-host] consent accepted",
                                                 "[e2e-host] session ended: [\"Peer\"]",
                                                 "[e2e-host] back Online after session end"}));
  EXPECT_TRUE(v.online_reached);
  EXPECT_TRUE(v.consent_prompted);
  EXPECT_TRUE(v.connected_reached);
  EXPECT_EQ(v.established, 1u);
  EXPECT_EQ(v.ended_causes, (std::vector<std::string>{"Peer"}));
  EXPECT_EQ(v.state_log, (std::vector<std::string>{"host->Registering", "host->Online", "host->ConsentPrompted",
                                                   "host->Connected", "host->Disconnected"}));
  // Back Online came during the pause; the script read it from the status, not from the events.
  EXPECT_FALSE(v.no_session_bailed);
  // The end came at 6.4 s; the state is looked at only after the 2.5 s pause.
  EXPECT_GE(w.elapsed(), 6400ms + 2500ms);
  EXPECT_LT(w.elapsed(), 6400ms + 2500ms + 100ms);
}

// The host of a five-minute session waits for its end: its deadline covers the stream its flags name.
TEST(HostScript, ALongSessionEndsBeforeTheDeadlineItsStreamGives) {
  ScriptWorld w;
  normal_host(w, 310s);
  Verdict v;
  auto frame = w.frame(v, run_time_limit(300));
  EXPECT_EQ(*run_host(frame, false), Outcome::Pass) << v.final_note;
  EXPECT_EQ(v.final_note, "host: online->session->online");
}

// Only the controller's close (the host sees cause Peer) ends a session the way the run asks; any
// other end fails at once with its cause, instead of passing once the host is back Online.
TEST(HostScript, ASessionThatEndsOtherThanByTheControllerFailsAtOnce) {
  for (const char* cause : {"TransportError", "User", "Timeout"}) {
    SCOPED_TRACE(cause);
    ScriptWorld w;
    normal_host(w);
    w.on_command[K::ConsentAccept] = [&](const EngineCommand&) {
      w.after(300ms, [&] { w.state("host", "Connected"); });
      w.after(2s, [&] {
        w.state("host", "Disconnected");
        w.session_ended(cause, "x");
        w.after(1s, [&] { w.state("host", "Online"); });
      });
    };
    Verdict v;
    auto frame = w.frame(v);
    EXPECT_EQ(*run_host(frame, false), Outcome::Fail);
    const std::string note = std::string("host: session ended other than by the controller: cause=") + cause + " (ended)";
    EXPECT_EQ(v.final_note, note);
    EXPECT_EQ(w.lines().back(), "[e2e-host] " + note);
    EXPECT_LT(w.elapsed(), 1400ms + 2s + 100ms) << "no waiting for the host to come back";
  }
}

TEST(HostScript, WithoutASessionTheHostStopsSharingJustAfterTwentyFiveSecondsAndRests) {
  ScriptWorld w;
  w.on_command[K::HostStart] = [&](const EngineCommand&) { w.after(10ms, [&] { w.state("host", "Online"); }); };
  w.at(1s, [&] {
    w.state("host", "ConsentPrompted");
    w.emit(engine::EngineEvent::ConsentPrompt{"ctl-1", "s-1", false});
  });
  w.on_command[K::ConsentAccept] = [&](const EngineCommand&) { w.after(10ms, [&] { w.state("host", "Connecting"); }); };
  // The machine passes through another state before it comes to rest.
  w.on_command[K::HostStop] = [&](const EngineCommand&) {
    w.state("host", "Disconnected");
    w.after(500ms, [&] { w.state("host", "Idle"); });
  };
  Verdict v;
  auto frame = w.frame(v);
  EXPECT_EQ(*run_host(frame, true), Outcome::Pass);
  EXPECT_EQ(v.final_note, "host: consent->no-session bounded stop (clean teardown)");
  EXPECT_TRUE(v.no_session_bailed);
  const auto accepted = w.first(K::ConsentAccept)->at;
  const auto stopped = w.first(K::HostStop)->at;
  // 25 s exactly is not enough; the next round is.
  EXPECT_GT(stopped - accepted, 25s);
  EXPECT_LE(stopped - accepted, 25s + 20ms);
  EXPECT_EQ(w.kinds(), (std::vector<K>{K::HostStart, K::ConsentAccept, K::HostStop}));
  const auto lines = w.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "[e2e-host] no session within the bounded window; stopped sharing");
  EXPECT_EQ(lines[3], "[e2e-host] resting at Idle after the bounded stop");
  EXPECT_GE(w.elapsed() - (stopped - w.start()), 500ms);
}

TEST(HostScript, ASessionWithinTheWindowSwitchesTheStopOff) {
  ScriptWorld w;
  normal_host(w);
  // The session comes 20 s after the acceptance and lasts 10 s.
  w.on_command[K::ConsentAccept] = [&](const EngineCommand&) {
    w.after(20s, [&] {
      w.state("host", "Connected");
      w.emit(engine::EngineEvent::SessionEstablished{"s-1", "ctl-1"});
    });
    w.after(30s, [&] {
      w.session_ended("Peer", "peer_disconnect");
      w.state("host", "Online");
    });
  };
  Verdict v;
  auto frame = w.frame(v);
  EXPECT_EQ(*run_host(frame, true), Outcome::Pass);
  EXPECT_EQ(v.final_note, "host: online->session->online");
  EXPECT_FALSE(v.no_session_bailed);
  EXPECT_EQ(w.first(K::HostStop), nullptr);
}

// A host that never gets online because the service cannot be reached says why: the engine's errors
// go to the log as they come, and the note ends with the report of the unreachable service, which the
// failed sends that follow it (its registers, tried again) do not replace.
TEST(HostScript, AnUnreachableServiceIsNamedInTheLogAndTheNote) {
  ScriptWorld w;
  const std::string reason = "cannot reach the signaling service at http://127.0.0.1:9: connect: Connection refused";
  const std::string send_failed = "signaling: signaling http: Couldn't connect to server";
  w.on_command[K::HostStart] = [&](const EngineCommand&) {
    w.after(200ms, [&] {
      w.state("host", "Registering");
      w.emit(engine::EngineEvent::Error{"signaling_failure", send_failed, std::nullopt});
      w.emit(engine::EngineEvent::Error{"signaling_unreachable", reason, std::nullopt});
      w.emit(engine::EngineEvent::Error{"signaling_failure", send_failed, std::nullopt});
    });
  };
  Verdict v;
  auto frame = w.frame(v);
  EXPECT_EQ(*run_host(frame, false), Outcome::Fail);
  EXPECT_EQ(v.final_note, "host never reached Online (last engine error: " + reason + ")");
  EXPECT_EQ(w.lines(), (std::vector<std::string>{"[drovik] engine error signaling_failure: " + send_failed,
                                                 "[drovik] engine error signaling_unreachable: " + reason,
                                                 "[drovik] engine error signaling_failure: " + send_failed}));
}

TEST(HostScript, DeadlineNotes) {
  struct Case {
    const char* name;
    bool goes_online;
    bool expect_no_session;
    const char* note;
  };
  const Case cases[] = {
      {"never online", false, false, "host never reached Online"},
      {"online, no prompt", true, false, "host timed out"},
      {"no prompt means no no-session window", true, true, "host timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptWorld w;
    if (c.goes_online) w.at(50ms, [&] { w.state("host", "Online"); });
    Verdict v;
    auto frame = w.frame(v);
    EXPECT_EQ(*run_host(frame, c.expect_no_session), Outcome::Fail);
    EXPECT_EQ(v.final_note, c.note);
    EXPECT_GE(w.elapsed(), 150s);
    EXPECT_LT(w.elapsed(), 150s + 100ms);
  }
}

TEST(HostScript, ARefusedCommandEndsTheRunWithItsLabel) {
  struct Case {
    K kind;
    const char* label;
  };
  for (const auto& c : {Case{K::HostStart, "host start"}, Case{K::ConsentAccept, "accept"}, Case{K::HostStop, "host stop"}}) {
    SCOPED_TRACE(c.label);
    ScriptWorld w;
    w.on_command[K::HostStart] = [&](const EngineCommand&) { w.after(10ms, [&] { w.state("host", "Online"); }); };
    w.at(1s, [&] { w.emit(engine::EngineEvent::ConsentPrompt{"ctl-1", "s-1", false}); });
    w.on_command[K::HostStop] = [&](const EngineCommand&) { w.state("host", "Idle"); };
    w.refuse[c.kind] = "engine stopped";
    Verdict v;
    auto frame = w.frame(v);
    const auto result = run_host(frame, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().label, c.label);
    EXPECT_EQ(result.error().error, "engine stopped");
    EXPECT_EQ(w.sent.back().command.kind(), c.kind);  // nothing is sent after the refusal
  }
}

// The engine's threads write to the same standard error: each line of a script goes out in one
// write, so that theirs never land in its middle (a reader waiting for the line then never saw it).
TEST(RunFrameLog, EachLineIsOneWrite) {
  struct Writes : std::streambuf {
    std::vector<std::string> chunks;
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      chunks.emplace_back(s, static_cast<std::size_t>(n));
      return n;
    }
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) chunks.emplace_back(1, traits_type::to_char_type(c));
      return c;
    }
  } writes;
  std::ostream log(&writes);
  ScriptWorld w;
  Verdict v;
  RunFrame f{w, w, v, base::Instant{}, log, std::nullopt};
  f.line("[e2e-host] consent accepted");
  f.line("[e2e-host] Online");
  EXPECT_EQ(writes.chunks, (std::vector<std::string>{"[e2e-host] consent accepted\n", "[e2e-host] Online\n"}));
}

}  // namespace
}  // namespace drovik
