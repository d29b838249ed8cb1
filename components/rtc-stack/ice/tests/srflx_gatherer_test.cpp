/*
 * Drives a SrflxGatherer with no socket, resolver or real clock: each test starts it with a list
 * of URLs, polls out its requests and lookups, and hands back the answers a server or resolver
 * would give. What the gatherer raised is drained as text and compared as a whole list, so an
 * extra, missing or misplaced event fails the test. Time is just the instant a test passes in. A
 * request must be polled before it can be answered, since the answer is built from the decoded
 * request.
 */
#include "rtc/ice/srflx_gatherer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/stun/message.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

stun::SocketAddress addr(const char* text) { return stun::SocketAddress::parse(text).value(); }

const stun::SocketAddress kLocal = addr("192.0.2.1:5000");

// The gatherer's events as text: "srflx <line> <url>", the failure's message, or "complete".
std::vector<std::string> events_of(SrflxGatherer& g) {
  std::vector<std::string> out;
  while (auto e = g.poll_event()) {
    if (auto* c = std::get_if<SrflxCandidate>(&*e)) {
      // A candidate that carries no URL shows as "?", so the comparison fails instead of
      // dereferencing an empty optional.
      out.push_back("srflx " + c->candidate.address + ":" + std::to_string(c->candidate.port) + " " + c->candidate.url.value_or("?"));
    } else if (auto* f = std::get_if<SrflxFailure>(&*e)) {
      out.push_back(f->message);
    } else {
      out.push_back("complete");
    }
  }
  return out;
}

// answer() plays the server: it answers the next request with `mapped`.
bool answer(SrflxGatherer& g, base::Instant now, const stun::SocketAddress& mapped) {
  // False means either that no request was waiting or that the gatherer did not accept the answer.
  auto t = g.poll_transmit();
  if (!t) return false;
  auto request = stun::decode(t->data).value();
  // The request's own addresses are handed back, so the answer appears to come from the server
  // that was asked.
  return g.handle_receive(now, t->local, t->remote, stun::binding_success_for(request, mapped, std::nullopt));
}

TEST(SrflxGatherer, WithoutAStunServerGatheringIsCompleteAtOnce) {
  // No URL, two schemes the gatherer does not ask, and text that does not parse: none may raise a
  // failure event, only "complete".
  const std::vector<std::vector<std::string>> configurations = {
      {}, {"stuns:192.0.2.200:5349"}, {"turn:192.0.2.200:3478"}, {"not a url"}};
  for (const auto& urls : configurations) {
    SCOPED_TRACE(urls.empty() ? "none" : urls.front());
    SrflxGatherer g;
    g.start(base::Instant{}, urls, kLocal);
    EXPECT_EQ(events_of(g), std::vector<std::string>{"complete"});
    EXPECT_FALSE(g.poll_transmit());
    EXPECT_FALSE(g.poll_lookup());
    EXPECT_FALSE(g.poll_timeout());
  }
}

TEST(SrflxGatherer, AnAnswerBecomesACandidateAndTheLastServerEndsGathering) {
  const base::Instant t0{};
  SrflxGatherer g;
  g.start(t0, {"stun:192.0.2.200:3478?transport=udp", "stun:192.0.2.201"}, kLocal);
  g.start(t0, {"stun:192.0.2.202"}, kLocal);  // a second start asks nobody else
  // Taken by hand rather than through answer(), so that its addresses can be checked and a bad
  // datagram tried while the request is still open.
  auto first = g.poll_transmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->local, kLocal);
  EXPECT_EQ(first->remote, addr("192.0.2.200:3478"));
  auto request = stun::decode(first->data).value();
  EXPECT_FALSE(g.handle_receive(t0, kLocal, addr("192.0.2.9:3478"), base::Bytes{0x01, 0x02}));  // not STUN
  ASSERT_TRUE(g.handle_receive(t0 + 20ms, kLocal, first->remote,
                               stun::binding_success_for(request, addr("203.0.113.5:61000"), std::nullopt)));
  // No "complete" yet, because the second server has not answered. The URL comes back as it was
  // given, query included.
  EXPECT_EQ(events_of(g), std::vector<std::string>{"srflx 203.0.113.5:61000 stun:192.0.2.200:3478?transport=udp"});
  // No NAT in front of the second: its answer is the local address, no candidate, and gathering ends.
  ASSERT_TRUE(answer(g, t0 + 30ms, kLocal));
  EXPECT_EQ(events_of(g), std::vector<std::string>{"complete"});
  // Both requests have been answered, so anything still queued here would come from the second
  // start.
  EXPECT_FALSE(g.poll_transmit());
}

