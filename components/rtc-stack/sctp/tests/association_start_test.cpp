// Associations opened ahead of their start: nothing goes out until start(), which takes the MTU.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "netsim/link.hpp"
#include "rtc/sctp/association.hpp"

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;

// Two associations opened ahead, joined by two links with 5 ms of delay on a virtual clock.
struct OpenedPair {
  base::Instant now = base::Instant{} + 1s;
  netsim::Link to_server{link()};
  netsim::Link to_client{link()};
  std::unique_ptr<Association> client;
  std::unique_ptr<Association> server;
  std::size_t sent_by_client = 0;
  std::size_t sent_by_server = 0;
  std::size_t largest = 0;  // the largest packet either side sent
  bool client_connected = false;
  bool server_connected = false;

  static netsim::LinkConfig link() {
    netsim::LinkConfig config;
    config.delay = 5ms;
    return config;
  }

  explicit OpenedPair(AssociationSettings settings = {}) {
    server = std::move(Association::open(Role::Server, settings, now)).value();
    client = std::move(Association::open(Role::Client, settings, now)).value();
    drain();
  }

  void drain() {
    move_out(*client, to_server, sent_by_client, client_connected);
    move_out(*server, to_client, sent_by_server, server_connected);
  }

  void move_out(Association& a, netsim::Link& out, std::size_t& sent, bool& connected) {
    while (auto packet = a.poll_transmit()) {
      ++sent;
      largest = std::max(largest, packet->size());
      out.send(now, std::move(*packet));
    }
    while (auto e = a.poll_event()) connected = connected || std::holds_alternative<Connected>(*e);
    for (std::uint16_t id : a.readable_streams()) {
      while (a.read(id)) {
      }
    }
  }

  // run_for() steps from arrival to arrival and timer to timer until `limit` has passed.
  void run_for(base::Duration limit, const std::function<bool()>& done = [] { return false; }) {
    const base::Instant end = now + limit;
    while (now < end && !done()) {
      std::optional<base::Instant> next;
      for (auto t : {to_server.next_arrival(), to_client.next_arrival(), client->poll_timeout(), server->poll_timeout()}) {
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) {
        now = end;
        break;
      }
      now = std::max(now, *next);
      while (auto d = to_server.poll(now)) server->handle_receive(now, d->data);
      while (auto d = to_client.poll(now)) client->handle_receive(now, d->data);
      for (Association* a : {client.get(), server.get()}) {
        if (auto t = a->poll_timeout(); t && *t <= now) a->handle_timeout(now);
      }
      drain();
    }
  }
};

// A client opened ahead stays silent, with no timer to drive, however long its start waits; started,
// it sends its INIT at once and the pair connects as a pair made by create() does.
TEST(AssociationStart, AClientOpenedAheadSendsNothingUntilStarted) {
  OpenedPair pair;
  EXPECT_EQ(pair.client->poll_timeout(), std::nullopt);
  pair.run_for(5s);
  EXPECT_EQ(pair.sent_by_client, 0u);
  EXPECT_EQ(pair.sent_by_server, 0u);
  EXPECT_EQ(pair.client->state(), AssociationState::Connecting);

  ASSERT_TRUE(pair.server->start(pair.now, 1200).ok());
  ASSERT_TRUE(pair.client->start(pair.now, 1200).ok());
  pair.drain();
  EXPECT_EQ(pair.sent_by_client, 1u);  // the INIT, sent by start()
  const base::Instant started = pair.now;
  pair.run_for(1s, [&] { return pair.client_connected && pair.server_connected; });
  EXPECT_TRUE(pair.client_connected && pair.server_connected);
  EXPECT_EQ(pair.now - started, 20ms);  // two round trips: INIT, COOKIE ECHO
}

// The path MTU known when DTLS is up is the one the association uses, not the one it was opened with.
TEST(AssociationStart, TheMtuGivenAtStartBoundsThePackets) {
  AssociationSettings settings;
  settings.mtu = 1200;
  OpenedPair pair(settings);
  ASSERT_TRUE(pair.server->start(pair.now, 600).ok());
  ASSERT_TRUE(pair.client->start(pair.now, 600).ok());
  pair.run_for(1s, [&] { return pair.client_connected && pair.server_connected; });
  ASSERT_TRUE(pair.client_connected && pair.server_connected);
  ASSERT_TRUE(pair.client->send(pair.now, 0, 53, base::Bytes(5000, 7)).ok());
  ASSERT_TRUE(pair.server->send(pair.now, 1, 53, base::Bytes(5000, 9)).ok());
  pair.drain();
  pair.run_for(1s);
  EXPECT_LE(pair.largest, 600u);
  EXPECT_GT(pair.largest, 500u);  // the messages were cut to the MTU, not to something smaller
}

TEST(AssociationStart, StartRunsOnceAndRefusesAnMtuBelowTheMinimum) {
  OpenedPair pair;
  const auto low = pair.client->start(pair.now, 255);
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().message, "sctp: MTU 255 is below 256");
  ASSERT_TRUE(pair.client->start(pair.now, 1200).ok());
  const auto again = pair.client->start(pair.now, 1200);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "sctp: association already started");
  // create() is open() and start() in one: nothing more to start.
  auto made = Association::create(Role::Server, {}, pair.now);
  ASSERT_TRUE(made.ok());
  EXPECT_FALSE((*made)->start(pair.now, 1200).ok());
  // Closed before its start: nothing to start either.
  pair.server->close(pair.now);
  EXPECT_FALSE(pair.server->start(pair.now, 1200).ok());
}

}  // namespace
}  // namespace rtc::sctp
