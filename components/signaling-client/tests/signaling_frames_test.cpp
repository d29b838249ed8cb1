// The client's side of the frame protocol: URLs, the service's frames and answers, the cursor and
// pending-send rules of the link, routing, configuration and tokens.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_depth.hpp"
#include "http_client/http_post.hpp"
#include "signaling_client/signaling_url.hpp"
#include "protocol/signaling_envelope_json.hpp"
#include "http_client/json_reply.hpp"
#include "signaling_actor.hpp"
#include "signaling_frames.hpp"
#include "signaling_router.hpp"
#include "signaling_test_support.hpp"
#include "jsonio/value.hpp"

namespace node {
namespace {

using nlohmann::json;
using testing::make_envelope;
using testing::offer;

// Each test URL is built for device "dev1", so the query that ends the expected URLs is the same
// text in every row; the token never shows up in a URL.
RemoteSignalingConfig config_for(std::string base_url) {
  return RemoteSignaling::new_config(std::move(base_url), "dev1", "tok");
}

TEST(SignalingUrl, FormsTheWebSocketUrlFromTheBaseUrl) {
  struct Case {
    std::string base;
    std::string ws_url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string host_header;
  };
  // The port is read as a number but written on as given: "h:+443" keeps its plus sign in the
  // WebSocket URL, parses to 443 and, being the default for TLS, drops out of the Host header.
  // Port 8080 is no default, so it stays there. An IPv6 host loses its brackets in the parsed host
  // and has them again in the header.
  const Case cases[] = {
      {"https://sig.example", "wss://sig.example/api/signal?device_id=dev1", true, "sig.example", 443, "sig.example"},
      {"http://sig.example", "ws://sig.example/api/signal?device_id=dev1", false, "sig.example", 80, "sig.example"},
      {"http://h:8080", "ws://h:8080/api/signal?device_id=dev1", false, "h", 8080, "h:8080"},
      {"https://h:+443/", "wss://h:+443/api/signal?device_id=dev1", true, "h", 443, "h"},
      {"http://h:80/", "ws://h:80/api/signal?device_id=dev1", false, "h", 80, "h"},
      {"http://[::1]:9000", "ws://[::1]:9000/api/signal?device_id=dev1", false, "::1", 9000, "[::1]:9000"},
      {"http://h/prefix", "ws://h/prefix/api/signal?device_id=dev1", false, "h", 80, "h"},
      {"HTTPS://sig.example", "wss://sig.example/api/signal?device_id=dev1", true, "sig.example", 443, "sig.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const RemoteSignalingConfig config = config_for(c.base);
    EXPECT_EQ(signaling_ws_url(config), c.ws_url);
    auto endpoint = parse_ws_url(c.ws_url);
    // The checks below dereference the endpoint, so a failed parse has to end the test here; an
    // EXPECT would run on into a result that holds no value.
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    // The number 26 is the length of "/api/signal?device_id=dev1" (11 + 11 + 4). Comparing just
    // the end of the target lets the row with "/prefix" share the check. A change to the device id
    // in config_for changes this length too.
    EXPECT_EQ(endpoint->target.substr(endpoint->target.size() - 26), "/api/signal?device_id=dev1");
    EXPECT_EQ(host_header_value(*endpoint), c.host_header);
  }
}

// A base URL without a scheme gets none guessed: a plain ws:// would carry the bearer token in clear.
TEST(SignalingUrl, ABaseUrlWithoutASchemeIsRefused) {
  for (const char* base : {"sig.example", "10.9.9.9:8787", "ws://sig.example", "wss://sig.example", "http://", "https:///x", "ftp://sig.example"}) {
    SCOPED_TRACE(base);
    EXPECT_FALSE(check_signaling_base_url(base).ok());
    EXPECT_FALSE(parse_ws_url(signaling_ws_url(config_for(base))).ok());
  }
  EXPECT_EQ(check_signaling_base_url("10.9.9.9:8787").error().message,
            "signaling base URL must begin with https:// or http:// (no scheme is assumed): 10.9.9.9:8787");
  // The scheme is matched without regard to case, and a port, a bracketed IPv6 host or a path
  // after it does not matter to the check.
  for (const char* base : {"https://sig.example", "http://127.0.0.1:8787", "http://[::1]:9000/x", "HTTPS://sig.example"}) {
    SCOPED_TRACE(base);
    EXPECT_TRUE(check_signaling_base_url(base).ok());
  }
  // Nor does the HTTP fallback guess one.
  HttpPostRequest request;
  // The error text is compared in full because a failed connection would also give an error; only
  // the text shows that the missing scheme was the reason.
  request.url = "10.9.9.9:8787/api/signal";
  request.timeout = std::chrono::seconds(1);
  auto sent = http_post(request);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "http: the URL has no http:// or https:// scheme: 10.9.9.9:8787/api/signal");
}

// A base URL the link could not dial, or one whose blanks and line breaks would go into the request,
// is refused before any client starts, with a text that shows what was given.
TEST(SignalingUrl, ABaseUrlTheLinkCannotDialIsRefused) {
  // Two styles of message: a port error repeats the URL as it is, while a URL with a blank or
  // control character is quoted and escaped, so that its line break cannot split the message (CR
  // LF comes out as the four characters \r\n).
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:65536", "signaling base URL http://h:65536 is not usable: port above 65535: 65536"},
      {"https://h:0/x", "signaling base URL https://h:0/x is not usable: port 0"},
      {"http://h:80a", "signaling base URL http://h:80a is not usable: port is not a number: 80a"},
      {"http://h:8787\r\nX-Injected: 1",
       "signaling base URL holds a blank or a control character: \"http://h:8787\\r\\nX-Injected: 1\""},
      {"http://h /x", "signaling base URL holds a blank or a control character: \"http://h /x\""},
  };
  for (const auto& [base, error] : cases) {
    SCOPED_TRACE(base);
    const auto checked = check_signaling_base_url(base);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, error);
  }
  // 65535 is the highest port that passes, one below the first row's 65536.
  EXPECT_TRUE(check_signaling_base_url("http://h:65535/x").ok());
}

