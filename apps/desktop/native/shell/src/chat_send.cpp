// chat_send: the line is recorded first, then goes over the running session when that session's peer
// is the addressed machine, else through the service's inbox.
#include "commands.hpp"
#include "engine/engine_handle.hpp"
#include "jsonio/utf8.hpp"
#include "shell/app_handle.hpp"
#include "shell/app_services.hpp"
#include "shell/engine_start.hpp"

namespace shell {

Reply chat_send(const AppHandle& app, const ChatSendArgs& args) {
  AppServices& services = app.services();
  const std::string peer = utf8::to_ascii_lower(utf8::trim(args.code));
  const std::string text(utf8::trim(args.text));
  if (text.empty()) return base::invalid_input("empty message");
  // A blank code would file the line under no machine at all.
  if (peer.empty()) return base::invalid_input("Enter a connection code.");
  services.chat->record_outgoing_chat(peer, args.agent ? "agent" : "user", text);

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
    ORV_TRY((*slot)->send(engine::EngineCommand::ChatSend{text, args.agent}));
    return std::string(kNull);
  }
  // No lock is held while the inbox is asked over the network; the agent mark does not travel there.
  ORV_TRY(services.chat->send_inbox(InboxMessage{settings.signaling_base_url, settings.device_token,
                                                  settings.device_id, peer, text}));
  return std::string(kNull);
}

}  // namespace shell
