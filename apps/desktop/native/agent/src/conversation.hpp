// The assistant's conversation and the chat-completions exchange written down as data: the messages
// it keeps, the request body, the reply fields it reads, and the rules that keep the conversation in
// a shape the service accepts (every assistant message that asked for tools is followed by one tool
// message per call, and no tool message stands without its call).
//
// Pure functions; the conversation itself belongs to the thread "assistant".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace agent {

inline constexpr std::size_t kMaxKeptMessages = 40;
inline constexpr int kMaxTokens = 4096;

struct ConversationMessage {
  std::string role;                        // "user", "assistant" or "tool"
  nlohmann::json content;                  // a string, or the parts of a screenshot result
  std::optional<nlohmann::json> tool_calls;  // an assistant message that asked for tools: the calls as received
  std::optional<std::string> tool_call_id;   // a tool message: the call it answers
  std::optional<std::string> name;           // a tool message: the tool
};

ConversationMessage user_message(std::string text);
ConversationMessage assistant_text(std::string text);
ConversationMessage assistant_tool_request(std::string text, nlohmann::json tool_calls);
// tool_result() is a tool message; with an image, the content is [{"text","type":"text"},
// {"image_url":{"url":"data:image/jpeg;base64,..."},"type":"image_url"}].
ConversationMessage tool_result(std::string call_id, std::string name, std::string text,
                                const std::optional<std::string>& image_base64);

// message_value() is {"content", "name"?, "role", "tool_call_id"?, "tool_calls"?}.
nlohmann::json message_value(const ConversationMessage& message);

// request_body() is the compact text of {"max_tokens":4096,"messages":[system, ...conversation],
// "model","tools"}, every object's keys in ascending byte order. No temperature, tool choice or stream.
std::string request_body(std::string_view model, std::string_view system_prompt,
                         const std::vector<ConversationMessage>& conversation, const nlohmann::json& tools);

// One tool call of a reply as the loop reads it: the id and name when they are strings (else ""),
// the arguments parsed from their JSON text (an empty object when they are no valid JSON text).
struct ToolCallRequest {
  std::string id;
  std::string name;
  nlohmann::json arguments;
};
ToolCallRequest read_tool_call(const nlohmann::json& call);

struct ProviderReply {
  std::string text;                       // "content" when a string, else ""
  std::optional<nlohmann::json> tool_calls;  // "tool_calls" when a non-empty array
};

// read_provider_reply() reads a response body. Errors are the turn's texts: "provider response
// unreadable: {reader}", "provider error: {message}", "provider returned no message".
base::Result<ProviderReply> read_provider_reply(std::string_view body);

// keep_whole_tool_groups() drops what the service would refuse: an assistant message whose calls are
// not all answered right after it (with the answers it has), and tool messages that answer no call
// of the assistant message before them.
void keep_whole_tool_groups(std::vector<ConversationMessage>& conversation);

// cut_conversation() removes the oldest messages until at most `limit` remain, and then the tool
// messages whose call fell to the cut.
void cut_conversation(std::vector<ConversationMessage>& conversation, std::size_t limit = kMaxKeptMessages);

}  // namespace agent
