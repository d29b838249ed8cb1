#include <string>

#include "scripts.hpp"

namespace drovik {

namespace {

std::string causes_list(const std::vector<std::string>& causes) {
  std::string out = "[";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + causes[i] + "\"";
  }
  return out + "]";
}

// How long the host waits, after accepting, for a session before it gives up sharing.
constexpr auto kNoSessionWindow = 25s;

// HostStart, then the wait for Online; the script's result when it ends here.
std::optional<ScriptResult> come_online(RunFrame& f) {
  Verdict& v = f.verdict;
  if (auto refused = f.require(engine::EngineCommand::HostStart{}, "host start")) return *refused;
  while (!f.past_deadline()) {
    f.drain();
    if (v.online_reached) break;
    f.pause();
  }
  if (!v.online_reached) {
    v.final_note = f.with_last_error("host never reached Online");
    return Outcome::Fail;
  }
  f.line("[e2e-host] Online");
  return std::nullopt;
}

// The host's side of one session, once Online: the first consent prompt is accepted; the script
// passes when the session the controller ended has left the host Online again, or, when no session
// is expected, when none was established within kNoSessionWindow of the acceptance and the host,
// stopped, has come to rest.
class HostSession {
 public:
  HostSession(RunFrame& f, bool expect_no_session) : f_(f), expect_no_session_(expect_no_session) {}

  ScriptResult run() {
    while (true) {
      if (f_.past_deadline()) {
        f_.verdict.final_note = "host timed out";
        return Outcome::Fail;
      }
      if (auto dropped = take_session_ends()) return *dropped;
      if (auto refused = accept_first_prompt()) return *refused;
      if (auto refused = stop_without_session()) return *refused;
      if (auto rested = rest_after_stop()) return *rested;
      note_session_end();
      if (auto back = back_online()) return *back;
      f_.pause();
    }
  }

 private:
  // The controller's close ends the host's session as the peer's (cause Peer); any other end is a
  // session that dropped.
  std::optional<Outcome> take_session_ends() {
    for (const auto& end : f_.drain()) {
      if (end.cause != "Peer") {
        return f_.fail_on_end("[e2e-host]", "host: session ended other than by the controller", end);
      }
    }
    return std::nullopt;
  }

  // Later prompts are not answered: the script accepts one session.
  std::optional<Refusal> accept_first_prompt() {
    if (!f_.verdict.consent_prompted || accepted_) return std::nullopt;
    f_.clock.sleep(400ms);
    if (auto refused = f_.require(engine::EngineCommand::ConsentAccept{}, "accept")) return refused;
    accepted_at_ = f_.clock.now();
    f_.line("[e2e-host] consent accepted");
    accepted_ = true;
    return std::nullopt;
  }

  std::optional<Refusal> stop_without_session() {
    if (!expect_no_session_ || !accepted_ || f_.verdict.established != 0 || stop_pending_ ||
        f_.clock.now() - accepted_at_ <= kNoSessionWindow) {
      return std::nullopt;
    }
    f_.verdict.no_session_bailed = true;
    if (auto refused = f_.require(engine::EngineCommand::HostStop{}, "host stop")) return refused;
    f_.line("[e2e-host] no session within the bounded window; stopped sharing");
    stop_pending_ = true;
    return std::nullopt;
  }

  std::optional<Outcome> rest_after_stop() {
    if (!stop_pending_) return std::nullopt;
    const std::string state = f_.status().host_state;
    if (state != "Idle" && state != "Online") return std::nullopt;
    f_.line("[e2e-host] resting at " + state + " after the bounded stop");
    f_.verdict.final_note = "host: consent->no-session bounded stop (clean teardown)";
    return Outcome::Pass;
  }

  void note_session_end() {
    if (f_.verdict.ended_causes.empty() || end_seen_) return;
    f_.line("[e2e-host] session ended: " + causes_list(f_.verdict.ended_causes));
    end_seen_ = true;
    // Let the session's teardown and the re-registration run before looking at the state.
    f_.clock.sleep(2500ms);
  }

  std::optional<Outcome> back_online() {
    if (!end_seen_ || f_.status().host_state != "Online") return std::nullopt;
    f_.line("[e2e-host] back Online after session end");
    f_.verdict.final_note = "host: online->session->online";
    return Outcome::Pass;
  }

  RunFrame& f_;
  const bool expect_no_session_;
  bool accepted_ = false;
  base::Instant accepted_at_{};
  bool stop_pending_ = false;  // HostStop was sent; the host has not come to rest yet
  bool end_seen_ = false;      // a session end was noted and its teardown given time
};

}  // namespace

ScriptResult run_host(RunFrame& f, bool expect_no_session) {
  if (auto ended = come_online(f)) return *ended;
  return HostSession(f, expect_no_session).run();
}

}  // namespace drovik
