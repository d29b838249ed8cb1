// send_chat_line(): the one way a chat line leaves this machine, for the chat_send command and the
// assistant's chat_send tool.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace app_core {

class AppHandle;
class ChatService;

// send_chat_line() hands `text` (trimmed, not empty) for `peer` (a connection code) to the running
// session when that session's peer is the addressed machine, else to the service's inbox, and records
// it in the peer's history (sender "agent" or "user") only once it was handed over: a line that
// failed is never shown as sent. The agent mark travels over the session only. Errors: the engine's
// queueing texts, kEngineNotStarted when the engine went away meanwhile, the inbox's texts ("no
// pairing with {code} — connect once to establish chat", ...). Takes "store" and "engine slot"
// briefly; holds no lock while the inbox is asked over the network.
base::Status send_chat_line(const AppHandle& app, ChatService& chat, std::string_view peer, std::string_view text,
                            bool agent);

}  // namespace app_core
