/*
 * Runs the controller side of a test in which the connection has to fail: it finds the host, asks
 * for a session and waits for that session to end. The run passes only if the end is a timeout
 * carrying the expected hint.
 */
#include <string>

#include "jsonio/text_reader.hpp"
#include "scripts.hpp"

namespace drovik {

ScriptResult run_controller_expect_failure(RunFrame& f, const std::filesystem::path& host_status_file) {
  Verdict& v = f.verdict;
  auto host = find_host(f, host_status_file);
  if (!host.ok()) return std::move(host).error();
  // No id means the deadline passed; find_host() has already written the final note.
  if (!host->has_value()) return Outcome::Fail;
  const std::string host_id = **host;

  // The line does not look at --blackhole-candidates: it names what the run is meant to exercise.
  f.line("[e2e-ctrl-fail] connecting to " + host_id + " (candidates blackholed)");
  // Taken before the command is sent, so the reported seconds cover the whole attempt.
  const base::Instant connect_at = f.clock.now();
  if (auto refused = f.require(engine::EngineCommand::Connect{host_id}, "connect")) return *refused;
  std::optional<engine::EngineEvent::SessionEnded> end;
  while (!end) {
    if (f.past_deadline()) {
      v.final_note = "connect failure never surfaced (HANG)";
      return Outcome::Fail;
    }
    auto ends = f.drain();
    if (!ends.empty()) {
      end = std::move(ends.back());  // the last end of the first drain that brought any decides
    } else {
      f.pause();
    }
  }

  v.connect_fail_code = end->code;
  // A missing hint counts as wrong, just like a different text.
  v.connect_fail_hint_ok = end->hint.has_value() && *end->hint == kNoRelayHint;
  const double secs = std::chrono::duration<double>(f.clock.now() - connect_at).count();
  v.connect_fail_secs = secs;
  const std::string code = "Some(" + jsonio::debug_quoted(end->code) + ")";
  const char* hint_ok = v.connect_fail_hint_ok ? "true" : "false";
  f.line("[e2e-ctrl-fail] session ended cause=" + end->cause + " code=" + code + " hint_ok=" + hint_ok +
         " after Some(" + seconds_text(secs) + ")s");
  // A session that reached Connected fails the run even if it later ended with a timeout.
  const bool pass = !v.connected_reached && end->cause == "Timeout" && end->code == "timeout" && v.connect_fail_hint_ok;
  v.final_note = "connect-failure: cause=" + end->cause + ", code=" + code + ", hint_ok=" + hint_ok +
                 " (connected_reached=" + (v.connected_reached ? "true" : "false") + ")";
  f.clock.sleep(400ms);
  return pass ? Outcome::Pass : Outcome::Fail;
}

}  // namespace drovik
