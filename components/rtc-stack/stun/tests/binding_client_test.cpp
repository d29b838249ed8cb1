/*
 * Drives a STUN binding client by hand, with no socket and no real clock. Each test takes outgoing
 * datagrams from poll_transmit(), feeds answers into handle_receive() or expiries into
 * handle_timeout(), and reads the outcome from poll_event(). Time is t0 plus an offset the test
 * picks, so round trips and the give-up time can be compared exactly.
 */
#include "rtc/stun/binding_client.hpp"

#include <gtest/gtest.h>

namespace rtc::stun {
namespace {

using namespace std::chrono_literals;

SocketAddress addr(const char* text) { return SocketAddress::parse(text).value(); }

struct ClientFixture : ::testing::Test {
  base::Instant t0{};
  SocketAddress local = addr("192.0.2.10:5000");
  SocketAddress server = addr("192.0.2.99:3478");
  SocketAddress mapped = addr("198.51.100.7:61000");
  BindingClient client;
};

TEST_F(ClientFixture, AnswerGivesTheMappedAddressAndRoundTrip) {
  auto id = client.start(t0, local, server);
  auto tx = client.poll_transmit();
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->remote, server);
  EXPECT_EQ(tx->local, local);
  auto request = decode(tx->data).value();

  auto answer = binding_success_for(request, mapped, std::nullopt);
  // An answer from another address is not the server's.
  EXPECT_FALSE(client.handle_receive(t0 + 20ms, local, addr("192.0.2.98:3478"), answer));
  EXPECT_TRUE(client.handle_receive(t0 + 40ms, local, server, answer));
  auto result = client.poll_event();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->request_id, id);
  EXPECT_EQ(result->mapped, mapped);
  EXPECT_EQ(result->rtt, 40ms);
  EXPECT_EQ(client.pending(), 0u);
  EXPECT_FALSE(client.poll_timeout().has_value());
  // A late duplicate is no longer consumed.
  EXPECT_FALSE(client.handle_receive(t0 + 50ms, local, server, answer));
}

TEST_F(ClientFixture, SilentServerRetransmitsThenGivesUpWithinTheBound) {
  client.start(t0, local, server);
  int sent = 0;
  base::Instant now = t0;
  std::optional<BindingResult> result;
  // Each pass drains the queued datagrams and then jumps the clock to the next deadline, so three
  // seconds of retransmission run without waiting.
  while (!result) {
    while (client.poll_transmit()) ++sent;
    result = client.poll_event();
    if (result) break;
    auto due = client.poll_timeout();
    // Without a result or a deadline the loop could not advance, and *due would be undefined.
    ASSERT_TRUE(due.has_value());
    now = *due;
    client.handle_timeout(now);
  }
  EXPECT_FALSE(result->mapped.has_value());
  EXPECT_NE(result->error.find("did not answer"), std::string::npos);
  // The gaps between sends are 250, 500, 1000 and 1000 ms, and the request ends 250 ms after the
  // fifth send.
  EXPECT_EQ(now - t0, 3000ms);
  EXPECT_EQ(sent, 5);  // 0, 250, 750, 1750, 2750 ms
}

TEST_F(ClientFixture, ErrorAnswerFailsTheRequest) {
  client.start(t0, local, server);
  auto request = decode(client.poll_transmit()->data).value();
  Message err(MessageClass::ErrorResponse, kMethodBinding, request.transaction_id());
  err.add_error_code(kErrorBadRequest, "Bad Request");
  // An error answer is consumed like a success; the failure shows only in the event.
  EXPECT_TRUE(client.handle_receive(t0 + 5ms, local, server, encode(err)));
  auto result = client.poll_event();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->mapped.has_value());
  EXPECT_NE(result->error.find("400"), std::string::npos);
}

}  // namespace
}  // namespace rtc::stun
