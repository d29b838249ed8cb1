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

}  // namespace

ScriptResult run_host(RunFrame& f, bool expect_no_session) {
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

  bool accepted = false;
  base::Instant accepted_at{};
  bool stop_pending = false;
  bool end_seen = false;
  bool settled = false;
  while (true) {
    if (f.past_deadline()) {
      v.final_note = "host timed out";
      return Outcome::Fail;
    }
    // The controller's close ends the host's session as the peer's (cause Peer); any other end is a
    // session that dropped.
    for (const auto& end : f.drain()) {
      if (end.cause != "Peer") {
        return f.fail_on_end("[e2e-host]", "host: session ended other than by the controller", end);
      }
    }
    if (v.consent_prompted && !accepted) {
      // Later prompts are not answered: the script accepts one session.
      f.clock.sleep(400ms);
      if (auto refused = f.require(engine::EngineCommand::ConsentAccept{}, "accept")) return *refused;
      accepted_at = f.clock.now();
      f.line("[e2e-host] consent accepted");
      accepted = true;
    }
    bool stopping = stop_pending;
    if (expect_no_session && accepted && v.established == 0 && !stop_pending &&
        f.clock.now() - accepted_at > kNoSessionWindow) {
      v.no_session_bailed = true;
      if (auto refused = f.require(engine::EngineCommand::HostStop{}, "host stop")) return *refused;
      f.line("[e2e-host] no session within the bounded window; stopped sharing");
      stopping = true;
    }
    if (stopping) {
      const std::string state = f.status().host_state;
      if (state == "Idle" || state == "Online") {
        f.line("[e2e-host] resting at " + state + " after the bounded stop");
        v.final_note = "host: consent->no-session bounded stop (clean teardown)";
        return Outcome::Pass;
      }
      stop_pending = true;
    }
    if (!v.ended_causes.empty() && !end_seen) {
      f.line("[e2e-host] session ended: " + causes_list(v.ended_causes));
      end_seen = true;
      // Let the session's teardown and the re-registration run before looking at the state.
      f.clock.sleep(2500ms);
      settled = true;
    }
    if (end_seen && settled && f.status().host_state == "Online") {
      f.line("[e2e-host] back Online after session end");
      v.final_note = "host: online->session->online";
      return Outcome::Pass;
    }
    f.pause();
  }
}

}  // namespace drovik
