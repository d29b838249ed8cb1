/*
 * Pins down the JSON form of signaling envelopes in both directions: the exact bytes written, the
 * looser forms the reader takes, and the exact error text for input it refuses. Most tests are
 * tables whose rows pass through from_json_text, while others go through json values to reach the
 * reader without parsing text. The small builders near the top supply envelopes and capabilities
 * that several tests share. The last tests cover reading single elements out of a longer text,
 * hiding secrets in the debug print, and writing strings that are not valid UTF-8.
 */
#include "protocol/signaling_envelope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/signaling_envelope_json.hpp"
#include "jsonio/value.hpp"

namespace protocol {
namespace {

using B = SignalingBody;
using nlohmann::json;

// Shortens the tables by fixing protocol_version at 1. The sender comes first here, while the
// struct takes message id, session, sender and recipient in that order. Three of the parameters
// are plain strings, so a swapped pair would still compile.
SignalingEnvelope envelope(std::string from, std::string message_id, std::optional<std::string> session,
                           std::string to, std::uint64_t ts, SignalingBody body) {
  return SignalingEnvelope{1, std::move(message_id), std::move(session), std::move(from), std::move(to), ts,
                           std::move(body)};
}

// The monitor name holds backslashes so that escaping is tested: the C++ literal stands for
// \\.\DISPLAY1, and the JSON text doubles each backslash again.
Capabilities host_caps() {
  return Capabilities{{EncoderCapabilities{EncoderKind::Hardware, VideoCodec::H264, 2560, 1440, 60}},
                      {MonitorInfo{"\\\\.\\DISPLAY1", 2560, 1440, true}},
                      50000,
                      FeatureFlags{7}};
}

// One envelope with the exact text it must produce. The pair is used in both directions, so the
// text has to be what the writer emits and not merely some JSON of equal meaning.
struct TextCase {
  const char* name;
  SignalingEnvelope envelope;
  std::string text;
};

// The expected texts list their members in alphabetical order, with the body's members mixed in
// among the header's and no nested body object: "reason" stands between "protocol_version" and
// "session_id". Absent optionals are written as null and not left out, as session_id, sdp_mid and
// sdp_mline_index show. An empty sdp_mid is written as "" and so stays distinct from an absent
// one.
std::vector<TextCase> text_cases() {
  return {
      {"heartbeat outside a session",
       envelope("e41d09b6a7c2385f", "e41d09b6a7c2385f-ctrl-3", std::nullopt, "signaling", 30000, B::Heartbeat{}),
       R"({"from_device_id":"e41d09b6a7c2385f","message_id":"e41d09b6a7c2385f-ctrl-3","protocol_version":1,"session_id":null,"timestamp_ms":30000,"to_device_id":"signaling","type":"heartbeat"})"},
      {"host registration",
       envelope("5be0a7c3192d4f68", "5be0a7c3192d4f68-host-1", std::nullopt, "signaling", 1000, B::Register{host_caps()}),
       R"({"capabilities":{"encoders":[{"codec":"H264","kind":"Hardware","max_fps":60,"max_height_px":1440,"max_width_px":2560}],"features":7,"max_bitrate_kbps":50000,"monitors":[{"height_px":1440,"is_primary":true,"monitor_id":"\\\\.\\DISPLAY1","width_px":2560}]},"from_device_id":"5be0a7c3192d4f68","message_id":"5be0a7c3192d4f68-host-1","protocol_version":1,"session_id":null,"timestamp_ms":1000,"to_device_id":"signaling","type":"register"})"},
      {"connect request",
       envelope("e41d09b6a7c2385f", "e41d09b6a7c2385f-ctrl-5", "e41d09b6a7c2385f-ctrl-4", "5be0a7c3192d4f68", 45000,
                B::ConnectRequest{Capabilities{{}, {}, 50000, FeatureFlags{7}}}),
       R"({"capabilities":{"encoders":[],"features":7,"max_bitrate_kbps":50000,"monitors":[]},"from_device_id":"e41d09b6a7c2385f","message_id":"e41d09b6a7c2385f-ctrl-5","protocol_version":1,"session_id":"e41d09b6a7c2385f-ctrl-4","timestamp_ms":45000,"to_device_id":"5be0a7c3192d4f68","type":"connect_request"})"},
      {"ice candidate",
       envelope("5be0a7c3192d4f68", "5be0a7c3192d4f68-host-12", "e41d09b6a7c2385f-ctrl-4", "e41d09b6a7c2385f", 60000,
                B::IceCandidate{"candidate:1 1 udp 2130706431 192.0.2.15 50000 typ host", "", 0}),
       R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.15 50000 typ host","from_device_id":"5be0a7c3192d4f68","message_id":"5be0a7c3192d4f68-host-12","protocol_version":1,"sdp_mid":"","sdp_mline_index":0,"session_id":"e41d09b6a7c2385f-ctrl-4","timestamp_ms":60000,"to_device_id":"e41d09b6a7c2385f","type":"ice_candidate"})"},
      {"reject busy",
       envelope("5be0a7c3192d4f68", "5be0a7c3192d4f68-host-14", "c90f3e2a61d5b874-ctrl-2", "c90f3e2a61d5b874", 90000,
                B::Reject{SignalingRejectReason::Busy}),
       R"({"from_device_id":"5be0a7c3192d4f68","message_id":"5be0a7c3192d4f68-host-14","protocol_version":1,"reason":"busy","session_id":"c90f3e2a61d5b874-ctrl-2","timestamp_ms":90000,"to_device_id":"c90f3e2a61d5b874","type":"reject"})"},
      {"offer with sdp line ends",
       envelope("a", "a-ctrl-1", "s", "b", 5, B::Offer{"v=0\r\ns=-\r\n"}),
       R"({"from_device_id":"a","message_id":"a-ctrl-1","protocol_version":1,"sdp":"v=0\r\ns=-\r\n","session_id":"s","timestamp_ms":5,"to_device_id":"b","type":"offer"})"},
      {"accept",
       envelope("b", "b-host-2", "s", "a", 6, B::Accept{std::string(64, 'f')}),
       R"({"from_device_id":"b","message_id":"b-host-2","protocol_version":1,"session_id":"s","session_secret":")" +
           std::string(64, 'f') + R"(","timestamp_ms":6,"to_device_id":"a","type":"accept"})"},
      {"ice candidate without mid and index",
       envelope("a", "m", "s", "b", 7, B::IceCandidate{"candidate:x", std::nullopt, std::nullopt}),
       R"({"candidate":"candidate:x","from_device_id":"a","message_id":"m","protocol_version":1,"sdp_mid":null,"sdp_mline_index":null,"session_id":"s","timestamp_ms":7,"to_device_id":"b","type":"ice_candidate"})"},
      {"error",
       envelope("signaling", "m", std::nullopt, "a", 8, B::Error{404, "no such device"}),
       R"({"code":404,"detail":"no such device","from_device_id":"signaling","message_id":"m","protocol_version":1,"session_id":null,"timestamp_ms":8,"to_device_id":"a","type":"error"})"},
  };
}

