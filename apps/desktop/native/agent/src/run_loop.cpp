/*
 * Carries one assistant turn through repeated requests, running the tools the model asks for in
 * between. Key, address and model are read once and the address is checked before anything is
 * sent. After that the conversation is what links one pass to the next: tool requests and results
 * are appended to it, and the next body is built from it. The turn ends with the first reply that
 * asks for no tool, with a failed request or reply, or when the request budget is used up.
 */
#include "run_loop.hpp"

#include "app_core/app_handle.hpp"
#include "app_core/app_services.hpp"
#include "app_core/service_url.hpp"
#include "assistant_events.hpp"
#include "jsonio/utf8.hpp"
#include "http_client/http_post.hpp"
#include "store/app_settings.hpp"
#include "store/credential_store.hpp"
#include "store/text_helpers.hpp"
#include "system_prompt.hpp"
#include "tool_catalogue.hpp"

namespace agent {

std::optional<std::string> read_agent_api_key(store::SessionStore& keys) {
  auto loaded = keys.load(kApiKeyName);
  // A failed load and an absent key look the same to the caller, which reports both as a missing
  // key.
  if (!loaded.ok() || !loaded->has_value()) return std::nullopt;
  if (utf8::trim(**loaded).empty()) return std::nullopt;
  return std::move(**loaded);
}

// The default is put in before slashes are stripped, so it gets the same treatment. A base ending
// in "/v1//" gives "/v1/chat/completions".
std::string provider_endpoint(std::string_view agent_base_url) {
  std::string base(utf8::trim(agent_base_url));
  if (base.empty()) base = store::kDefaultAgentBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

base::Status check_provider_url(std::string_view url) {
  const std::string lower = utf8::to_ascii_lower(utf8::trim(url));
  if (lower.empty() || lower.starts_with("https://")) return {};
  if (lower.starts_with("http://")) return app_core::check_service_url(url);
  return base::invalid_input("The assistant's provider address must start with https://.");
}

base::Result<std::string> assistant_run_loop(const TurnContext& turn, std::vector<ConversationMessage>& conversation,
                                             LastShot& last_shot) {
  const app_core::AppHandle& app = *turn.tools.app;
  std::string key;
  std::string endpoint;
  std::string model;
  {
    // This scope must close before the loop: system_prompt() locks the same store, and a request
    // may last until its timeout.
    auto store = app.services().store.lock();
    auto found = read_agent_api_key(*turn.keys);
    if (!found) return base::state_error("API key missing");
    key = std::move(*found);
    endpoint = provider_endpoint(store->settings().agent_base_url);
    model = std::string(utf8::trim(store->settings().agent_model));
    if (model.empty()) model = store::kDefaultAgentModel;
  }
  if (auto allowed = check_provider_url(endpoint); !allowed.ok()) {
    return base::invalid_input("provider request failed: " + allowed.error().message);
  }

  // Counts requests, not tool calls, as one reply may hold several. Tools asked for in the last
  // permitted reply still run, but the turn then ends with the error below.
  for (int request = 0; request < kMaxRequestsPerTurn; ++request) {
    node::HttpPostRequest post;
    post.url = endpoint;
    post.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
    post.body = request_body(model, system_prompt(app), conversation, tool_definitions());
    post.timeout = turn.provider.timeout;
    post.ca_file = turn.provider.ca_file;
    post.fail_on_status = true;  // an error status is reported without its body
    auto response = node::http_post(post);
    if (!response.ok()) return base::peer_error("provider request failed: " + response.error().message);
    ORV_ASSIGN_OR_RETURN(ProviderReply reply, read_provider_reply(response->body));
    if (!reply.tool_calls) return std::move(reply.text);

    // The protocol expects the assistant's tool request ahead of the results that answer its ids,
    // so it is appended first.
    conversation.push_back(assistant_tool_request(std::move(reply.text), *reply.tool_calls));
    for (const nlohmann::json& call : *reply.tool_calls) {
      ToolCallRequest request_call = read_tool_call(call);
      ToolOutcome outcome = execute_tool(turn.tools, request_call.name, request_call.arguments, last_shot);
      // The event must come before the next statement, which moves the name and text away. A
      // failed tool does not end the turn; its text goes back to the model like any other result.
      emit_tool_call(app, request_call.name, store::take_chars_lossy(outcome.text, kToolSummaryChars), !outcome.failed);
      conversation.push_back(tool_result(std::move(request_call.id), std::move(request_call.name),
                                         std::move(outcome.text), outcome.image));
    }
  }
  return base::state_error("step budget reached without a final answer");
}

}  // namespace agent
