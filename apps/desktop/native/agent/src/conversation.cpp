/*
 * Builds the messages of a chat-completions exchange, writes the request body and reads the reply
 * back into plain structs. A reply's raw tool calls are stored unchanged in the assistant message,
 * read one by one through read_tool_call(), and answered by tool messages that carry the same id.
 * The two functions at the end repair a stored conversation by that id and by message order,
 * changing the vector in place.
 */
#include "conversation.hpp"

#include <algorithm>

#include "jsonio/value.hpp"

namespace agent {
namespace {

using nlohmann::json;

// A call without a string id counts as "", the same value a tool message without an id gets in
// keep_whole_tool_groups(), so the two still match.
std::string call_id_of(const json& call) {
  if (call.is_object()) {
    if (const auto it = call.find("id"); it != call.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

bool asks_for_tools(const ConversationMessage& m) {
  return m.role == "assistant" && m.tool_calls && m.tool_calls->is_array() && !m.tool_calls->empty();
}

}  // namespace

ConversationMessage user_message(std::string text) { return {"user", json(std::move(text)), {}, {}, {}}; }

ConversationMessage assistant_text(std::string text) { return {"assistant", json(std::move(text)), {}, {}, {}}; }

ConversationMessage assistant_tool_request(std::string text, json tool_calls) {
  return {"assistant", json(std::move(text)), std::move(tool_calls), {}, {}};
}

ConversationMessage tool_result(std::string call_id, std::string name, std::string text,
                                const std::optional<std::string>& image_base64) {
  json content;
  // Without an image the content stays a plain string; the array of parts is used only when there
  // is a picture to carry.
  if (image_base64) {
    content = json::array({{{"type", "text"}, {"text", std::move(text)}},
                           {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + *image_base64}}}}});
  } else {
    content = std::move(text);
  }
  return {"tool", std::move(content), {}, std::move(call_id), std::move(name)};
}

json message_value(const ConversationMessage& m) {
  json out = {{"role", m.role}, {"content", m.content}};
  if (m.tool_calls) out["tool_calls"] = *m.tool_calls;
  if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
  if (m.name) out["name"] = *m.name;
  return out;
}

std::string request_body(std::string_view model, std::string_view system_prompt,
                         const std::vector<ConversationMessage>& conversation, const json& tools) {
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", std::string(system_prompt)}});
  for (const auto& m : conversation) messages.push_back(message_value(m));
  const json body = {{"model", std::string(model)},
                     {"messages", std::move(messages)},
                     {"tools", tools},
                     {"max_tokens", kMaxTokens}};
  return jsonio::compact_text(body);
}

ToolCallRequest read_tool_call(const json& call) {
  ToolCallRequest out;
  out.id = call_id_of(call);
  out.arguments = json::object();
  if (!call.is_object()) return out;
  const auto function = call.find("function");
  if (function == call.end() || !function->is_object()) return out;
  if (const auto name = function->find("name"); name != function->end() && name->is_string()) {
    out.name = name->get<std::string>();
  }
  if (const auto args = function->find("arguments"); args != function->end() && args->is_string()) {
    // The arguments arrive as JSON text inside a string. Text that does not parse, or arguments
    // sent as an object instead of a string, leave the empty object set above.
    if (auto parsed = jsonio::parse_value(args->get_ref<const std::string&>()); parsed.ok()) {
      out.arguments = std::move(*parsed);
    }
  }
  return out;
}

base::Result<ProviderReply> read_provider_reply(std::string_view body) {
  auto parsed = jsonio::parse_value(body);
  if (!parsed.ok()) return base::peer_error("provider response unreadable: " + parsed.error().message);
  const json& root = *parsed;
  const base::Error no_message = base::peer_error("provider returned no message");
  if (!root.is_object()) return no_message;
  // The error is looked for before the choices so that the provider's own words reach the user. An
  // "error" without a string message falls through to the checks below.
  if (const auto error = root.find("error"); error != root.end() && error->is_object()) {
    if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
      return base::peer_error("provider error: " + message->get<std::string>());
    }
  }
  const auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array() || choices->empty()) return no_message;
  const json& first = (*choices)[0];
  if (!first.is_object()) return no_message;
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return no_message;

  ProviderReply reply;
  if (const auto content = message->find("content"); content != message->end() && content->is_string()) {
    reply.text = content->get<std::string>();
  }
  // An empty array is treated as no calls, so a reply whose tool_calls is set has at least one.
  if (const auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array() && !calls->empty()) {
    reply.tool_calls = *calls;
  }
  return reply;
}

// Walks the conversation in groups, an assistant request plus the run of tool messages right after
// it, and moves each group over whole or not at all. Other messages are kept in their order.
void keep_whole_tool_groups(std::vector<ConversationMessage>& conversation) {
  std::vector<ConversationMessage> kept;
  kept.reserve(conversation.size());
  std::size_t i = 0;
  while (i < conversation.size()) {
    ConversationMessage& m = conversation[i];
    if (m.role == "tool") {  // answers no call: its assistant message is gone or was not valid
      ++i;
      continue;
    }
    if (!asks_for_tools(m)) {
      kept.push_back(std::move(m));
      ++i;
      continue;
    }
    std::vector<std::string> wanted;
    for (const json& call : *m.tool_calls) wanted.push_back(call_id_of(call));
    std::size_t end = i + 1;
    std::vector<std::string> answered;
    while (end < conversation.size() && conversation[end].role == "tool") {
      answered.push_back(conversation[end].tool_call_id.value_or(""));
      ++end;
    }
    // Sorting makes the order of the answers irrelevant while still counting duplicates: calls a,
    // b answered b, a match, but call a answered twice gives a against a, a, and the whole group
    // is dropped.
    std::sort(wanted.begin(), wanted.end());
    std::sort(answered.begin(), answered.end());
    if (wanted == answered) {
      for (std::size_t k = i; k < end; ++k) kept.push_back(std::move(conversation[k]));
    }
    i = end;
  }
  conversation = std::move(kept);
}

void cut_conversation(std::vector<ConversationMessage>& conversation, std::size_t limit) {
  if (conversation.size() > limit) {
    conversation.erase(conversation.begin(), conversation.end() - static_cast<std::ptrdiff_t>(limit));
  }
  // The cut may fall inside a tool group. With 45 messages and a limit of 40 the first 5 go; if
  // the sixth and seventh are tool messages they go too, leaving 38.
  const auto first_kept =
      std::find_if(conversation.begin(), conversation.end(), [](const auto& m) { return m.role != "tool"; });
  conversation.erase(conversation.begin(), first_kept);
}

}  // namespace agent