// Three ways of writing must agree on the bytes: to_json_text, the free serialize and the member
// serialize. Two ways of reading, from text and from a parsed value, must then give back an equal
// envelope.
TEST(SignalingEnvelope, WritesTheKnownTextsByteForByteAndReadsThemBack) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.envelope.to_json_text(), c.text);
    EXPECT_EQ(jsonio::compact_text(serialize(c.envelope)), c.text);
    EXPECT_EQ(jsonio::compact_text(c.envelope.serialize()), c.text);
    auto back = SignalingEnvelope::from_json_text(c.text);
    // Reading a result that holds an error would be invalid, so a failure here stops the whole
    // test, later rows included, before the dereference below.
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c.envelope);
    auto from_value = SignalingEnvelope::deserialize((*jsonio::parse_value(c.text)));
    ASSERT_TRUE(from_value.ok()) << from_value.error().message;
    EXPECT_EQ(*from_value, c.envelope);
  }
}

TEST(SignalingEnvelope, EveryBodyRoundTripsWithOptionalsPresentAndAbsent) {
  // The three IceCandidate rows cover both optionals set, only the index, and only the mid. Other
  // rows use edge values such as empty strings, zero sizes and 65535, the largest u16.
  std::vector<SignalingBody> bodies = {
      B::Register{host_caps()},
      B::Heartbeat{},
      B::ConnectRequest{Capabilities{{}, {MonitorInfo{"", 0, 0, false}}, 1, FeatureFlags{23}}},
      B::Accept{""},
      B::Reject{SignalingRejectReason::Unavailable},
      B::Offer{"v=0\r\n"},
      B::Answer{"v=0\r\n\"quoted\" \\ \u00e9"},
      B::IceCandidate{"candidate:1", "0", 65535},
      B::IceCandidate{"candidate:1", std::nullopt, 3},
      B::IceCandidate{"candidate:1", "audio", std::nullopt},
      B::IceComplete{},
      B::Cancel{SignalingCancelReason::Collision},
      B::Disconnect{ControlDisconnectReason::TransportError},
      B::Error{65535, ""},
  };
  for (const auto& body : bodies) {
    for (auto session : {std::optional<std::string>(), std::optional<std::string>("s-1")}) {
      // The largest u64 shows that the timestamp stays an integer all the way: a double holds
      // every whole number only up to 2^53 and would round this one.
      SignalingEnvelope e{1, "id", session, "from", "to", UINT64_MAX, body};
      SCOPED_TRACE(e.to_json_text());
      // This passes the json value straight to the reader, with no text in between, so it tests
      // the value layer apart from the parser.
      auto back = deserialize_signaling_envelope(serialize(e));
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, e);
    }
  }
}

