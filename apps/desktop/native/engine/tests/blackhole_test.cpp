// The candidate blackhole: remote candidate ports become 9, statistics are withheld.
#include "blackhole_candidates.hpp"

#include <gtest/gtest.h>

#include "memory_transport.hpp"

namespace engine {
namespace {

// Fields are split at single spaces and the text must begin with "candidate:". With fewer than six
// fields, or with an "a=" in front, it comes back unchanged. A double space makes an empty fifth
// field, so the sixth is then the address, and that is what becomes 9.
TEST(BlackholeCandidate, RewritesTheSixthFieldOfCandidateAttributesOnly) {
  struct Row { const char* name; std::string in, out; };
  const Row rows[] = {
      {"host candidate", "candidate:1 1 udp 2122260223 192.168.1.7 54321 typ host",
       "candidate:1 1 udp 2122260223 192.168.1.7 9 typ host"},
      {"exactly six fields", "candidate:1 1 udp 1 10.0.0.1 5000", "candidate:1 1 udp 1 10.0.0.1 9"},
      {"five fields", "candidate:1 1 udp 1 10.0.0.1", "candidate:1 1 udp 1 10.0.0.1"},
      {"a= prefix", "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host", "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host"},
      {"empty foundation still a candidate", "candidate: 1 udp 1 10.0.0.1 5000 typ host",
       "candidate: 1 udp 1 10.0.0.1 9 typ host"},
      {"not a candidate attribute", "cand:1 1 udp 1 10.0.0.1 5000 typ host", "cand:1 1 udp 1 10.0.0.1 5000 typ host"},
      {"double space moves the port", "candidate:1 1 udp 1  10.0.0.1 5000 typ host",
       "candidate:1 1 udp 1  9 5000 typ host"},
      {"trailing space kept", "candidate:1 1 udp 1 10.0.0.1 5000 ", "candidate:1 1 udp 1 10.0.0.1 9 "},
      {"empty", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(blackhole_candidate(r.in), r.out);
  }
}

TEST(BlackholeCandidates, WithholdsStatisticsAndNeverConnects) {
  auto net = testing::MemoryNetwork::create();
  node::TransportStats scripted;
  scripted.rtt_ms = 5.0;
  // With statistics scripted on the network, the wrapped side's failure below must come from the
  // wrapper, not from a lack of numbers; the host's stats() at the end confirms it.
  net->set_stats(scripted);
  BlackholeCandidates ctl(net->make(node::MachineRole::Controller));
  auto host = net->make(node::MachineRole::Host);
  auto offer = ctl.compose_offer();
  ASSERT_TRUE(offer.ok());
  // The candidate this side signals carries port 9 as well.
  auto local = ctl.poll_event();
  // Fatal on failure, because the next check dereferences the event.
  ASSERT_TRUE(local && local->get_if<node::TransportEvent::LocalCandidate>());
  EXPECT_EQ(local->get_if<node::TransportEvent::LocalCandidate>()->candidate,
            "candidate:2 1 udp 2122260223 127.0.0.1 9 typ host");
  ASSERT_TRUE(host->compose_answer(*offer).ok());
  ASSERT_TRUE(ctl.apply_answer("answer").ok());
  // Each side hands the other its candidate; only the wrapped side's arrives as port 9.
  ASSERT_TRUE(ctl.add_remote_candidate("candidate:1 1 udp 2122260223 127.0.0.1 40002 typ host", "0", 0).ok());
  ASSERT_TRUE(host->add_remote_candidate("candidate:2 1 udp 2122260223 127.0.0.1 40003 typ host", "0", 0).ok());
  // Offer, answer and both candidates have been exchanged by now, so signalling is complete and
  // the missing link is down to the rewritten port.
  EXPECT_EQ(net->links_opened(), 0);
  auto stats = ctl.stats();
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message, "transport provides no stats");
  // The remaining sources of measurements give empty or zero values instead of an error.
  EXPECT_FALSE(ctl.queue_stats());
  EXPECT_TRUE(ctl.take_depth_trail().empty());
  EXPECT_EQ(ctl.now_ns(), 0u);
  EXPECT_TRUE(host->stats().ok());
}

}  // namespace
}  // namespace engine
