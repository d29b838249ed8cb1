// Every protocol reader of JSON text refuses a value nested past the bound before it is parsed, and
// still reads one that stays at the bound.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "base/json_depth.hpp"
#include "protocol/account_messages.hpp"
#include "protocol/signaling_envelope.hpp"
#include "protocol/signaling_envelope_json.hpp"

namespace protocol {
namespace {

// An extra member holding `depth` arrays inside one another; the member itself is one level more.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

template <class T>
base::Status status_of(const base::Result<T>& read) {
  if (read.ok()) return {};
  return read.error();
}

const std::string kHeartbeatHead =
    R"({"protocol_version":1,"message_id":"m","session_id":null,"from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat","extra":)";
const std::string kPresenceHead = R"({"ok":true,"action":"presence","online":[],"extra":)";

TEST(DeepJson, ProtocolReadersRefuseValuesPastTheBound) {
  struct Case {
    const char* reader;
    std::string head;
    std::function<base::Status(const std::string&)> read;
  };
  const Case cases[] = {
      {"SignalingEnvelope::from_json_text", kHeartbeatHead,
       [](const std::string& text) { return status_of(SignalingEnvelope::from_json_text(text)); }},
      {"read_signaling_json_element", kHeartbeatHead,
       [](const std::string& text) { return status_of(read_signaling_json_element(text)); }},
      {"read_signaling_json_element at a position", kHeartbeatHead,
       [](const std::string& text) {
         std::size_t position = 0;
         return status_of(read_signaling_json_element(text, position));
       }},
      {"AccountResponse::from_json_text", kPresenceHead,
       [](const std::string& text) { return status_of(AccountResponse::from_json_text(text)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader);
    // The envelope's own object is the first level.
    const auto at_bound = c.read(c.head + nested(base::kMaxJsonDepth - 1) + "}");
    EXPECT_TRUE(at_bound.ok()) << at_bound.error().message;
    for (std::size_t depth : {base::kMaxJsonDepth, std::size_t{300'000}}) {
      SCOPED_TRACE(depth);
      const auto refused = c.read(c.head + nested(depth) + "}");
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().code, base::ErrorCode::InvalidInput);
      EXPECT_EQ(refused.error().message,
                "json: nested deeper than 128 levels at offset " + std::to_string(c.head.size() + 127));
    }
  }
}

}  // namespace
}  // namespace protocol