// The header members of a valid heartbeat, to which each case adds or replaces members.
json heartbeat_json() {
  // nlohmann reads a braced list of pairs that each start with a string as an object, so this
  // gives an object and not an array of arrays.
  return json{{"protocol_version", 1}, {"message_id", "m"},   {"session_id", nullptr}, {"from_device_id", "a"},
              {"to_device_id", "b"},   {"timestamp_ms", 10}, {"type", "heartbeat"}};
}

// Numbers set from C++ int literals are stored by nlohmann as signed, while its parser stores
// non-negative ones as unsigned. The reader has to take both kinds, and parsed text alone would
// not show the signed one for 1, 10 or 5.
TEST(SignalingEnvelope, ReadsValuesBuiltInCodeWithSignedIntegers) {
  json value = heartbeat_json();
  // An integer type counts the body kinds from 0 in the order register, heartbeat,
  // connect_request, accept, reject, offer, so 5 selects offer and the sdp member becomes
  // required.
  value["type"] = 5;
  value["sdp"] = "x";
  auto e = deserialize_signaling_envelope(value);
  ASSERT_TRUE(e.ok()) << e.error().message;
  EXPECT_EQ(*e, envelope("a", "m", std::nullopt, "b", 10, B::Offer{"x"}));
  // A negative index counts as the wrong type, while an index that is too large, such as 12, is
  // reported further down as a value out of range.
  value["type"] = -5;
  EXPECT_EQ(deserialize_signaling_envelope(value).error().message, "invalid type: integer `-5`, expected variant identifier");
}

