// One turn of the assistant against an OpenAI-compatible chat-completions service: at most 16
// requests, each carrying the system prompt, the whole conversation and the 21 tool definitions;
// tool calls in a reply run here and their results go back in the next request, until the service
// answers with text.
//
// Requests: POST {base}/chat/completions, "Authorization: Bearer {key}", JSON, not streamed, 120 s
// for the whole exchange, certificates verified, redirects not followed. The key goes only to an
// https:// address or to plain http:// on this machine.
//
// Runs on the thread "assistant". "store" is held only while the key and the two settings are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider_options.hpp"
#include "agent/tool_execution.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "conversation.hpp"

namespace store {
class SessionStore;
}

namespace agent {

inline constexpr std::string_view kApiKeyName = "agent-api-key";
inline constexpr int kMaxRequestsPerTurn = 16;
inline constexpr std::size_t kToolSummaryChars = 160;

struct TurnContext {
  store::SessionStore* keys = nullptr;  // the assistant's kind of the credential store
  ProviderOptions provider;
  ToolEnvironment tools;                // its app is the application the turn runs in
};

// read_agent_api_key() loads "agent-api-key" afresh: the stored value unchanged, or nothing when it is
// missing, unreadable or only white space.
std::optional<std::string> read_agent_api_key(store::SessionStore& keys);

// provider_endpoint() is "{base}/chat/completions" for the trimmed base URL (the provider's default
// when blank) with every trailing "/" removed.
std::string provider_endpoint(std::string_view agent_base_url);

// check_provider_url() refuses an address the API key must not travel to: anything but https://, and
// plain http:// to another machine. A blank text passes (it means the default).
base::Status check_provider_url(std::string_view url);

// assistant_run_loop() appends the exchange to `conversation` (not the final answer) and returns the
// answer or the turn's error text: "API key missing", "provider request failed: {}", "provider
// response unreadable: {}", "provider error: {}", "provider returned no message", "step budget
// reached without a final answer". Each tool call is followed by an "assistant://tool" event.
base::Result<std::string> assistant_run_loop(const TurnContext& turn, std::vector<ConversationMessage>& conversation,
                                             LastShot& last_shot);

}  // namespace agent