TEST(SignalingUrl, RefusesUnusableUrls) {
  // A single plus sign before the port is accepted in the table further up, two are not. An empty
  // port ("h:") is an error and does not fall back to the default, and an empty host is refused
  // too.
  for (const char* url : {"ws://h:65536/x", "ws://h:/x", "ws://h:8o/x", "ws://h:++1/x", "ftp://h/x", "h/x", "ws:///x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_ws_url(url).ok());
  }
  EXPECT_TRUE(parse_ws_url("ws://h:65535/x").ok());
}

TEST(SignalingConfig, TrailingSlashesGoAndDescribeJoinsWithOneSlash) {
  // All three trailing slashes are stripped, not just one. The path brings its own leading slash,
  // so a slash left on the base would give "//api/signal" in the joined URL.
  const RemoteSignalingConfig config = RemoteSignaling::new_config("http://h:1///", "d", "t");
  EXPECT_EQ(config.base_url, "http://h:1");
  EXPECT_EQ(config.path, "/api/signal");
  EXPECT_EQ(signaling_http_url(config), "http://h:1/api/signal?device_id=d");
}

TEST(SignalingFrames, ClientFramesCarryTheirMembers) {
  // These checks compare parsed values, so the order of the members plays no part here; the exact
  // bytes are pinned by the next test.
  EXPECT_EQ((*jsonio::parse_value(hello_frame("d", 7))),
            (json{{"op", "hello"}, {"device_id", "d"}, {"resume_seq", 7}, {"svc_version", 1}}));
  EXPECT_EQ((*jsonio::parse_value(ws_ack_frame(9))), (json{{"op", "ack"}, {"seq", 9}}));
  // The HTTP ack has to name the device itself. The ack on the WebSocket leaves it out, as the
  // hello on that connection has already given it.
  EXPECT_EQ((*jsonio::parse_value(http_ack_frame("d", 9))), (json{{"op", "ack"}, {"device_id", "d"}, {"seq", 9}}));
  EXPECT_EQ((*jsonio::parse_value(poll_frame("d", 5, 64))),
            (json{{"op", "poll"}, {"device_id", "d"}, {"after_seq", 5}, {"max", 64}}));
  const json envelope = protocol::serialize(offer("a", "b", "a-ctrl-1"));
  EXPECT_EQ((*jsonio::parse_value(send_frame(envelope))), (json{{"op", "send"}, {"envelope", envelope}}));
}

// The service reads these texts; they are compact with their keys in ascending order.
TEST(SignalingFrames, ClientFramesAreWrittenByteForByte) {
  const json envelope = protocol::serialize(offer("a", "b", "a-ctrl-1"));
  // The expected text comes from the envelope's own writer, whereas send_frame gets the JSON value
  // from serialize. The last row therefore also holds the two ways of writing an envelope to the
  // same bytes.
  const std::string envelope_text = offer("a", "b", "a-ctrl-1").to_json_text();
  struct Case {
    std::string frame;
    std::string text;
  };
  // The rows pick values that are easily spoiled in writing: a quote and an escape character
  // inside the device id, and the largest 64-bit seq, which would lose its last digits if it
  // passed through a double.
  const Case cases[] = {
      {hello_frame("d\"1", 7), R"({"device_id":"d\"1","op":"hello","resume_seq":7,"svc_version":1})"},
      {ws_ack_frame(18446744073709551615u), R"({"op":"ack","seq":18446744073709551615})"},
      {http_ack_frame("d", 9), R"({"device_id":"d","op":"ack","seq":9})"},
      {poll_frame("d\x1b", 5, 64), R"({"after_seq":5,"device_id":"d\u001b","max":64,"op":"poll"})"},
      // Bytes that are not UTF-8 are written as U+FFFD instead of failing the frame.
      {http_ack_frame("d\xff", 1), "{\"device_id\":\"d\xef\xbf\xbd\",\"op\":\"ack\",\"seq\":1}"},
      {send_frame(envelope), R"({"envelope":)" + envelope_text + R"(,"op":"send"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.frame, c.text);
  }
}

TEST(SignalingFrames, ServerFramesReadOrAreRefused) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Reading is strict about the members it knows and lenient about the rest. An unknown op or an
  // extra member passes and null is taken for a known member, but a wrong type, a negative or
  // fractional seq, or a repeated key fails the whole frame. The array form gives the members by
  // position and must have all eight, so the one with three is refused.
  const Case cases[] = {
      {R"({"op":"deliver","seq":3,"envelope":{}})", true},
      {R"({"op":"whatever","extra":[1,2],"seq":null})", true},
      {R"({"op":"send_result","message_id":"m","ok":true,"duplicate":null,"error":null})", true},
      {R"(["hello_ok",null,4,null,null,null,null,null])", true},
      {R"({"seq":3})", false},                         // no op
      {R"({"op":"deliver","op":"deliver"})", false},   // op twice
      {R"({"op":1})", false},
      {R"({"op":"deliver","seq":-1})", false},
      {R"({"op":"deliver","seq":1.5})", false},
      {R"({"op":"send_result","ok":"true"})", false},
      {R"({"op":"send_result","message_id":5})", false},
      {R"(["hello_ok",null,4])", false},
      {R"("deliver")", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_server_frame(c.text).ok(), c.reads);
  }
  // Nested objects may repeat the top level's keys.
  EXPECT_TRUE(read_server_frame(R"({"op":"deliver","envelope":{"op":1,"seq":2},"seq":1})").ok());
}

