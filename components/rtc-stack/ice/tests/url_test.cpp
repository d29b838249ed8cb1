/*
 * Checks the ICE URL functions against tables of literal URLs: parse_ice_url() for a single URL,
 * parse_server_urls() for a server's list with its credentials, and cut_stun_query() for the step
 * that goes before parsing. Error texts are compared word for word, so rewording a message in the
 * parser breaks these tests. SCOPED_TRACE names the table row in a failure's output.
 */
#include "rtc/ice/url.hpp"

#include <gtest/gtest.h>

namespace rtc::ice {
namespace {

TEST(IceUrl, ValidUrlsParseAndRoundTrip) {
  // What a URL leaves out follows from its scheme: stun and turn get port 3478 and UDP, stuns gets
  // 5349 and TCP. A query changes only the transport, so "turns:turn.example.org?transport=udp"
  // keeps port 5349. An IPv6 host is stored without its brackets.
  struct Case {
    const char* text;
    UrlScheme scheme;
    const char* host;
    std::uint16_t port;
    UrlTransport transport;
  } cases[] = {
      {"stun:stun.example.org", UrlScheme::Stun, "stun.example.org", 3478, UrlTransport::Udp},
      {"stun:192.0.2.1:19302", UrlScheme::Stun, "192.0.2.1", 19302, UrlTransport::Udp},
      {"STUN:stun.example.org:19302", UrlScheme::Stun, "stun.example.org", 19302, UrlTransport::Udp},
      {"stuns:stun.example.org", UrlScheme::Stuns, "stun.example.org", 5349, UrlTransport::Tcp},
      {"stun:[2001:db8::1]:3478", UrlScheme::Stun, "2001:db8::1", 3478, UrlTransport::Udp},
      {"turn:turn.example.org", UrlScheme::Turn, "turn.example.org", 3478, UrlTransport::Udp},
      {"turn:turn.example.org:3479?transport=tcp", UrlScheme::Turn, "turn.example.org", 3479, UrlTransport::Tcp},
      {"turns:turn.example.org?transport=udp", UrlScheme::Turns, "turn.example.org", 5349, UrlTransport::Udp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_ice_url(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->transport, c.transport);
    // The printed form is compared with its own reparse, not with the input, because spellings
    // such as "STUN:" or an omitted port need not survive printing.
    auto again = parse_ice_url(url->to_string());
    ASSERT_TRUE(again.ok()) << url->to_string();
    EXPECT_EQ(again->to_string(), url->to_string());
  }
}

TEST(IceUrl, BadUrlsGiveTheParserText) {
  // Ports 0 and 70000 fall outside 1 to 65535 and fail just like text that is no number. A STUN
  // URL is refused for having a query at all, even a valid transport, while a TURN URL is refused
  // only for what its query says.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"http:example.org", "unknown scheme type"},
      {"stun", "unknown scheme type"},
      {"stun:", "missing host"},
      {"stun://stun.example.org", "missing host"},
      {"stun:[2001:db8::1", "missing host"},
      {"stun:a b", "missing host"},
      {"stun:host:", "invalid port"},
      {"stun:host:0", "invalid port"},
      {"stun:host:70000", "invalid port"},
      {"stun:host:x1", "invalid port"},
      {"stun:host:19302?transport=udp", "queries not supported in stun address"},
      {"turn:host?foo=bar", "invalid query"},
      {"turn:host?transport=sctp", "invalid transport protocol type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_ice_url(c.text);
    // An assertion that ends the test, so error() is not read from a successful result.
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().message, c.error);
  }
}

TEST(IceServerUrls, CredentialsAndQueryRules) {
  // STUN servers need no credentials, so empty strings are accepted here.
  auto stun_only = parse_server_urls({"stun:a.example:19302", "stuns:b.example"}, "", "");
  ASSERT_TRUE(stun_only.ok());
  EXPECT_EQ(stun_only->size(), 2u);
  EXPECT_TRUE(stun_only->at(0).username.empty());

  // One bad URL fails the whole list, even after a good one. Parser errors gain the prefix "url
  // parse: ", the credentials error does not, and lacking either the username or the credential is
  // enough to cause it.
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    const char* username;
    const char* credential;
    const char* error;
  } failures[] = {
      {"turn without credential", {"turn:t.example"}, "user", "", "turn server credentials required"},
      {"turns without username", {"stun:s.example", "turns:t.example"}, "", "secret", "turn server credentials required"},
      {"bad second url", {"stun:s.example", "stun:s.example:x"}, "", "", "url parse: invalid port"},
      {"stun query", {"stun:s.example:19302?transport=udp"}, "", "", "url parse: queries not supported in stun address"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto r = parse_server_urls(c.urls, c.username, c.credential);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    // This bites in the "turns without username" row, the one that passes "secret": the message
    // must not repeat the credential.
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos);
  }

  auto turn = parse_server_urls({"turn:t.example?transport=tcp"}, "user", "secret");
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(turn->at(0).username, "user");
  EXPECT_EQ(turn->at(0).password, "secret");
  // The password is kept in the parsed URL but left out of its printed form.
  EXPECT_EQ(turn->at(0).to_string().find("secret"), std::string::npos);

  // The configuration check cuts STUN queries before parsing; other URLs keep theirs.
  EXPECT_EQ(cut_stun_query("stun:host:19302?transport=udp"), "stun:host:19302");
  // The cut does not look at what the query says, so even a meaningless "?x" goes.
  EXPECT_EQ(cut_stun_query("stuns:host?x"), "stuns:host");
  EXPECT_EQ(cut_stun_query("turn:host?transport=tcp"), "turn:host?transport=tcp");
  EXPECT_EQ(cut_stun_query("STUN:host?transport=udp"), "STUN:host?transport=udp");  // case-sensitive
  // The same query on a STUN URL fails in the table above; cut first, the URL parses.
  EXPECT_TRUE(parse_server_urls({cut_stun_query("stun:host:19302?transport=udp")}, "", "").ok());
}

}  // namespace
}  // namespace rtc::ice
