/*
 * Turns the engine's queued events into verdict fields and wraps engine calls for the scripts.
 * RunFrame::drain() runs drain_events(), then settles which error to remember; with_last_error()
 * later appends that error to a note. The verdict's tallies build up across drains, while the
 * returned session ends cover one drain, so a caller that ignores them will not get them again.
 */
#include "run_frame.hpp"

#include <algorithm>

#include "engine_handle/session_end_text.hpp"

namespace drovik {

base::Duration run_time_limit(std::uint64_t stream_secs) {
  // What a run does besides streaming (coming online, connecting, the probes, the close and the way
  // back Online) keeps the time that the 150 s of a 12 s stream leave for it.
  constexpr std::uint64_t kLeast = 150, kBesides = 150 - 12, kCentury = 100ull * 365 * 24 * 3600;
  // The cap comes before the addition so that a huge length cannot wrap around. 12 s gives 12 +
  // 138 = 150, 60 s gives 198, and 0 s gives 138, raised to 150.
  const std::uint64_t secs = std::max(kLeast, std::min(stream_secs, kCentury) + kBesides);
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::vector<engine::EngineEvent::SessionEnded> drain_events(ScriptEngine& engine, Verdict& verdict,
                                                            std::vector<engine::EngineEvent::Error>* errors) {
  using E = engine::EngineEvent;
  std::vector<E::SessionEnded> ends;
  while (auto event = engine.next_event()) {
    switch (event->kind()) {
      case engine::EngineEventKind::StateChanged: {
        const auto& change = *event->get_if<E::StateChanged>();
        verdict.state_log.push_back(change.machine + "->" + change.state);
        // These flags latch: a later change to another state does not clear them, and the machine
        // that reported the state is not checked.
        if (change.state == "Connected") verdict.connected_reached = true;
        if (change.state == "Online") verdict.online_reached = true;
        break;
      }
      case engine::EngineEventKind::ConsentPrompt: verdict.consent_prompted = true; break;
      case engine::EngineEventKind::SessionEstablished: ++verdict.established; break;
      case engine::EngineEventKind::SessionEnded:
        verdict.ended_causes.push_back(event->get_if<E::SessionEnded>()->cause);
        ends.push_back(*event->get_if<E::SessionEnded>());
        break;
      case engine::EngineEventKind::Diagnostics: ++verdict.diag_events; break;
      case engine::EngineEventKind::Error:
        if (errors) errors->push_back(*event->get_if<E::Error>());
        break;
      default: break;
    }
  }
  return ends;
}

std::vector<engine::EngineEvent::SessionEnded> RunFrame::drain() {
  std::vector<engine::EngineEvent::Error> errors;
  auto ends = drain_events(engine, verdict, &errors);
  for (auto& error : errors) {
    line("[drovik] engine error " + error.code + ": " + error.message);
    // A service that cannot be reached explains every failed send after it: its error stays the one
    // the note names.
    const bool unreachable_kept = last_error && last_error->code == engine::kServiceUnreachableCode;
    // A later unreachable error still replaces a kept one, so the newest such message wins.
    if (unreachable_kept && error.code != engine::kServiceUnreachableCode) continue;
    last_error = std::move(error);
  }
  return ends;
}

std::string RunFrame::with_last_error(std::string note) const {
  if (last_error) note += " (last engine error: " + last_error->message + ")";
  return note;
}

Outcome RunFrame::fail_on_end(const char* tag, const std::string& note, const engine::EngineEvent::SessionEnded& end) {
  verdict.final_note = note + ": cause=" + end.cause + " (" + end.message + ")";
  // Logs the note just stored, so the two texts cannot differ.
  line(std::string(tag) + " " + verdict.final_note);
  return Outcome::Fail;
}

std::optional<Refusal> RunFrame::require(engine::EngineCommand command, const char* label) {
  auto sent = engine.send(std::move(command));
  // Success means the command was queued, not that it took effect; scripts learn that from events
  // or status.
  if (sent.ok()) return std::nullopt;
  return Refusal{label, sent.error().message};
}

}  // namespace drovik
