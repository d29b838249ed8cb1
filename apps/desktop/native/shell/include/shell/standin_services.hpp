// Stand-ins for the account and chat services and the assistant, used by the application until
// their own implementations are linked in. They keep the commands answering in the documented ways:
// no account can be signed into, no pairing exists (so chat has nowhere to go), and the assistant can
// be configured but has no worker to talk to.
#pragma once

#include <memory>

#include "shell/services.hpp"
#include "store/credential_store.hpp"

namespace shell {

std::unique_ptr<AccountService> make_standin_account_service();
std::unique_ptr<ChatService> make_standin_chat_service();
std::unique_ptr<AssistantService> make_standin_assistant(std::shared_ptr<store::CredentialProvider> credentials);

}  // namespace shell