// Forms the writer does not produce but the reader must keep taking. Each row parses its text and
// then runs its own check on the envelope, so a row can look at just the part it is about.
TEST(SignalingEnvelope, ReaderAcceptsTheLenientForms) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const SignalingEnvelope&)> check;
  };
  // The header members without the outer braces, type or session_id. Each row adds the braces and
  // the rest, so every row built on it also relies on a missing session_id being allowed. The
  // version 2 row spells out its own header because this one fixes the version at 1.
  const std::string h = R"("protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1)";
  const std::vector<Case> cases = {
      {"session_id missing reads as absent", "{" + h + R"(,"type":"heartbeat"})",
       [](const SignalingEnvelope& e) { EXPECT_FALSE(e.session_id.has_value()); }},
      {"type given by index", "{" + h + R"(,"type":5,"sdp":"x"})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::Offer{"x"})); }},
      {"protocol version 2 still reads", R"({"protocol_version":2,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.protocol_version, 2); }},
      {"members of other bodies are ignored",
       "{" + h + R"(,"type":"offer","sdp":"x","candidate":5,"reason":[],"session_secret":null,"body":{}})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::Offer{"x"})); }},
      {"reason as a single-key map with null", "{" + h + R"(,"type":"reject","reason":{"declined":null}})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::Reject{SignalingRejectReason::Declined})); }},
      {"reason as a single-key map with an empty object", "{" + h + R"(,"type":"reject","reason":{"declined":{}}})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::Reject{SignalingRejectReason::Declined})); }},
      {"null mid and index read as absent", "{" + h + R"(,"type":"ice_candidate","candidate":"c","sdp_mid":null,"sdp_mline_index":null})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::IceCandidate{"c", std::nullopt, std::nullopt})); }},
      {"missing mid and index read as absent", "{" + h + R"(,"type":"ice_candidate","candidate":"c"})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::IceCandidate{"c", std::nullopt, std::nullopt})); }},
      {"index 65535 reads", "{" + h + R"(,"type":"ice_candidate","candidate":"c","sdp_mline_index":65535})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::IceCandidate{"c", std::nullopt, 65535})); }},
      {"repeated key keeps the last value", "{" + h + R"(,"type":"offer","sdp":"first","sdp":"last"})",
       [](const SignalingEnvelope& e) { EXPECT_EQ(e.body, SignalingBody(B::Offer{"last"})); }},
      {"unknown capability members are ignored",
       "{" + h + R"(,"type":"register","capabilities":{"encoders":[{"kind":"Software","codec":"H264","max_width_px":1,"max_height_px":2,"max_fps":3,"comment":1}],"monitors":[{"monitor_id":"","width_px":1,"height_px":2,"is_primary":false,"comment":1}],"max_bitrate_kbps":4,"features":23,"comment":1}})",
       [](const SignalingEnvelope& e) {
         const auto* r = e.body.get_if<B::Register>();
         // An ASSERT inside a lambda leaves only the lambda. That is enough here, as it keeps the
         // null pointer from being used in the lines below.
         ASSERT_NE(r, nullptr);
         // The extra parentheses stop the macro from taking the commas inside the braces as
         // separators between its arguments. The "comment" members in the text must leave no trace
         // in the result.
         EXPECT_EQ(r->capabilities, (Capabilities{{EncoderCapabilities{EncoderKind::Software, VideoCodec::H264, 1, 2, 3}},
                                                  {MonitorInfo{"", 1, 2, false}}, 4, FeatureFlags{23}}));
         // 23 is 16 + 4 + 2 + 1, and the flag asked for must lie within those bits after reading.
         EXPECT_TRUE(r->capabilities.features.has(FeatureFlags::kAiSession));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = SignalingEnvelope::from_json_text(c.text);
    ASSERT_TRUE(e.ok()) << e.error().message;
    c.check(*e);
  }
}

// The messages are compared word for word, so rewording one in the reader breaks this test. They
// follow a pattern: a number of the right kind but out of range is an "invalid value", as with
// 65536 for a u16 or -1 for a u64, and anything of another kind is an "invalid type". A number
// written with a fraction counts as floating point even when it is whole, so 60.0 is refused where
// a u32 is expected.
TEST(SignalingEnvelope, ReaderNamesTheFirstBrokenRule) {
  const std::string h = R"("protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1)";
  // Ends right after the capabilities key, so each row must supply the value and also the brace
  // that closes the envelope: "[]}" gives an array where an object is expected.
  const std::string caps_head = "{" + h + R"(,"type":"register","capabilities":)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Some rows break two rules to fix which one is named first. The text that lacks both message_id
  // and timestamp_ms must report message_id, and capabilities without encoders and monitors must
  // report encoders. Rows that test a member's value keep the rest valid, so the error can come
  // only from that member.
  const std::vector<Case> cases = {
      {"[]", "invalid type: sequence, expected struct SignalingEnvelope"},
      {R"("x")", "invalid type: string \"x\", expected struct SignalingEnvelope"},
      {"null", "invalid type: null, expected struct SignalingEnvelope"},
      {"{" + h + "}", "missing field `type`"},
      {"{" + h + R"(,"body":{"type":"heartbeat"}})", "missing field `type`"},
      {R"({"protocol_version":1,"from_device_id":"a","to_device_id":"b","type":"heartbeat"})",
       "missing field `message_id`"},
      {R"({"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       "missing field `protocol_version`"},
      {R"({"protocol_version":1,"message_id":"m","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       "missing field `from_device_id`"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","timestamp_ms":1,"type":"heartbeat"})",
       "missing field `to_device_id`"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","type":"heartbeat"})",
       "missing field `timestamp_ms`"},
      {R"({"protocol_version":"1","message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       "invalid type: string \"1\", expected u16"},
      {R"({"protocol_version":65536,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"protocol_version":1,"message_id":null,"from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       "invalid type: null, expected a string"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":-1,"type":"heartbeat"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1.5,"type":"heartbeat"})",
       "invalid type: floating point `1.5`, expected u64"},
      // The signaling service hands these texts to the sender: a found number or string reads as its
      // JSON text, an exponent and \u escapes included.
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":1e100,"type":"heartbeat"})",
       "invalid type: floating point `1e+100`, expected u64"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":100000.0,"type":"heartbeat"})",
       "invalid type: floating point `100000.0`, expected u64"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":-0.0000001,"type":"heartbeat"})",
       "invalid type: floating point `-1e-07`, expected u64"},
      {R"({"protocol_version":1,"message_id":"m","from_device_id":"a","to_device_id":"b","timestamp_ms":"1\u001b\n\"\\é","type":"heartbeat"})",
       "invalid type: string \"1\\u001b\\n\\\"\\\\é\", expected u64"},
      {R"({"protocol_version":1,"message_id":"m","session_id":7,"from_device_id":"a","to_device_id":"b","timestamp_ms":1,"type":"heartbeat"})",
       "invalid type: integer `7`, expected a string"},
      {"{" + h + R"(,"type":12})", "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"{" + h + R"(,"type":"Offer"})",
       "unknown variant `Offer`, expected one of `register`, `heartbeat`, `connect_request`, `accept`, `reject`, "
       "`offer`, `answer`, `ice_candidate`, `ice_complete`, `cancel`, `disconnect`, `error`"},
      {"{" + h + R"(,"type":null})", "invalid type: null, expected variant identifier"},
      {"{" + h + R"(,"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"{" + h + R"(,"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {"{" + h + R"(,"type":"offer"})", "missing field `sdp`"},
      {"{" + h + R"(,"type":"accept"})", "missing field `session_secret`"},
      {"{" + h + R"(,"type":"ice_candidate"})", "missing field `candidate`"},
      {"{" + h + R"(,"type":"error","detail":"d"})", "missing field `code`"},
      {"{" + h + R"(,"type":"error","code":1})", "missing field `detail`"},
      {"{" + h + R"(,"type":"register"})", "missing field `capabilities`"},
      {"{" + h + R"(,"type":"ice_candidate","candidate":"c","sdp_mline_index":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"{" + h + R"(,"type":"ice_candidate","candidate":"c","sdp_mline_index":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"{" + h + R"(,"type":"ice_candidate","candidate":"c","sdp_mline_index":0.0})",
       "invalid type: floating point `0.0`, expected u16"},
      {"{" + h + R"(,"type":"reject","reason":"Declined"})",
       "unknown variant `Declined`, expected one of `busy`, `declined`, `timeout`, `unavailable`"},
      {"{" + h + R"(,"type":"cancel","reason":"busy"})", "unknown variant `busy`, expected `user` or `collision`"},
      {"{" + h + R"(,"type":"reject","reason":{}})", "invalid value: map, expected map with a single key"},
      {"{" + h + R"(,"type":"reject","reason":{"busy":null,"declined":null}})",
       "invalid value: map, expected map with a single key"},
      {"{" + h + R"(,"type":"reject","reason":{"busy":1}})", "invalid type: integer `1`, expected unit variant"},
      {"{" + h + R"(,"type":"disconnect","reason":2})", "invalid type: integer `2`, expected string or map"},
      {caps_head + R"([]})", "invalid type: sequence, expected struct Capabilities"},
      {caps_head + R"({"encoders":[],"monitors":[],"max_bitrate_kbps":1}})", "missing field `features`"},
      {caps_head + R"({"max_bitrate_kbps":1,"features":1}})", "missing field `encoders`"},
      {caps_head + R"({"encoders":{},"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: map, expected a sequence"},
      {caps_head + R"({"encoders":[],"monitors":[],"max_bitrate_kbps":1,"features":{}}})",
       "invalid type: map, expected u32"},
      {caps_head + R"({"encoders":[7],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: integer `7`, expected struct EncoderCapabilities"},
      {caps_head + R"({"encoders":[{"kind":"hardware","codec":"H264","max_width_px":1,"max_height_px":1,"max_fps":1}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "unknown variant `hardware`, expected `Hardware` or `Software`"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"VP8","max_width_px":1,"max_height_px":1,"max_fps":1}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "unknown variant `VP8`, expected `H264`"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"H264","max_width_px":1,"max_height_px":1,"max_fps":60.0}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: floating point `60.0`, expected u32"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"H264","max_width_px":1,"max_height_px":1,"max_fps":"60"}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: string \"60\", expected u32"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"H264","max_width_px":1,"max_height_px":1,"max_fps":null}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: null, expected u32"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"H264","max_width_px":1,"max_height_px":1,"max_fps":-1}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid value: integer `-1`, expected u32"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"H264","max_width_px":1,"max_height_px":1,"max_fps":4294967296}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "invalid value: integer `4294967296`, expected u32"},
      {caps_head + R"({"encoders":[{"kind":"Hardware","codec":"H264","max_width_px":1,"max_height_px":1}],"monitors":[],"max_bitrate_kbps":1,"features":1}})",
       "missing field `max_fps`"},
      {caps_head + R"({"encoders":[],"monitors":[{"monitor_id":"m","width_px":1,"height_px":1,"is_primary":1}],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {caps_head + R"({"encoders":[],"monitors":[{"monitor_id":3,"width_px":1,"height_px":1,"is_primary":true}],"max_bitrate_kbps":1,"features":1}})",
       "invalid type: integer `3`, expected a string"},
      {"{" + h + R"(,"type":"offer","sdp":"x")", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = SignalingEnvelope::from_json_text(c.text);
    // The error is read right below, so an envelope that parses by mistake has to end the test
    // here.
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().code, base::ErrorCode::InvalidInput);
    // The row with the unclosed object fails in the JSON parser, whose own wording follows the
    // prefix, so only the prefix is compared. rfind with position 0 can match only at the start,
    // which makes it a starts-with check.
    if (c.error == "invalid JSON: ") {
      EXPECT_EQ(e.error().message.rfind(c.error, 0), 0u) << e.error().message;
    } else {
      EXPECT_EQ(e.error().message, c.error);
    }
  }
}

// Reads four elements in a row from one string, with position carrying the place from call to
// call. Each call skips leading white space and leaves position just past the element, so the next
// call can start from there.
TEST(SignalingEnvelope, ReadsOneJsonElementAtAPosition) {
  // The string value holds a closing brace, an escaped quote and an opening brace. A reader that
  // counted braces without tracking strings would end the first element too early.
  const std::string frame = R"(  {"a":"}\"{","b":[1,{"c":2}]} , "text" 42 true)";
  std::size_t position = 0;
  auto first = read_signaling_json_element(frame, position);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)["a"], "}\"{");
  // The first element covers offsets 2 to 29, so position is now 30 and the white space after the
  // element has not been consumed.
  EXPECT_EQ(frame.substr(position, 3), " , ");
  // Commas between elements are left to the caller. This steps over " , " to offset 33, while the
  // plain space before 42 needs no such step.
  position += 3;
  auto second = read_signaling_json_element(frame, position);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "text");
  auto third = read_signaling_json_element(frame, position);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, 42);
  // The last element runs to the very end of the text, so a bare word must be accepted without a
  // delimiter after it.
  auto fourth = read_signaling_json_element(frame, position);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(*fourth, true);

  // Covers empty, cut-off and malformed input. All of it must fail and leave the position
  // untouched, so a caller still knows where the refused element began.
  for (std::string bad : {"", "   ", "{\"a\":1", "{\"a\":}", "]", "[1,2", "nul", "\"open"}) {
    SCOPED_TRACE(bad);
    std::size_t at = 0;
    auto r = read_signaling_json_element(bad, at);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(at, 0u);
  }
  // Without a position the text must hold exactly one element. White space around it is fine, but
  // a second object after it is an error.
  auto whole = read_signaling_json_element(R"( {"x":[1]} )");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ((*whole)["x"][0], 1);
  EXPECT_FALSE(read_signaling_json_element(R"({"x":1} {"y":2})").ok());
}

