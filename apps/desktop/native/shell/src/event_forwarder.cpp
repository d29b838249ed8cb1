#include "shell/event_forwarder.hpp"

#include <nlohmann/json.hpp>

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/status_reply.hpp"
#include "base/debug_text.hpp"
#include "engine_handle/engine_handle.hpp"
#include "engine_handle/metrics_snapshot.hpp"
#include "jsonio/value.hpp"
#include "jsonio/writer.hpp"
#include "store/connection_code.hpp"

using app_core::AppHandle;
using app_core::AppServices;
using app_core::AssistantService;
using app_core::ChatService;
using app_core::IncomingLine;
using app_core::monitors_value;

namespace shell {
namespace {

using engine::EngineEvent;
using nlohmann::json;

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

void emit(const AppHandle& app, std::string_view name, const json& payload) {
  app.emit(name, jsonio::compact_text(payload));  // a failed emit is not retried or logged
}

struct Forward {
  const AppHandle& app;
  ChatService& chat;
  AssistantService* assistant;  // none in a build or test without one

  void operator()(const EngineEvent::StateChanged& e) const {
    emit(app, "engine://state", {{"machine", e.machine}, {"state", e.state}, {"session_id", optional_text(e.session_id)}});
  }
  void operator()(const EngineEvent::ConsentPrompt& e) const {
    if (!store::is_connection_code(e.controller_device_id)) {
      // No machine of this system has such an id: decline it rather than ask the user about it.
      if (AppServices* services = app.find_services()) {
        if (auto slot = services->engine_slot->lock_unless_poisoned(); slot && **slot) {
          (**slot)->send(engine::EngineCommand::ConsentReject{}).ignore_error();
        }
      }
      emit(app, "engine://info",
           {{"message", "Declined a connection request from " + base::debug_quoted(e.controller_device_id) +
                            ", which is not a connection code."}});
      return;
    }
    // A paired machine's request is accepted before the page hears of it.
    chat.accept_paired_consent(app, e.controller_device_id, e.proves_pairing);
    emit(app, "engine://consent",
         {{"controller_device_id", e.controller_device_id}, {"session_id", e.session_id}, {"ai_session", e.ai_session}});
  }
  void operator()(const EngineEvent::SessionEstablished& e) const {
    if (e.peer) chat.offer_pairing(app, *e.peer);
    emit(app, "engine://session-established", {{"session_id", e.session_id}, {"peer", optional_text(e.peer)}});
  }
  void operator()(const EngineEvent::SessionEnded& e) const {
    emit(app, "engine://session-ended",
         {{"cause", e.cause}, {"code", e.code}, {"message", e.message}, {"hint", optional_text(e.hint)}});
  }
  void operator()(const EngineEvent::PeerOnline& e) const {
    emit(app, "engine://peer", {{"device_id", e.device_id}, {"online", true}});
  }
  void operator()(const EngineEvent::PeerOffline& e) const {
    emit(app, "engine://peer", {{"device_id", e.device_id}, {"online", false}});
  }
  void operator()(const EngineEvent::HostCaps& e) const {
    emit(app, "engine://caps", {{"origin", "host"}, {"monitors", monitors_value(e.monitors)}});
  }
  void operator()(const EngineEvent::PeerCaps& e) const {
    emit(app, "engine://caps", {{"origin", "peer"}, {"monitors", monitors_value(e.monitors)}});
  }
  void operator()(const EngineEvent::Diagnostics& e) const {
    // The snapshot's own JSON already has every object's keys in ascending order.
    jsonio::JsonWriter w;
    w.begin_object().key("snapshot").raw(engine::metrics_snapshot_json(e.snapshot)).end_object();
    app.emit("engine://diagnostics", w.take());
  }
  void operator()(const EngineEvent::Error& e) const {
    emit(app, "engine://error", {{"code", e.code}, {"message", e.message}, {"hint", optional_text(e.hint)}});
  }
  void operator()(const EngineEvent::Info& e) const { emit(app, "engine://info", {{"message", e.message}}); }
  void operator()(const EngineEvent::Chat& e) const {
    // Only a line the history did not hold yet reaches the page; one from the assistant of a machine
    // with a confirmed pairing reaches this machine's assistant first.
    const IncomingLine line = chat.record_incoming_chat(app, e.peer, e.id, e.ts_ms, e.sender, e.body);
    if (line == IncomingLine::Dropped) return;
    if (line == IncomingLine::PeerInstruction && assistant) assistant->relay_peer_instruction(e.peer, e.body);
    emit(app, "engine://chat",
         {{"peer", e.peer}, {"id", e.id}, {"ts_ms", e.ts_ms}, {"sender", e.sender}, {"body", e.body}});
  }
  void operator()(const EngineEvent::PairingOfferReceived& e) const {
    chat.store_peer_pairing(app, e.device_id, e.text);  // the secret goes nowhere else
    emit(app, "engine://pairing", {{"device_id", e.device_id}, {"paired", true}});
  }
  void operator()(const EngineEvent::PairingAckReceived& e) const {
    chat.confirm_pairing(app, e.device_id);
    emit(app, "engine://pairing", {{"device_id", e.device_id}, {"paired", true}});
  }
  // The proofs of a pairing stay between the engine and the chat service, which holds the secrets.
  void operator()(const EngineEvent::PairingChallenged& e) const { chat.prove_pairing(app, e.binding); }
  void operator()(const EngineEvent::PairingProofReceived& e) const {
    chat.check_pairing_proof(app, e.binding, e.proof);
  }
};

}  // namespace

bool forward_engine_event(const AppHandle& app, const EngineEvent& event) {
  AppServices& services = app.services();
  std::visit(Forward{app, *services.chat, services.assistant.get()}, event.value);
  return true;
}

void engine_events_loop(const AppHandle& app, engine::EngineEvents events) {
  while (true) {
    auto event = events.next_until(base::monotonic_now() + std::chrono::hours(1));
    if (!event) {
      if (events.ended()) return;
      continue;
    }
    forward_engine_event(app, *event);
  }
}

}  // namespace shell