// The service's text nested past the bound is refused before it is parsed, so that nothing copies,
// compares or writes out a value deep enough to overflow the stack (an extra envelope member 300 000
// arrays deep did); text at the bound still reads.
TEST(SignalingFrames, TextNestedPastTheBoundIsRefused) {
  const std::string envelope = jsonio::compact_text(protocol::serialize(offer("a", "dev1", "m")));
  // The envelope's closing brace is cut off so that another member can be appended. The text is
  // left open on purpose: the value of "extra" and the missing brace come from the other parts of
  // each case.
  const std::string with_member = envelope.substr(0, envelope.size() - 1) + R"(,"extra":)";
  struct Case {
    const char* reader;
    std::string head;        // up to the extra member's value
    std::string tail;        // what closes the levels of the head
    std::size_t open;        // levels the head leaves open
    std::string prefix;      // of the error
    std::function<base::Status(const std::string&)> read;
  };
  // The value of open must match the brackets in the head, as the bound counts from the top of the
  // whole text. A frame has two levels open (frame, envelope), a poll answer four (body, list,
  // element, envelope), and each tail closes just as many.
  const Case cases[] = {
      {"read_server_frame", R"({"op":"deliver","seq":5,"envelope":)" + with_member, "}}", 2, "frame: ",
       [](const std::string& text) -> base::Status {
         auto frame = read_server_frame(text);
         if (!frame.ok()) return frame.error();
         return {};
       }},
      {"read_json_reply", R"({"envelopes":[{"seq":5,"envelope":)" + with_member, "}}],\"latest_seq\":5}", 4, "",
       [](const std::string& text) -> base::Status {
         auto body = read_json_reply(text);
         if (!body.ok()) return body.error();
         return {};
       }},
  };
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    // Head and arrays together reach the bound exactly: with 128 levels allowed, that is 126
    // arrays inside a frame and 124 inside a poll answer.
    const auto at_bound = c.read(c.head + nested(base::kMaxJsonDepth - c.open) + c.tail);
    EXPECT_TRUE(at_bound.ok()) << at_bound.error().message;
    // The first depth is one level too many, the second deep enough to exhaust the stack of a
    // recursive reader. Both must fail at the same place.
    for (std::size_t depth : {base::kMaxJsonDepth + 1 - c.open, std::size_t{300'000}}) {
      SCOPED_TRACE(depth);
      const auto refused = c.read(c.head + nested(depth) + c.tail);
      ASSERT_FALSE(refused.ok());
      // The offset counts from 0 and points at the first bracket that goes too deep. For a frame
      // 126 arrays fit, so the 127th bracket is the culprit and stands at head size + 126. It does
      // not depend on the depth, which shows that reading stops there.
      EXPECT_EQ(refused.error().message, c.prefix + "json: nested deeper than 128 levels at offset " +
                                             std::to_string(c.head.size() + base::kMaxJsonDepth - c.open));
    }
  }
  // Text cut off in the middle gives an ordinary parse error, worded differently from the depth
  // error.
  auto unreadable = read_json_reply("{\"ok\":");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "invalid JSON: EOF while parsing a value at line 1 column 6");
}

