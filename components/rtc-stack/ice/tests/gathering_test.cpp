/*
 * Feeds three outcomes of a STUN binding query to server_reflexive_from(): a mapped address that
 * differs from the local one gives a candidate, an equal one gives none, and a failure gives an
 * error with the same text. No socket or real clock is involved, as the test passes packets and
 * times to the client by hand.
 */
#include "rtc/ice/gathering.hpp"

#include <gtest/gtest.h>

#include "rtc/ice/agent.hpp"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

stun::SocketAddress addr(const char* text) { return stun::SocketAddress::parse(text).value(); }

TEST(Gathering, BindingAnswerBecomesAnSrflxCandidateTheAgentAccepts) {
  stun::BindingClient client;
  base::Instant t0{};
  auto local = addr("192.0.2.1:5000");
  auto server = addr("192.0.2.200:3478");
  client.start(t0, local, server);
  // The answer is built from the decoded request, because a STUN client matches a response to its
  // request by transaction ID.
  auto request = stun::decode(client.poll_transmit()->data).value();
  ASSERT_TRUE(client.handle_receive(t0 + 30ms, local, server,
                                    stun::binding_success_for(request, addr("203.0.113.5:61000"), std::nullopt)));
  auto candidate = server_reflexive_from(*client.poll_event(), "stun:192.0.2.200:3478");
  ASSERT_TRUE(candidate.ok());
  // The Result wraps an optional, which keeps an error apart from "no candidate"; both layers are
  // checked before the double dereference.
  ASSERT_TRUE(candidate->has_value());
  const Candidate& c = **candidate;
  EXPECT_EQ(c.type, CandidateType::ServerReflexive);
  EXPECT_TRUE(c.to_line().ends_with("203.0.113.5 61000 typ srflx raddr 192.0.2.1 rport 5000"));
  EXPECT_EQ(c.url, "stun:192.0.2.200:3478");

  auto agent = Agent::create({}).value();
  EXPECT_TRUE(agent.add_local_candidate(c).ok());
  EXPECT_TRUE(agent.pair_stats().empty());  // pruned to its base: the host candidate checks that path

  // No NAT: the mapped address is the base itself, and no candidate comes of it.
  stun::BindingResult same;
  same.local = local;
  same.mapped = local;
  auto none = server_reflexive_from(same, "stun:x");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  stun::BindingResult failed;
  failed.error = "stun server did not answer within 3000 ms";
  auto error = server_reflexive_from(failed, "stun:x");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().message, failed.error);
}

}  // namespace
}  // namespace rtc::ice
