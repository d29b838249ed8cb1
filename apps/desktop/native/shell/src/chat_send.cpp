// chat_send and the delivery it shares with the assistant: the line goes over the running session
// when that session's peer is the addressed machine, else through the service's inbox, and is
// recorded once it was handed over.
#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "commands.hpp"
#include "engine/engine_handle.hpp"
#include "jsonio/utf8.hpp"
#include "shell/chat_delivery.hpp"
#include "shell/engine_start.hpp"
#include "store/connection_code.hpp"

namespace shell {

base::Status send_chat_line(const AppHandle& app, std::string_view peer, std::string_view text, bool agent) {
  AppServices& services = app.services();
  bool over_session = false;
  store::AppSettings settings;
  {
    auto store = services.store.lock();
    {
      auto slot = services.engine_slot.lock();
      if (*slot) {
        const engine::EngineStatus status = (*slot)->status();
        const bool running = (status.controller_state == "Connected" && status.session_id) || status.host_state == "Connected";
        over_session = running && (*slot)->session_peer() == peer;
      }
    }
    settings = store->settings();
  }
  if (over_session) {
    auto slot = services.engine_slot.lock();
    if (!*slot) return base::state_error(std::string(kEngineNotStarted));
    ORV_TRY((*slot)->send(engine::EngineCommand::ChatSend{std::string(text), agent}));
  } else {
    // No lock is held while the inbox is asked over the network; the agent mark does not travel there.
    ORV_TRY(services.chat->send_inbox(InboxMessage{settings.signaling_base_url, settings.device_token,
                                                    settings.device_id, std::string(peer), std::string(text)}));
  }
  services.chat->record_outgoing_chat(peer, agent ? "agent" : "user", text);
  return {};
}

Reply chat_send(const AppHandle& app, const ChatSendArgs& args) {
  const std::string text(utf8::trim(args.text));
  if (text.empty()) return base::invalid_input("empty message");
  ORV_ASSIGN_OR_RETURN(const std::string peer, store::read_connection_code(args.code));
  ORV_TRY(send_chat_line(app, peer, text, args.agent));
  return std::string(kNull);
}

}  // namespace shell