TEST(SignalingEnvelope, DebugTextHidesSecretsAndSdpCredentials) {
  // Three of these attributes are to be hidden, while a=setup:actpass must stay readable, which
  // shows that only chosen lines are masked.
  const std::string sdp =
      "v=0\r\na=ice-ufrag:Uf1x\r\na=ice-pwd:Pw0rdSecretValue\r\na=fingerprint:sha-256 AB:CD:EF\r\na=setup:actpass\r\n";
  // Each envelope carries at least one secret. The candidate repeats the ufrag and password as
  // plain words with no "a=" prefix, so masking by SDP line alone would not catch them.
  const std::vector<SignalingEnvelope> envelopes = {
      envelope("a", "m", "s", "b", 1, B::Accept{"deadbeefsecret"}),
      envelope("a", "m", "s", "b", 1, B::Offer{sdp}),
      envelope("a", "m", "s", "b", 1, B::Answer{sdp}),
      envelope("a", "m", "s", "b", 1,
               B::IceCandidate{"candidate:1 1 udp 1 192.0.2.1 5000 typ host ufrag Uf1x pwd Pw0rdSecretValue", "0", 0}),
  };
  for (const auto& e : envelopes) {
    std::string text = e.fmt_debug();
    SCOPED_TRACE(text);
    for (const char* secret : {"deadbeefsecret", "Uf1x", "Pw0rdSecretValue", "AB:CD:EF"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // The absence checks alone would also pass if the field were left out of the print, so the
    // marker has to be present too.
    EXPECT_NE(text.find("<redacted>"), std::string::npos);
  }
  // Masking replaces everything after the colon, the hash name of the fingerprint included, and
  // keeps the \r\n line ends.
  EXPECT_EQ(redact_sdp_credentials(sdp),
            "v=0\r\na=ice-ufrag:<redacted>\r\na=ice-pwd:<redacted>\r\na=fingerprint:<redacted>\r\na=setup:actpass\r\n");
  // With nothing to hide, each field is printed in full: an absent session shows as None, and the
  // reason appears under the same name as in the JSON.
  EXPECT_EQ(envelope("a", "m", std::nullopt, "signaling", 3, B::Reject{SignalingRejectReason::Busy}).fmt_debug(),
            "SignalingEnvelope { protocol_version: 1, message_id: \"m\", session_id: None, from_device_id: \"a\", "
            "to_device_id: \"signaling\", timestamp_ms: 3, body: Reject { reason: busy } }");
}

TEST(SignalingEnvelope, WriterReplacesInvalidUtf8InsteadOfFailing) {
  // The byte 0xff cannot occur in valid UTF-8, and the JSON library's default is to throw on such
  // a string when writing it.
  auto e = envelope("a", "m", "s", "b", 1, B::Offer{std::string("v=0\xff\r\n")});
  std::string text = e.to_json_text();
  EXPECT_NE(text.find("\"sdp\":\"v=0\xef\xbf\xbd\\r\\n\""), std::string::npos) << text;
  // The text can be read again, but the sdp now holds the replacement character, so this asks only
  // for success and not for an equal envelope.
  EXPECT_TRUE(SignalingEnvelope::from_json_text(text).ok());
}

}  // namespace
}  // namespace protocol