TEST(SrflxGatherer, AServerNamedByHostIsAskedOnceResolvedAndFailsWhenItCannotBe) {
  struct Case {
    const char* name;
    std::optional<stun::SocketAddress> resolved;
    std::vector<std::string> expected;
  };
  // kLocal is IPv4, so a name with only an IPv6 address ends in the same failure as a name with
  // none.
  const Case cases[] = {
      {"resolved", addr("192.0.2.200:3478"), {"srflx 203.0.113.5:61000 stun:stun.example.org", "complete"}},
      {"no address", std::nullopt, {"stun stun:stun.example.org: cannot resolve the server", "complete"}},
      {"only IPv6", addr("[2001:db8::1]:3478"), {"stun stun:stun.example.org: cannot resolve the server", "complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Instant t0{};
    SrflxGatherer g;
    g.start(t0, {"stun:stun.example.org"}, kLocal);
    EXPECT_TRUE(events_of(g).empty());  // gathering waits for the name
    auto lookup = g.poll_lookup();
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->host, "stun.example.org");
    // The URL names no port, so the lookup carries the STUN default.
    EXPECT_EQ(lookup->port, 3478);
    EXPECT_FALSE(g.poll_transmit());
    g.resolved(t0 + 5ms, lookup->id + 100, addr("192.0.2.99:3478"));  // an unknown lookup changes nothing
    g.resolved(t0 + 5ms, lookup->id, c.resolved);
    // Only an IPv4 result leads to a request; in the other cases answer() would find nothing to
    // poll.
    if (c.resolved && c.resolved->family() == stun::AddressFamily::V4) {
      ASSERT_TRUE(answer(g, t0 + 10ms, addr("203.0.113.5:61000")));
    }
    EXPECT_EQ(events_of(g), c.expected);
    EXPECT_FALSE(g.poll_transmit());
  }
}

TEST(SrflxGatherer, AServerThatNeverAnswersFailsAfterItsRetransmissions) {
  stun::BindingClientConfig config;
  config.initial_rto = 100ms;
  config.max_rto = 200ms;
  config.give_up_after = 500ms;
  SrflxGatherer g(config);
  base::Instant now{};
  g.start(now, {"stun:192.0.2.200:3478", "stun:192.0.2.201:3478"}, kLocal);
  // One call takes one request, so the second server's is left for the loop below to count.
  ASSERT_TRUE(answer(g, now, addr("203.0.113.5:61000")));  // the first answers, the second is silent
  EXPECT_EQ(events_of(g), std::vector<std::string>{"srflx 203.0.113.5:61000 stun:192.0.2.200:3478"});
  int sent = 0;
  std::vector<std::string> events;
  // Jumps from deadline to deadline, so half a second of retransmission passes without any real
  // waiting.
  while (events.empty()) {
    auto deadline = g.poll_timeout();
    ASSERT_TRUE(deadline);
    // Stops the test if the gatherer keeps setting deadlines far beyond its 500 ms limit.
    ASSERT_LT(*deadline - base::Instant{}, 10s);
    now = *deadline;
    g.handle_timeout(now);
    while (g.poll_transmit()) ++sent;
    events = events_of(g);
  }
  // The count includes the first request to the silent server, so more than one means at least one
  // repeat.
  EXPECT_GT(sent, 1);  // it was asked again before it was given up
  ASSERT_EQ(events.size(), 2u);
  // Only the start of the message is fixed, up to the URL that failed; the reason after it may
  // vary.
  EXPECT_TRUE(events[0].starts_with("stun stun:192.0.2.201:3478: ")) << events[0];
  EXPECT_EQ(events[1], "complete");
  EXPECT_FALSE(g.poll_timeout());
}

}  // namespace
}  // namespace rtc::ice
