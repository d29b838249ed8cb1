// Stand-ins for the account and chat services, for test programs that run the application without
// them (the MCP harness). They keep the commands answering in the documented ways: no account can be
// signed into, and no pairing exists (so chat has nowhere to go).
#pragma once

#include <memory>

#include "app_core/services.hpp"
#include "store/credential_store.hpp"

namespace app_core {

std::unique_ptr<AccountService> make_standin_account_service();
std::unique_ptr<ChatService> make_standin_chat_service();

}  // namespace app_core
