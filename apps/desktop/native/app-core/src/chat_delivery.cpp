// The delivery of a chat line that chat_send and the assistant share: over the running session when
// that session's peer is the addressed machine, else through the service's inbox, recorded once it
// was handed over.
#include "app_core/chat_delivery.hpp"

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/engine_start.hpp"
#include "engine_handle/engine_handle.hpp"

namespace app_core {

base::Status send_chat_line(const AppHandle& app, ChatService& chat, std::string_view peer, std::string_view text,
                            bool agent) {
  AppServices& services = app.services();
  bool over_session = false;
  store::AppSettings settings;
  {
    auto store = services.store.lock();
    {
      auto slot = services.engine_slot->lock();
      if (*slot) {
        const engine::EngineStatus status = (*slot)->status();
        const bool running = (status.controller_state == "Connected" && status.session_id) || status.host_state == "Connected";
        over_session = running && (*slot)->session_peer() == peer;
      }
    }
    settings = store->settings();
  }
  if (over_session) {
    auto slot = services.engine_slot->lock();
    if (!*slot) return base::state_error(std::string(kEngineNotStarted));
    ORV_TRY((*slot)->send(engine::EngineCommand::ChatSend{std::string(text), agent}));
  } else {
    // No lock is held while the inbox is asked over the network; the agent mark does not travel there.
    ORV_TRY(chat.send_inbox(InboxMessage{settings.signaling_base_url, settings.device_token,
                                                    settings.device_id, std::string(peer), std::string(text)}));
  }
  chat.record_outgoing_chat(peer, agent ? "agent" : "user", text);
  return {};
}

}  // namespace app_core
