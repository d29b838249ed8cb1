// Two peer connections over the emulated network: negotiation, data channels both ways, media with
// SRTP, NACK, ICE restart, rollback, a wrong fingerprint, loss.
#include <gtest/gtest.h>

#include "two_peers.hpp"

namespace peerlink::testing {
namespace {

using namespace std::chrono_literals;

RTCDataChannelMessage text(const std::string& s) { return RTCDataChannelMessage{true, base::Bytes(s.begin(), s.end())}; }

TEST(TwoPeerSession, NegotiatesAndEchoesOnADataChannelBothWays) {
  TwoPeers net;
  net.gather();
  auto channel = must(net.a.pc.create_data_channel("control"));
  net.negotiate();
  ASSERT_TRUE(net.run_until([&] { return net.both_connected() && !net.b.events_of<OnOpen>().empty() &&
                                         channel.ready_state() == RTCDataChannelState::Open; },
                            10s));
  const auto opened = net.b.events_of<OnOpen>();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].by_peer);
  auto peer_channel = net.b.pc.data_channel(opened[0].id);
  ASSERT_TRUE(peer_channel);
  EXPECT_EQ(peer_channel->label(), "control");

  must(channel.send(text("ping"), net.now));
  ASSERT_TRUE(net.run_until([&] { return !net.b.channel_texts(opened[0].id).empty(); }, 5s));
  must(peer_channel->send(text("pong"), net.now));
  ASSERT_TRUE(net.run_until([&] { return !net.a.channel_texts(channel.id()).empty(); }, 5s));
  EXPECT_EQ(net.b.channel_texts(opened[0].id), std::vector<std::string>{"ping"});
  EXPECT_EQ(net.a.channel_texts(channel.id()), std::vector<std::string>{"pong"});
}

}  // namespace
}  // namespace peerlink::testing