TEST(SignalingFrames, SendAnswersOnBothChannels) {
  struct Case {
    std::string answer;
    SendReply ws;    // the same members in a send_result frame
    SendReply http;  // as an HTTP body
  };
  // The channels differ when a member is absent. With ok false and no error, the WebSocket answer
  // is "rejected" but the HTTP one "malformed reply". With an error and no ok, the WebSocket
  // answer is malformed while HTTP passes the error text on.
  const Case cases[] = {
      {R"({"ok":true})", SendReply::accept(false), SendReply::accept(false)},
      {R"({"ok":true,"duplicate":true})", SendReply::accept(true), SendReply::accept(true)},
      {R"({"ok":false,"error":"nope"})", SendReply::fail("nope"), SendReply::fail("nope")},
      {R"({"ok":false})", SendReply::fail("rejected"), SendReply::fail("malformed reply")},
      {R"({})", SendReply::fail("malformed send_result"), SendReply::fail("malformed reply")},
      {R"({"error":"x"})", SendReply::fail("malformed send_result"), SendReply::fail("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    json body = (*jsonio::parse_value(c.answer));
    EXPECT_EQ(http_send_reply(body), c.http);
    // The op is added only after the HTTP reading, so that both readers judge the same answer and
    // the frame differs by nothing but its op.
    body["op"] = "send_result";
    auto frame = read_server_frame(jsonio::compact_text(body));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(ws_send_result_reply(*frame), c.ws);
  }
  // Over HTTP the presence of the error member decides: a number or null there still counts as a
  // rejection, just without a text of its own, unlike a body that has no error member at all.
  EXPECT_EQ(http_send_reply((*jsonio::parse_value(R"({"ok":false,"error":3})"))), SendReply::fail("rejected"));
  EXPECT_EQ(http_send_reply((*jsonio::parse_value(R"({"ok":"yes","error":null})"))), SendReply::fail("rejected"));
}

json poll_element(std::uint64_t seq, const protocol::SignalingEnvelope& e) {
  return json{{"seq", seq}, {"envelope", protocol::serialize(e)}};
}

TEST(SignalingFrames, PollAnswersGiveEnvelopesAndTheTopSeq) {
  const auto e1 = offer("a", "dev1", "m1");
  const auto e2 = offer("a", "dev1", "m2");
  // Built from a valid envelope with only the version changed, so that nothing but the version can
  // be the reason for skipping it.
  json v2 = protocol::serialize(e1);
  v2["protocol_version"] = 2;
  struct Case {
    const char* name;
    json body;
    std::uint64_t after;
    // Envelopes that could be read. Those at or below the given seq count as well, since reading a
    // poll answer does not filter by seq.
    std::size_t kept;
    // The highest seq seen, starting from the seq asked after, or from 0 if the service numbers
    // anew.
    std::uint64_t top;
    bool renumbered = false;
  };
  json restarted{{"envelopes", {poll_element(1, e1), poll_element(2, e2)}}, {"latest_seq", 2}};
  // Worked through: after 5, seqs 3 and 5 leave the top at 5, and a skipped envelope with seq 12
  // still lifts it to 12, so it is not asked for again. A latest_seq of 2 is below 5, so numbering
  // has restarted and the top comes from the list alone (2). A new run does the same even with
  // latest_seq 9: the top is 4, the highest seq in the list, not 9.
  const Case cases[] = {
      {"two above", json{{"envelopes", {poll_element(7, e1), poll_element(9, e2)}}}, 5, 2, 9},
      {"none above", json{{"envelopes", {poll_element(3, e1), poll_element(5, e2)}}}, 5, 2, 5},
      {"version 2 skipped, seq counted", json{{"envelopes", {json{{"seq", 12}, {"envelope", v2}}}}}, 5, 0, 12},
      {"unreadable envelope", json{{"envelopes", {json{{"seq", 8}, {"envelope", "x"}}}}}, 5, 0, 8},
      {"bad seq", json{{"envelopes", {json{{"seq", -3}, {"envelope", protocol::serialize(e1)}}}}}, 5, 1, 5},
      {"no list", json{{"ok", true}}, 5, 0, 5},
      {"list not an array", json{{"envelopes", "x"}}, 5, 0, 5},
      {"latest_seq not below after_seq", json{{"envelopes", {poll_element(7, e1)}}, {"latest_seq", 7}}, 5, 1, 7},
      {"restarted service numbers from 1", restarted, 5, 2, 2, true},
      {"restarted service with nothing", json{{"envelopes", json::array()}, {"latest_seq", 0}}, 5, 0, 0, true},
      {"latest_seq not a number", json{{"envelopes", json::array()}, {"latest_seq", "0"}}, 5, 0, 5},
      {"the run seen before", json{{"envelopes", {poll_element(7, e1)}}, {"latest_seq", 7}, {"run", "r1"}}, 5, 1, 7},
      {"another run numbers anew", json{{"envelopes", {poll_element(4, e1)}}, {"latest_seq", 9}, {"run", "r2"}}, 5, 1, 4,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row is read as if run "r1" were known. An answer that names no run is therefore judged
    // by latest_seq only.
    PollReply reply = read_poll_reply(c.body, c.after, "r1");
    EXPECT_EQ(reply.envelopes.size(), c.kept);
    EXPECT_EQ(reply.top, c.top);
    EXPECT_EQ(reply.renumbered, c.renumbered);
  }
  // Apart from the counts, the envelopes must keep the order of the list. Here no known run is
  // passed.
  PollReply ordered = read_poll_reply(json{{"envelopes", {poll_element(7, e1), poll_element(9, e2)}}}, 5);
  ASSERT_EQ(ordered.envelopes.size(), 2u);
  EXPECT_EQ(ordered.envelopes[0], e1);
  EXPECT_EQ(ordered.envelopes[1], e2);
}

std::string deliver(std::uint64_t seq, const protocol::SignalingEnvelope& e) {
  return jsonio::compact_text(json{{"op", "deliver"}, {"seq", seq}, {"envelope", protocol::serialize(e)}});
}

// Lists the queued seqs from front to back and leaves the queue as it is, so a test can look at it
// repeatedly.
std::vector<std::uint64_t> queued_seqs(SignalingShared& shared) {
  std::vector<std::uint64_t> out;
  for (const auto& [seq, e] : *shared.inbound.lock()) out.push_back(seq);
  return out;
}

TEST(SignalingLink, DeliveriesMoveTheCursor) {
  const auto e = offer("a", "dev1", "m");
  struct Case {
    const char* name;
    std::uint64_t cursor;
    std::vector<std::uint64_t> seqs;
    std::vector<std::uint64_t> queued;
    std::uint64_t final_cursor;
    bool after_hello_ok = false;  // the link's hello has just been answered
  };
  // Only a seq equal to the cursor is a duplicate: at 4, the deliveries 5, 5, 6 queue 5 and 6. A
  // lower one means a restart and takes the cursor back, as from 6 to 2. Seq 0 is never queued but
  // does pull the cursor to 0. In the first hello_ok row latest_seq equals the cursor, so nothing
  // is reset, and seq 1 is taken just because it is the first delivery after the answer.
  const Case cases[] = {
      {"duplicate of the newest", 4, {5, 5, 6}, {5, 6}, 6},
      {"service restarted", 6, {2}, {2}, 2},
      {"seq 0 above 0", 6, {0}, {}, 0},
      {"seq 0 at 0", 0, {0}, {}, 0},
      {"resent at the cursor", 3, {3, 4}, {4}, 4},
      // A service that knows the cursor delivers what follows it; one that restarted starts at 1,
      // which may be the cursor itself.
      {"restarted service's first delivery at the cursor", 1, {1, 2}, {1, 2}, 2, true},
      {"after hello_ok, the first delivery follows the cursor", 3, {4, 4}, {4}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingShared shared;
    // Both numbers start out the same: deliveries move the link's cursor, while a hello_ok can
    // reset the shared last_seq.
    shared.last_seq.store(c.cursor);
    LinkState link(shared);
    link.cursor = c.cursor;
    if (c.after_hello_ok) handle_service_frame(R"({"op":"hello_ok","latest_seq":1})", link);
    for (std::uint64_t seq : c.seqs) handle_service_frame(deliver(seq, e), link);
    EXPECT_EQ(queued_seqs(shared), c.queued);
    EXPECT_EQ(link.cursor, c.final_cursor);
    // The counter goes up for queued envelopes only, not for duplicates or seq 0.
    EXPECT_EQ(shared.counters.lock()->received, c.queued.size());
  }
}

TEST(SignalingLink, UnusableDeliveriesAreIgnored) {
  SignalingShared shared;
  LinkState link(shared);
  link.cursor = 4;
  json v2 = protocol::serialize(offer("a", "dev1", "m"));
  v2["protocol_version"] = 2;
  // In turn: an unsupported version, a null envelope, no seq, an envelope without its required
  // members, and broken JSON. Unlike a poll answer, which counts the seq of an envelope it skips,
  // a delivery that cannot be used leaves the cursor where it was.
  for (const std::string& text :
       {jsonio::compact_text(json{{"op", "deliver"}, {"seq", 5}, {"envelope", v2}}),
        jsonio::compact_text(json{{"op", "deliver"}, {"seq", 5}, {"envelope", nullptr}}),
        jsonio::compact_text(json{{"op", "deliver"}, {"envelope", protocol::serialize(offer("a", "dev1", "m"))}}),
        std::string(R"({"op":"deliver","seq":5,"envelope":{"type":"offer"}})"), std::string("{broken")}) {
    SCOPED_TRACE(text);
    handle_service_frame(text, link);
    EXPECT_TRUE(queued_seqs(shared).empty());
    EXPECT_EQ(link.cursor, 4u);
  }
  // An envelope with a member nested past the bound is dropped before it is copied, and the link
  // takes the next delivery.
  const std::string envelope = jsonio::compact_text(protocol::serialize(offer("a", "dev1", "m")));
  const std::string deep = R"({"op":"deliver","seq":5,"envelope":)" + envelope.substr(0, envelope.size() - 1) +
                           R"(,"extra":)" + std::string(300'000, '[') + std::string(300'000, ']') + "}}";
  handle_service_frame(deep, link);
  EXPECT_TRUE(queued_seqs(shared).empty());
  // The same seq 5 is accepted now, which proves that the dropped frame did not use it up.
  handle_service_frame(deliver(5, offer("a", "dev1", "m")), link);
  EXPECT_EQ(queued_seqs(shared), std::vector<std::uint64_t>{5});
}

// A full inbound queue must not move the cursor past what it dropped (the next ack would then drop
// those envelopes at the service too): the link stops taking deliveries until the queue is empty and
// a new hello from the cursor has been answered.
TEST(SignalingLink, FullInboundQueueStopsTheCursorUntilTheResume) {
  SignalingShared shared;
  LinkState link(shared);
  const auto e = offer("a", "dev1", "m");
  // Three more than fit. The queue keeps 1 to kInboundCapacity, and the cursor stops at the last
  // one kept, not at the last one that arrived.
  for (std::uint64_t seq = 1; seq <= kInboundCapacity + 3; ++seq) handle_service_frame(deliver(seq, e), link);
  EXPECT_EQ(shared.inbound.lock()->size(), kInboundCapacity);
  EXPECT_EQ(shared.counters.lock()->received, kInboundCapacity);
  EXPECT_EQ(link.cursor, kInboundCapacity);
  EXPECT_EQ(link.intake, Intake::Overflowed);
  EXPECT_FALSE(resume_due(link)) << "the queue still holds what was taken";

  shared.inbound.lock()->pop_front();  // room again, but the resume waits for an empty queue
  // There is room for this one, yet it must be dropped: taking it would move the cursor over the
  // three seqs lost before it.
  handle_service_frame(deliver(kInboundCapacity + 4, e), link);
  EXPECT_EQ(shared.inbound.lock()->size(), kInboundCapacity - 1);
  EXPECT_FALSE(resume_due(link));
  shared.inbound.lock()->clear();
  EXPECT_TRUE(resume_due(link));

  // No actor runs in this test, so the state it would set on writing the hello is set by hand.
  // Until hello_ok arrives, deliveries are still dropped, even with an empty queue.
  link.intake = Intake::Resuming;  // the actor wrote the hello
  handle_service_frame(deliver(kInboundCapacity + 5, e), link);  // in flight from before the hello
  EXPECT_TRUE(shared.inbound.lock()->empty());
  handle_service_frame(R"({"op":"hello_ok","latest_seq":600})", link);
  EXPECT_EQ(link.intake, Intake::Open);
  // The first seq that was dropped comes again and continues right after the cursor, so the
  // overflow has left no gap.
  handle_service_frame(deliver(kInboundCapacity + 1, e), link);
  EXPECT_EQ(queued_seqs(shared), (std::vector<std::uint64_t>{kInboundCapacity + 1}));
  EXPECT_EQ(link.cursor, kInboundCapacity + 1);
}

TEST(SignalingLink, HelloOkResetsTheCursorWhenTheServiceHasLessOrIsAnotherRun) {
  struct Case {
    std::string frame;
    std::string known_run;  // the run named before ("" for none)
    std::uint64_t last_seq;
    std::uint64_t expected;
    std::string run_after;
  };
  // A latest_seq below last_seq resets it to 0, not to the service's number: 3 against 5 gives 0.
  // An equal, higher or absent one keeps 5. A changed run resets even when latest_seq is higher,
  // because its seqs belong to another numbering. A first run is just remembered, since there is
  // none to compare it with.
  const Case cases[] = {
      {R"({"op":"hello_ok","latest_seq":3})", "", 5, 0, ""},
      {R"({"op":"hello_ok","latest_seq":5})", "", 5, 5, ""},
      {R"({"op":"hello_ok","latest_seq":9})", "", 5, 5, ""},
      {R"({"op":"hello_ok"})", "", 5, 5, ""},
      {R"({"op":"hello_ok","latest_seq":9,"run":"r1"})", "", 5, 5, "r1"},    // the first run seen
      {R"({"op":"hello_ok","latest_seq":9,"run":"r1"})", "r1", 5, 5, "r1"},  // the same run
      {R"({"op":"hello_ok","latest_seq":9,"run":"r2"})", "r1", 5, 0, "r2"},  // another run: start over
      {R"({"op":"hello_ok","latest_seq":9,"run":7})", "r1", 5, 5, "r1"},     // not a text: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame + " after run '" + c.known_run + "'");
    SignalingShared shared;
    shared.last_seq = c.last_seq;
    *shared.run.lock() = c.known_run;
    LinkState link(shared);
    handle_service_frame(c.frame, link);
    EXPECT_EQ(shared.last_seq.load(), c.expected);
    EXPECT_EQ(shared.known_run(), c.run_after);
  }
}

// answers() takes the answers the actor handed over so far.
std::vector<std::pair<SendTicket, SendReply>> answers(SignalingShared& shared) {
  auto results = shared.results.lock();
  std::vector<std::pair<SendTicket, SendReply>> out(results->begin(), results->end());
  // Cleared under the same lock as the copy, so no answer is lost between the two and the next
  // call returns only what came later.
  results->clear();
  return out;
}

TEST(SignalingLink, SendResultsAnswerTheirPendingSend) {
  SignalingShared shared;
  LinkState link(shared);
  link.pending.add("m1", 1);
  link.pending.add("m2", 2);
  // An answer for a message that is not waiting changes nothing: no ticket is answered and both
  // sends stay pending.
  handle_service_frame(R"({"op":"send_result","message_id":"unknown","ok":true})", link);
  EXPECT_EQ(link.pending.size(), 2u);
  EXPECT_TRUE(answers(shared).empty());
  handle_service_frame(R"({"op":"send_result","message_id":"m1","ok":true,"duplicate":true})", link);
  handle_service_frame(R"({"op":"send_result","message_id":"m2","ok":false})", link);
  using Answer = std::pair<SendTicket, SendReply>;
  // Tickets come back in the order in which the results arrived, each matched through its message
  // id. The second result carried no error text, hence "rejected".
  EXPECT_EQ(answers(shared), (std::vector<Answer>{{1, SendReply::accept(true)}, {2, SendReply::fail("rejected")}}));
  EXPECT_EQ(link.pending.size(), 0u);
}

TEST(SignalingLink, PendingOverflowAnswersOneOfTheWaiting) {
  SignalingShared shared;
  PendingSends pending(shared);
  // One more than the 128 that may wait, so the last add has to push one out.
  for (SendTicket t = 1; t <= 129; ++t) pending.add("m" + std::to_string(t), t);
  EXPECT_EQ(pending.size(), kPendingCapacity);
  auto overflowed = answers(shared);
  ASSERT_EQ(overflowed.size(), 1u);
  // Which of the earlier sends gives way is left open; the rule is only that the newest is not the
  // one turned away.
  EXPECT_LE(overflowed[0].first, 128u) << "one of the earlier ones";
  EXPECT_EQ(overflowed[0].second, SendReply::fail("signaling pending overflow"));
  // Together with the one pushed out this makes 129 answers for 129 sends, so no sender is left
  // waiting when the connection ends.
  pending.fail_all("connection lost");
  const auto rest = answers(shared);
  EXPECT_EQ(rest.size(), 128u);
  bool newest_failed = false;
  for (const auto& [ticket, reply] : rest) {
    EXPECT_EQ(reply, SendReply::fail("connection lost"));
    newest_failed = newest_failed || ticket == 129;
  }
  EXPECT_TRUE(newest_failed);
}

TEST(SignalingRouting, EnvelopesGoToTheMachineOfTheirConversation) {
  using Body = protocol::SignalingBody;
  // One router serves all the steps, and its memory of earlier envelopes is what is tested. The
  // steps depend on their order and cannot be moved or run singly.
  SignalingRouter router;
  // The recipient and the "m" are fixed, so only the sender, the session and the kind of body can
  // make a difference to the routing.
  auto env = [](Body body, std::string from, std::optional<std::string> session) {
    return make_envelope(std::move(from), "dev1", std::move(body), "m", std::move(session));
  };
  struct Step {
    const char* name;
    protocol::SignalingEnvelope envelope;
    bool for_host;
  };
  // Peer and session together form the key, and a missing session is a key as well. Unknown keys
  // go to the host. After an accept, (P, S) goes to the other side while (P, T) still goes to the
  // host, until a connect_request turns (P, S) back. Register and heartbeat go to the host without
  // touching the mark, so R's next candidate still follows the reject. The error from Q changes
  // sides once Q has sent an offer.
  const Step steps[] = {
      {"unknown peer's candidate", env(Body::IceCandidate{"candidate:1", {}, {}}, "P", "S"), true},
      {"accept from P", env(Body::Accept{"secret"}, "P", "S"), false},
      {"candidate after accept", env(Body::IceCandidate{"candidate:1", {}, {}}, "P", "S"), false},
      {"disconnect after accept", env(Body::Disconnect{}, "P", "S"), false},
      {"other session still unknown", env(Body::IceComplete{}, "P", "T"), true},
      {"connect_request from P", env(Body::ConnectRequest{}, "P", "S"), true},
      {"candidate after request", env(Body::IceCandidate{"candidate:1", {}, {}}, "P", "S"), true},
      {"answer without session", env(Body::Answer{"v=0"}, "Q", std::nullopt), false},
      {"error without session", env(Body::Error{1, "x"}, "Q", std::nullopt), false},
      {"reject", env(Body::Reject{}, "R", "S"), false},
      {"register never marks", env(Body::Register{}, "R", "S"), true},
      {"heartbeat never marks", env(Body::Heartbeat{}, "R", "S"), true},
      {"candidate after reject", env(Body::IceCandidate{"candidate:1", {}, {}}, "R", "S"), false},
      {"cancel", env(Body::Cancel{}, "R", "S"), true},
      {"offer", env(Body::Offer{"v=0"}, "Q", std::nullopt), true},
      {"error after offer", env(Body::Error{1, "x"}, "Q", std::nullopt), true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The call both answers and updates what the router remembers, so it is made exactly once for
    // each step.
    EXPECT_EQ(router.for_host(step.envelope), step.for_host);
  }
}

}  // namespace
}  // namespace node
