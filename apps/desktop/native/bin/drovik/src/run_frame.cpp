#include "run_frame.hpp"

namespace drovik {

std::vector<engine::EngineEvent::SessionEnded> drain_events(ScriptEngine& engine, Verdict& verdict) {
  using E = engine::EngineEvent;
  std::vector<E::SessionEnded> ends;
  while (auto event = engine.next_event()) {
    switch (event->kind()) {
      case engine::EngineEventKind::StateChanged: {
        const auto& change = *event->get_if<E::StateChanged>();
        verdict.state_log.push_back(change.machine + "->" + change.state);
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
      default: break;
    }
  }
  return ends;
}

std::optional<Refusal> RunFrame::require(engine::EngineCommand command, const char* label) {
  auto sent = engine.send(std::move(command));
  if (sent.ok()) return std::nullopt;
  return Refusal{label, sent.error().message};
}

}  // namespace drovik
