/*
 * Exercises data channel sessions, and the delivery function beneath them, over emulated links on
 * a virtual clock, so no test waits in real time. A test builds two endpoints and drives them with
 * run_until(), which moves packets and collects events until a condition holds, jumping the clock
 * to the next arrival or timer. What the endpoints report piles up in vectors that the assertions
 * read afterwards. Drop filters and links with full loss provoke retransmissions, timeouts and the
 * loss of the association. One fixture joins two sessions, the other joins a session to a bare
 * SCTP association so that malformed messages can be sent.
 */
#include "rtc/datachannel/data_channel_session.hpp"
#include "rtc/datachannel/sctp_delivery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>

#include "netsim/link.hpp"

namespace rtc::datachannel {
namespace {

using namespace std::chrono_literals;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initialisers leave the rest default

// One endpoint with the log of what it has reported. drain() appends to the log and nothing
// removes from it, so a count taken from it covers the whole test so far, not just the last step.
struct Side {
  std::unique_ptr<DataChannelSession> session;
  std::vector<SessionEvent> events;
  bool hold_events = false;  // an owner that does not poll its events for a while

  // Copies the events of one type in the order they were reported. The whole log is walked on each
  // call, which matters in tests that gather thousands of messages.
  template <class E>
  std::vector<E> all() const {
    std::vector<E> out;
    for (const auto& e : events) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  // Sorted, so that comparisons do not depend on the order in which channels closed. Duplicates
  // stay in, so a channel reported closed twice would show up as two entries.
  std::vector<ChannelId> closed() const {
    std::vector<ChannelId> ids;
    for (const auto& c : all<ChannelClosed>()) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Two sessions, the client being the DTLS client, over emulated links on a virtual clock.
class SessionPair {
 public:
  // `opened_ahead`: the sessions are made by open() and left for the test to start.
  explicit SessionPair(sctp::AssociationSettings settings = {}, std::optional<base::Duration> open_timeout = {},
                       bool opened_ahead = false) {
    netsim::LinkConfig link;
    link.delay = 5ms;
    to_server.set_config(link);
    to_client.set_config(link);
    // Both factories take the same arguments, so one pointer selects between a session that
    // connects by itself and one that waits for start().
    const auto make = opened_ahead ? &DataChannelSession::open : &DataChannelSession::create;
    server.session = std::move(make(sctp::Role::Server, settings, now, open_timeout)).value();
    client.session = std::move(make(sctp::Role::Client, settings, now, open_timeout)).value();
  }

  // Sends what both sides have ready and collects their events at the current instant, without
  // moving the clock. A side is polled again until a pass yields neither packet nor event, so
  // output that appears only after its events were taken is still sent.
  void drain() {
    for (auto [side, link] : {std::pair{&client, &to_server}, std::pair{&server, &to_client}}) {
      bool more = true;
      while (more) {
        more = false;
        while (auto p = side->session->poll_transmit()) {
          // The filter belongs to the direction of travel. A packet it drops was already taken
          // from the session, so to the sender it looks sent, and recovery is left to the
          // protocol.
          const auto& drop = side == &client ? drop_to_server : drop_to_client;
          if (!drop || !drop(*p)) link->send(now, std::move(*p));
          more = true;
        }
        // While events are held, they stay inside the session and its queues can fill up; packets
        // are still sent.
        while (!side->hold_events) {
          auto e = side->session->poll_event();
          if (!e) break;
          side->events.push_back(std::move(*e));
          more = true;
        }
      }
    }
  }

  // Returns true once done() holds and false when the limit of virtual time has passed. done()
  // runs after a drain, so it sees all that happened up to now, and it is asked before the limit
  // is checked. The clock stays where the loop stopped, which lets tests measure durations; it may
  // pass the limit a little, since it jumps to the next event.
  bool run_until(const std::function<bool()>& done, base::Duration limit = 10s) {
    const base::Instant end = now + limit;
    drain();
    while (true) {
      if (done()) return true;
      if (now >= end) return false;
      std::optional<base::Instant> next;
      // Finds the earliest of the four things that can happen next: an arrival on either link or a
      // timer on either side.
      for (auto t : {to_server.next_arrival(), to_client.next_arrival(), client.session->poll_timeout(),
                     server.session->poll_timeout()}) {
        if (t && (!next || *t < *next)) next = t;
      }
      // With nothing in flight and no timer set, waiting longer changes nothing, so the answer is
      // final and the loop does not spin for ever.
      if (!next) return done();
      // A timer can already be overdue; taking the maximum keeps the clock from running backwards.
      now = std::max(now, *next);
      while (auto d = to_server.poll(now)) server.session->handle_receive(now, d->data);
      while (auto d = to_client.poll(now)) client.session->handle_receive(now, d->data);
      for (Side* s : {&client, &server}) {
        // The timer is read again here, because the packets just handled may have moved or
        // cancelled it.
        if (auto t = s->session->poll_timeout(); t && *t <= now) s->session->handle_timeout(now);
      }
      drain();
    }
  }

  // A failed creation is recorded without stopping the test, and ~0 comes back in place of an id.
  // The drain sends an OPEN that is ready at once, so it leaves at the time of creation.
  ChannelId create(Side& side, ChannelOptions options) {
    auto id = side.session->create_channel(now, options);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
    drain();
    return id.value_or(~0ull);
  }

  // peer_channel() finds the id the server gave a channel the client opened, by label.
  std::optional<ChannelId> peer_channel(const std::string& label) const {
    // The by_peer check skips channels the server made itself, such as a negotiated one with the
    // same label.
    for (const auto& o : server.all<ChannelOpened>()) {
      const ChannelConfig* c = server.session->config(o.id);
      if (o.by_peer && c != nullptr && c->label == label) return o.id;
    }
    return std::nullopt;
  }

  std::vector<ChannelMessage> messages(const Side& side, ChannelId id) const {
    std::vector<ChannelMessage> out;
    for (const auto& m : side.all<ChannelMessage>()) {
      if (m.id == id) out.push_back(m);
    }
    return out;
  }

  base::Instant now = base::Instant{} + 1s;
  netsim::Link to_server;
  netsim::Link to_client;
  Side client;
  Side server;
  // Optional filters: return true to lose a packet before it enters its link.
  std::function<bool(const base::Bytes&)> drop_to_server;
  std::function<bool(const base::Bytes&)> drop_to_client;
};

// The DATA chunks of one SCTP packet: stream id, payload protocol identifier and user data.
struct DataChunk {
  std::uint16_t stream_id;
  std::uint32_t ppid;
  base::Bytes payload;
};
// Walks the chunks behind the 12-byte common header. The 16-bit length at offset 2 of a chunk
// includes its own 4-byte header. A chunk that does not fit ends the walk, and those found before
// it are returned.
std::vector<DataChunk> data_chunks(const base::Bytes& packet) {
  std::vector<DataChunk> out;
  std::size_t at = 12;  // common header
  while (at + 4 <= packet.size()) {
    const std::size_t length = static_cast<std::size_t>(packet[at + 2] << 8 | packet[at + 3]);
    // The lower limit also guarantees progress: a length of 0 would leave the position where it is
    // and loop for ever.
    if (length < 4 || at + length > packet.size()) break;
    // Chunk type 0 is DATA. Its header takes 16 bytes, with the stream id at offset 8 and the
    // payload protocol identifier at 12.
    if (packet[at] == 0 && length >= 16) {
      out.push_back(DataChunk{static_cast<std::uint16_t>(packet[at + 8] << 8 | packet[at + 9]),
                              static_cast<std::uint32_t>(packet[at + 12]) << 24 | packet[at + 13] << 16 |
                                  packet[at + 14] << 8 | packet[at + 15],
                              base::Bytes(packet.begin() + static_cast<std::ptrdiff_t>(at + 16),
                                          packet.begin() + static_cast<std::ptrdiff_t>(at + length))});
    }
    // Padding to four bytes is not part of the length: a chunk of 17 bytes moves the position by
    // 20.
    at += (length + 3) & ~std::size_t{3};
  }
  return out;
}
// One packet can bundle several chunks and a single match is enough, so a filter built on this
// loses the other chunks of that packet too. 50 is the identifier that ppid_from_wire() maps to
// Dcep.
bool carries_dcep(const base::Bytes& packet, std::uint8_t type, std::uint16_t stream) {
  for (const auto& c : data_chunks(packet)) {
    if (c.ppid == 50 && c.stream_id == stream && !c.payload.empty() && c.payload[0] == type) return true;
  }
  return false;
}

// Four channels are created before the association is up. control is created before the channel
// negotiated on id 0 and still ends up on 2, which shows that ids are handed out later than
// creation.
TEST(DataChannelSession, ChannelsCreatedEarlyOpenOnConnectAndCarryMessages) {
  SessionPair pair;
  const ChannelId control = pair.create(pair.client, {.label = "control"});
  const ChannelId fast = pair.create(pair.client, {.label = "input-fast", .ordered = false, .max_retransmits = 0});
  const ChannelId agreed_c = pair.create(pair.client, {.label = "agreed", .negotiated_id = 0});
  const ChannelId agreed_s = pair.create(pair.server, {.label = "agreed", .negotiated_id = 0});
  // A send on a channel that is still connecting is refused, not queued.
  EXPECT_EQ(pair.client.session->send(pair.now, control, base::as_bytes("x"), true).error().message,
            "data channel is not open yet");

  // The client counts three opened channels: the two announced by OPEN and the negotiated one,
  // which opens without a message from the peer.
  ASSERT_TRUE(pair.run_until([&] {
    return pair.peer_channel("control") && pair.peer_channel("input-fast") && pair.client.all<ChannelOpened>().size() == 3;
  }));
  // The negotiated id is kept; the others take the client's even ids around it.
  EXPECT_EQ(pair.client.session->stream_id(agreed_c), 0);
  EXPECT_EQ(pair.client.session->stream_id(control), 2);
  EXPECT_EQ(pair.client.session->stream_id(fast), 4);
  // The stream id is the same at both ends, while the ChannelId is looked up separately in each
  // session.
  EXPECT_EQ(pair.server.session->stream_id(*pair.peer_channel("input-fast")), 4);
  EXPECT_TRUE(is_unordered(pair.server.session->config(*pair.peer_channel("input-fast"))->channel_type));
  EXPECT_EQ(pair.client.session->state(control), ChannelState::Open);
  EXPECT_EQ(pair.client.session->state(agreed_c), ChannelState::Open);
  EXPECT_EQ(pair.server.session->state(agreed_s), ChannelState::Open);
  EXPECT_FALSE(pair.peer_channel("agreed").has_value());  // no DCEP for it

  // Probes the size limit from both sides: exactly the limit must pass, and one byte more must
  // fail with the text that deliver() returns.
  const std::uint32_t limit = pair.client.session->max_message_size();
  const base::Bytes biggest(limit, 0x5A);
  ASSERT_TRUE(pair.client.session->send(pair.now, control, biggest, false).ok());
  // Empty messages are sent once as text and once as binary, because the receiver must get back
  // both the emptiness and the kind.
  ASSERT_TRUE(pair.client.session->send(pair.now, control, {}, true).ok());
  ASSERT_TRUE(pair.client.session->send(pair.now, control, base::as_bytes("hello"), true).ok());
  ASSERT_TRUE(pair.client.session->send(pair.now, agreed_c, {}, false).ok());
  const base::Status too_big = pair.client.session->send(pair.now, control, base::Bytes(limit + 1, 1), false);
  EXPECT_EQ(too_big.error().message, "outbound packet larger than maximum message size");
  ASSERT_TRUE(pair.server.session->send(pair.now, agreed_s, base::as_bytes("back"), true).ok());

  const ChannelId peer_control = *pair.peer_channel("control");
  ASSERT_TRUE(pair.run_until([&] {
    // Three messages are the largest, the empty string and the greeting; the oversized one must
    // not be among them.
    return pair.messages(pair.server, peer_control).size() == 3 && pair.messages(pair.server, agreed_s).size() == 1 &&
           pair.messages(pair.client, agreed_c).size() == 1;
  }));
  const auto got = pair.messages(pair.server, peer_control);
  EXPECT_EQ(got[0].data, biggest);
  EXPECT_FALSE(got[0].is_string);
  EXPECT_TRUE(got[1].is_string);
  EXPECT_TRUE(got[1].data.empty());
  EXPECT_EQ(base::as_text(got[2].data), "hello");
  EXPECT_TRUE(pair.messages(pair.server, agreed_s)[0].data.empty());
  EXPECT_FALSE(pair.messages(pair.server, agreed_s)[0].is_string);
  EXPECT_EQ(base::as_text(pair.messages(pair.client, agreed_c)[0].data), "back");

  // A channel created once the association is up opens at once, on the next free id.
  const ChannelId late = pair.create(pair.client, {.label = "late"});
  // Ids 0, 2 and 4 are taken by now, so the next free even id is 6.
  EXPECT_EQ(pair.client.session->stream_id(late), 6);
  ASSERT_TRUE(pair.run_until([&] { return pair.peer_channel("late").has_value(); }));
}

// Sessions opened while the DTLS handshake runs: their channels wait, silent, for the start.
TEST(DataChannelSession, ChannelsOfSessionsOpenedAheadOpenOnceStarted) {
  SessionPair pair({}, {}, true);
  std::size_t sent = 0;
  // This filter loses nothing; it returns false for each packet and serves as a counter for both
  // directions.
  pair.drop_to_server = pair.drop_to_client = [&](const base::Bytes&) {
    ++sent;
    return false;
  };
  const ChannelId control = pair.create(pair.client, {.label = "control"});
  // The condition can never hold, so the call returns false either after 2 s or earlier if nothing
  // is scheduled. The packet count that follows is the real check.
  EXPECT_FALSE(pair.run_until([] { return false; }, 2s));
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(pair.client.session->state(control), ChannelState::Connecting);

  // Both sides start at the same virtual instant, so the time measured below is made up of link
  // delay.
  ASSERT_TRUE(pair.server.session->start(pair.now, 1200).ok());
  ASSERT_TRUE(pair.client.session->start(pair.now, 1200).ok());
  const base::Instant started = pair.now;
  ASSERT_TRUE(pair.run_until([&] { return pair.client.all<ChannelOpened>().size() == 1 && pair.peer_channel("control"); }));
  // Six one-way trips of 5 ms: four for the association, one for the OPEN and one for the ACK.
  EXPECT_EQ(pair.now - started, 30ms);  // the association's two round trips, then OPEN and ACK
  EXPECT_EQ(pair.client.session->start(pair.now, 1200).error().message, "sctp: association already started");
}

// The channels of the session: two ordered and reliable, two unordered with no retransmission. A
// lost OPEN or ACK of the latter must not leave them connecting for ever (RFC 8832 section 6: DCEP
// messages travel ordered and reliably), and data sent before the ACK must not overtake the OPEN.
TEST(DataChannelSession, UnreliableChannelsOpenThroughALostOpenOrAck) {
  // Each pass builds a new pair, so the two losses are tested independently.
  for (const bool lose_ack : {false, true}) {
    SCOPED_TRACE(lose_ack ? "ACK lost" : "OPEN lost");
    SessionPair pair;
    const ChannelId control = pair.create(pair.client, {.label = "control"});
    const ChannelId fast = pair.create(pair.client, {.label = "input-fast", .ordered = false, .max_retransmits = 0});
    pair.create(pair.client, {.label = "input-reliable"});
    const ChannelId cursor = pair.create(pair.client, {.label = "cursor", .ordered = false, .max_retransmits = 0});
    int lost = 0;
    // input-fast gets the client's stream 2.
    if (lose_ack) {
      // The counter sits behind the match, so it counts just the packets that carry the chosen
      // message. The postfix increment makes the first of them the one that is lost.
      pair.drop_to_client = [&](const base::Bytes& p) { return carries_dcep(p, 0x02, 2) && lost++ == 0; };
    } else {
      pair.drop_to_server = [&](const base::Bytes& p) { return carries_dcep(p, 0x03, 2) && lost++ == 0; };
    }
    ASSERT_TRUE(pair.run_until([&] { return !pair.client.all<SessionConnected>().empty(); }));
    // Guards the stream number written into the filters: control was created first and holds 0. If
    // the allocation changed, the filters would match another channel or none.
    ASSERT_EQ(pair.client.session->stream_id(fast), 2);
    // Sent at once, before any ACK can have come back.
    ASSERT_TRUE(pair.client.session->send(pair.now, fast, base::as_bytes("early"), false).ok());
    // Ordinary traffic goes on both ways, as a session's does.
    std::optional<ChannelId> peer_control;
    // At most 30 rounds of 10 ms, so recovery has about 300 ms of virtual time. The loop ends
    // early once both unreliable channels are open.
    for (int i = 0; i < 30 && !(pair.client.session->state(fast) == ChannelState::Open &&
                                pair.client.session->state(cursor) == ChannelState::Open);
         ++i) {
      if (pair.client.session->state(control) == ChannelState::Open) {
        ASSERT_TRUE(pair.client.session->send(pair.now, control, base::as_bytes("tick"), false).ok());
      }
      peer_control = pair.peer_channel("control");
      if (peer_control) {
        ASSERT_TRUE(pair.server.session->send(pair.now, *peer_control, base::as_bytes("tock"), false).ok());
      }
      // A condition that never holds turns this into a plain step of the clock by about 10 ms.
      pair.run_until([] { return false; }, 10ms);
    }
    EXPECT_EQ(lost, 2);  // the first copy was lost, the retransmission came through
    EXPECT_EQ(pair.client.session->state(fast), ChannelState::Open);
    EXPECT_EQ(pair.client.session->state(cursor), ChannelState::Open);
    ASSERT_TRUE(pair.peer_channel("input-fast").has_value());
    // Exactly one message is expected: the data sent before the ACK must arrive, and the repeated
    // OPEN must not lead to a second copy.
    ASSERT_TRUE(pair.run_until([&] { return pair.messages(pair.server, *pair.peer_channel("input-fast")).size() == 1; }, 1s));
    EXPECT_EQ(base::as_text(pair.messages(pair.server, *pair.peer_channel("input-fast"))[0].data), "early");
    // Once open, the channel's own delivery applies.
    EXPECT_TRUE(is_unordered(pair.client.session->config(fast)->channel_type));
  }
}

// deliver() itself, as every owner of an association uses it (the peer connection's SCTP stage sets no
// per-message delivery): the OPEN of a channel without retransmissions, and the ACK on a stream the
// answering side configured for it, are sent reliably. Exactly one of them is lost; the traffic of a
// session on a reliable stream reveals the gap.
TEST(SctpDelivery, TheOpenAndTheAckOfAnUnreliableChannelAreRetransmitted) {
  // The 0 after the priority is the reliability parameter, meaning no retransmissions for the
  // channel's own data.
  const DataChannelOpen open{ChannelType::PartialReliableRexmitUnordered, kDefaultPriority, 0, "input-fast", ""};
  for (const std::uint8_t lost_type : {std::uint8_t{0x03}, std::uint8_t{0x02}}) {
    SCOPED_TRACE(lost_type == 0x03 ? "OPEN lost" : "ACK lost");
    netsim::LinkConfig link;
    link.delay = 5ms;
    netsim::Link to_server(link), to_client(link);
    base::Instant now = base::Instant{} + 1s;
    auto server = std::move(sctp::Association::create(sctp::Role::Server, {}, now)).value();
    auto client = std::move(sctp::Association::create(sctp::Role::Client, {}, now)).value();
    int copies = 0;  // copies of the chosen DCEP message that were sent; the first is lost
    std::vector<sctp::Message> at_server, at_client;
    // One tick of 1 ms: send, empty the event queues, read what has arrived, move the clock,
    // deliver and run the timers. A fixed step is used instead of jumps so that the traffic below
    // can be spaced by counting ticks.
    auto step = [&] {
      for (auto [from, link, lossy] : {std::tuple{client.get(), &to_server, lost_type == 0x03},
                                       std::tuple{server.get(), &to_client, lost_type == 0x02}}) {
        while (auto p = from->poll_transmit()) {
          // The order of the conditions matters: copies grows only in the lossy direction and only
          // for a matching packet, and the first such packet is discarded here.
          if (lossy && carries_dcep(*p, lost_type, 2) && ++copies == 1) continue;
          link->send(now, std::move(*p));
        }
        // The events are not examined, just taken out of the queue.
        while (from->poll_event()) {
        }
      }
      for (auto [to, got] : {std::pair{server.get(), &at_server}, std::pair{client.get(), &at_client}}) {
        for (std::uint16_t s : to->readable_streams()) {
          while (auto m = to->read(s)) got->push_back(std::move(*m));
        }
      }
      now += 1ms;
      while (auto d = to_server.poll(now)) server->handle_receive(now, d->data);
      while (auto d = to_client.poll(now)) client->handle_receive(now, d->data);
      client->handle_timeout(now);
      server->handle_timeout(now);
    };
    // Both ends must be connected before messages are handed to deliver(). The clock starts at 1
    // s, so the handshake has 9 s before the assertion stops a loop that would not end.
    while (client->state() != sctp::AssociationState::Connected || server->state() != sctp::AssociationState::Connected) {
      ASSERT_LT(now, base::Instant{} + 10s);
      step();
    }
    // deliver() first sets up stream 2 as unordered without retransmissions, then sends the OPEN
    // with default delivery settings that override those of the stream. This is the behaviour
    // under test.
    ASSERT_TRUE(deliver(*client, now, OutgoingMessage{2, 50, encode(open), false}).ok());
    // The answering side configures its direction of the stream without a wire OPEN, then answers.
    ASSERT_TRUE(deliver(*server, now, OutgoingMessage{2, 50, encode(open), true}).ok());
    // An ACK is none of the kinds deliver() handles by itself, so it falls through to the final
    // send, which also overrides the stream's settings.
    ASSERT_TRUE(deliver(*server, now, OutgoingMessage{2, 50, encode(DataChannelAck{}), false}).ok());
    // Returns the number of matching messages, used as a condition in the loop and compared with 1
    // at the end to rule out duplicates.
    auto arrived = [&](const std::vector<sctp::Message>& got, std::uint8_t type) {
      return std::count_if(got.begin(), got.end(), [&](const sctp::Message& m) {
        return m.stream_id == 2 && m.ppid == 50 && !m.payload.empty() && m.payload[0] == type;
      });
    };
    // 400 ticks allow 400 ms for both messages to arrive, the lost one through its retransmission.
    for (int tick = 0; tick < 400 && !(arrived(at_server, 0x03) && arrived(at_client, 0x02)); ++tick) {
      // Every tenth tick, so each 10 ms, one message goes each way on stream 0. It is sent
      // straight through the association and does not pass deliver().
      if (tick % 10 == 0) {
        ASSERT_TRUE(client->send(now, 0, 53, base::as_bytes("tick")).ok());
        ASSERT_TRUE(server->send(now, 0, 53, base::as_bytes("tock")).ok());
      }
      step();
    }
    EXPECT_EQ(copies, 2);  // the original was lost, the retransmission went through
    EXPECT_EQ(arrived(at_server, 0x03), 1);
    EXPECT_EQ(arrived(at_client, 0x02), 1);
    // Both came in order on the unordered stream.
    for (const auto* got : {&at_server, &at_client}) {
      for (const auto& m : *got) {
        // Stream 2 was opened as unordered at both ends, so an ordered message on it proves that
        // the per-message settings took effect.
        if (m.stream_id == 2) EXPECT_FALSE(m.unordered);
      }
    }
  }
}

// A raw SCTP association as the DTLS client, to put any message on any stream of a session.
class RawClient {
 public:
  // The bare association takes the client role, so the session under test is the server and the
  // odd stream ids are its own.
  RawClient() {
    netsim::LinkConfig link;
    link.delay = 5ms;
    to_server.set_config(link);
    to_client.set_config(link);
    session = std::move(DataChannelSession::create(sctp::Role::Server, {}, now)).value();
    client = std::move(sctp::Association::create(sctp::Role::Client, {}, now)).value();
  }

  // Same contract as the loop of the session pair: true when the condition holds, false at the
  // limit or when nothing is left to happen.
  bool run_until(const std::function<bool()>& done, base::Duration limit = 5s) {
    const base::Instant end = now + limit;
    for (;;) {
      while (auto p = client->poll_transmit()) to_server.send(now, std::move(*p));
      while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
      // Reading frees receive buffer, which may give the association something to send, such as a
      // window update. That is why its packets are polled again after this loop.
      for (std::uint16_t s : client->readable_streams()) {
        while (auto m = client->read(s)) received.push_back(std::move(*m));
      }
      while (auto p = client->poll_transmit()) to_server.send(now, std::move(*p));
      while (auto p = session->poll_transmit()) to_client.send(now, std::move(*p));
      while (auto e = session->poll_event()) session_events.push_back(std::move(*e));
      if (done()) return true;
      if (now >= end) return false;
      std::optional<base::Instant> next;
      for (auto t : {to_server.next_arrival(), to_client.next_arrival(), client->poll_timeout(), session->poll_timeout()}) {
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next) return done();
      now = std::max(now, *next);
      while (auto d = to_server.poll(now)) session->handle_receive(now, d->data);
      while (auto d = to_client.poll(now)) client->handle_receive(now, d->data);
      // Timers are asked again after delivery, since a packet that has just arrived may have
      // changed them.
      if (auto t = client->poll_timeout(); t && *t <= now) client->handle_timeout(now);
      if (auto t = session->poll_timeout(); t && *t <= now) session->handle_timeout(now);
    }
  }

  base::Instant now = base::Instant{} + 1s;
  netsim::Link to_server;
  netsim::Link to_client;
  std::unique_ptr<DataChannelSession> session;
  std::unique_ptr<sctp::Association> client;
  // These logs grow for the life of the fixture, so a test can search them after the fact for
  // something that happened or did not.
  std::vector<sctp::AssociationEvent> client_events;
  std::vector<SessionEvent> session_events;
  std::vector<sctp::Message> received;
};

TEST(DataChannelSession, AnOpenOnTheWrongParityOrMalformedResetsItsStreamWithoutAnAck) {
  const base::Bytes valid = encode(DataChannelOpen{ChannelType::Reliable, 256, 0, "chat", ""});
  base::Bytes truncated = valid;
  // Eight bytes are the message type and seven of the body, short of the 11 bytes that
  // parse_open() needs before it reads a field.
  truncated.resize(8);
  base::Bytes bad_type = valid;
  // Byte 0 is the message type and byte 1 the channel type; 0x05 is not one of the values
  // known_channel_type() accepts.
  bad_type[1] = 0x05;
  // One OPEN on one stream. The expected outcome is a single flag, because acceptance and
  // rejection each fix all three observations made below.
  struct Case {
    const char* name;
    std::uint16_t stream;
    base::Bytes open;
    bool accepted;
  } cases[] = {
      {"valid on the client's even id", 4, valid, true},
      {"valid on an odd id, which is the server's own", 3, valid, false},
      {"truncated", 4, truncated, false},
      {"unknown channel type", 6, bad_type, false},
  };
  // A new fixture for each case keeps the streams and logs of one from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw;
    ASSERT_TRUE(raw.run_until([&] {
      return std::any_of(raw.client_events.begin(), raw.client_events.end(),
                         [](const auto& e) { return std::holds_alternative<sctp::Connected>(e); });
    }));
    // Goes straight to the association: deliver() would parse the message and refuse the malformed
    // ones before they reached the wire.
    ASSERT_TRUE(raw.client->send(raw.now, c.stream, 50, c.open).ok());
    // The wait is of fixed length because some cases must show that no ACK comes, and there is no
    // event to wait for.
    raw.run_until([] { return false; }, 500ms);
    // An ACK is a single byte, so the payload is compared as a whole.
    const bool acked = std::any_of(raw.received.begin(), raw.received.end(), [&](const sctp::Message& m) {
      return m.stream_id == c.stream && m.ppid == 50 && m.payload == base::Bytes{0x02};
    });
    const bool reset = std::any_of(raw.client_events.begin(), raw.client_events.end(), [&](const auto& e) {
      const auto* closed = std::get_if<sctp::StreamClosed>(&e);
      return closed != nullptr && closed->stream_id == c.stream;
    });
    const bool opened = std::any_of(raw.session_events.begin(), raw.session_events.end(),
                                    [](const auto& e) { return std::holds_alternative<ChannelOpened>(e); });
    // An accepted OPEN is acknowledged and reported and its stream stays; a rejected one does
    // neither and its stream is reset.
    EXPECT_EQ(acked, c.accepted);
    EXPECT_EQ(opened, c.accepted);
    EXPECT_EQ(reset, !c.accepted);
  }
}

// Closing one channel must leave the other usable, and the close has to come after data that was
// already queued.
TEST(DataChannelSession, StreamResetClosesOneChannel) {
  SessionPair pair;
  const ChannelId a = pair.create(pair.client, {.label = "a"});
  const ChannelId b = pair.create(pair.client, {.label = "b"});
  ASSERT_TRUE(pair.run_until([&] { return pair.peer_channel("a") && pair.peer_channel("b"); }));
  const ChannelId peer_a = *pair.peer_channel("a");
  const ChannelId peer_b = *pair.peer_channel("b");

  // The message and the close follow each other at the same instant, so the message is still on
  // its way when the close is requested.
  ASSERT_TRUE(pair.client.session->send(pair.now, a, base::as_bytes("last words"), true).ok());
  ASSERT_TRUE(pair.client.session->close(pair.now, a).ok());
  // The closing side refuses sends from this point, without waiting for the peer to confirm.
  EXPECT_EQ(pair.client.session->send(pair.now, a, base::as_bytes("x"), true).error().message, "data channel closed");
  ASSERT_TRUE(pair.run_until([&] { return !pair.server.closed().empty(); }));
  EXPECT_EQ(pair.server.closed(), std::vector<ChannelId>{peer_a});
  // The loop waited for the server's report alone; the client must have made its own by then.
  EXPECT_EQ(pair.client.closed(), std::vector<ChannelId>{a});
  EXPECT_EQ(pair.messages(pair.server, peer_a).size(), 1u);  // sent before the close, delivered before it
  EXPECT_EQ(pair.server.session->send(pair.now, peer_a, base::as_bytes("x"), true).error().message,
            "data channel closed");

  // Traffic both ways on the second channel shows that the association survived, and gives a
  // repeated close report time to appear before the last check.
  ASSERT_TRUE(pair.client.session->send(pair.now, b, base::as_bytes("still here"), true).ok());
  ASSERT_TRUE(pair.server.session->send(pair.now, peer_b, base::as_bytes("me too"), true).ok());
  ASSERT_TRUE(pair.run_until([&] {
    return pair.messages(pair.server, peer_b).size() == 1 && pair.messages(pair.client, b).size() == 1;
  }));
  EXPECT_EQ(pair.client.closed().size(), 1u);  // closed once, no second report
}

TEST(DataChannelSession, AssociationLossClosesEveryChannel) {
  SessionPair pair;
  const ChannelId a = pair.create(pair.client, {.label = "a"});
  const ChannelId b = pair.create(pair.client, {.label = "b", .ordered = false, .max_retransmits = 0});
  ASSERT_TRUE(pair.run_until([&] { return pair.peer_channel("a") && pair.peer_channel("b"); }));
  netsim::LinkConfig dead;
  // Every packet is lost from here on, in both directions. The channels were opened first, so
  // their end can come from nothing but the loss of the association.
  dead.loss = 1.0;
  pair.to_server.set_config(dead);
  pair.to_client.set_config(dead);
  // Unacknowledged data gives the client something to retransmit until it gives up. The server
  // sends no user data here and has to notice the loss without it.
  ASSERT_TRUE(pair.client.session->send(pair.now, a, base::as_bytes("into the void"), true).ok());
  ASSERT_TRUE(pair.run_until([&] { return !pair.client.all<SessionLost>().empty() && !pair.server.all<SessionLost>().empty(); },
                             900s));
  // closed() returns sorted ids, so this list relies on ids growing with the order of creation.
  // The server's ids are sorted explicitly instead.
  std::vector<ChannelId> expected = {a, b};
  EXPECT_EQ(pair.client.closed(), expected);
  std::vector<ChannelId> peer = {*pair.peer_channel("a"), *pair.peer_channel("b")};
  std::sort(peer.begin(), peer.end());
  EXPECT_EQ(pair.server.closed(), peer);
  // After the loss a new channel and a send on an old one are both refused, with different
  // messages.
  EXPECT_EQ(pair.client.session->create_channel(pair.now, {.label = "c"}).error().message, "connection closed");
  EXPECT_EQ(pair.client.session->send(pair.now, a, base::as_bytes("x"), true).error().message, "data channel closed");
}

TEST(DataChannelSession, MaxDataChannelIdWhenTheStreamsRunOut) {
  sctp::AssociationSettings settings;
  settings.streams = 3;  // ids below 2 only: the client can use 0
  SessionPair pair(settings);
  const ChannelId first = pair.create(pair.client, {.label = "first"});
  // Creation succeeds even though no id will be left, because ids are not handed out before the
  // association is up. The shortage is reported later as a ChannelError event.
  const ChannelId second = pair.create(pair.client, {.label = "second"});
  ASSERT_TRUE(pair.run_until([&] { return pair.peer_channel("first").has_value(); }));
  EXPECT_EQ(pair.client.session->stream_id(first), 0);
  const auto errors = pair.client.all<ChannelError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].id, second);
  EXPECT_EQ(errors[0].message, "Max Data Channel ID");
  // Once connected, the same shortage comes back directly from create_channel() and not as an
  // event.
  EXPECT_EQ(pair.client.session->create_channel(pair.now, {.label = "third"}).error().message, "Max Data Channel ID");
  // No id is free at this point either, so getting the message about the options shows that they
  // are checked first.
  EXPECT_EQ(pair.client.session->create_channel(pair.now, {.max_packet_lifetime = 5, .max_retransmits = 1})
                .error()
                .message,
            "both max_packet_life_time and max_retransmits was set");
}

TEST(DataChannelSession, ThreeHundredQueuedMessagesRespectTheBufferedAmountEvents) {
  SessionPair pair;
  const ChannelId id = pair.create(pair.client, {.label = "bulk"});
  ASSERT_TRUE(pair.run_until([&] { return pair.peer_channel("bulk").has_value(); }));
  ASSERT_TRUE(pair.client.session->set_buffered_amount_low_threshold(id, 64 * 1024).ok());
  // The writer fills up to 1 MiB, so its first burst passes this mark of 512 KiB, which the check
  // for a high event relies on.
  ASSERT_TRUE(pair.client.session->set_buffered_amount_high_threshold(id, 512 * 1024).ok());
  // A writer that stops at its own limit and goes on at each low-water event.
  constexpr std::uint64_t kLimit = 1 << 20;
  // 300 messages of 16 KiB make 4800 KiB. The limit holds 64 of them, so the writer has to stop
  // and be woken several times.
  constexpr std::size_t kSize = 16 * 1024;
  constexpr int kCount = 300;
  int sent = 0;
  std::size_t lows_seen = 0;
  while (sent < kCount) {
    // The size of the next message is added before the comparison, so the buffered amount never
    // goes above the limit.
    while (sent < kCount && pair.client.session->buffered_amount(id) + kSize <= kLimit) {
      ASSERT_TRUE(pair.client.session->send(pair.now, id, base::Bytes(kSize, static_cast<std::uint8_t>(sent)), false).ok());
      ++sent;
    }
    // The log keeps old events, so the writer waits for the count to pass the one it last saw; a
    // test for a nonempty log would succeed at once on later rounds.
    ASSERT_TRUE(pair.run_until([&] { return pair.client.all<ChannelBufferedAmountLow>().size() > lows_seen; }, 30s))
        << "writer not woken after " << sent;
    lows_seen = pair.client.all<ChannelBufferedAmountLow>().size();
  }
  const ChannelId peer = *pair.peer_channel("bulk");
  ASSERT_TRUE(pair.run_until([&] { return pair.messages(pair.server, peer).size() == kCount; }, 60s));
  const auto got = pair.messages(pair.server, peer);
  // The fill byte is the low byte of the index, so neighbouring messages differ and a swap or a
  // gap shows, though messages 0 and 256 look the same.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].data, base::Bytes(kSize, static_cast<std::uint8_t>(i)));
  EXPECT_GE(pair.client.all<ChannelBufferedAmountHigh>().size(), 1u);
  EXPECT_EQ(pair.client.session->buffered_amount(id), 0u);
}

TEST(DataChannelSession, AChannelWithoutAckClosesAtItsOpenTimeout) {
  // The second argument is the open timeout, set to 5 s for both sessions.
  SessionPair pair({}, 5s);
  const ChannelId answered = pair.create(pair.client, {.label = "answered"});
  // This channel is open before the link dies, and the last assertion checks that the timeout does
  // not apply to it.
  ASSERT_TRUE(pair.run_until([&] { return pair.client.session->state(answered) == ChannelState::Open; }));
  // From now on the peer hears nothing: the next OPEN gets no ACK.
  netsim::LinkConfig dead;
  dead.loss = 1.0;
  // Only the direction to the server is cut; the client can still receive.
  pair.to_server.set_config(dead);
  const base::Instant opened_at = pair.now;
  const ChannelId unanswered = pair.create(pair.client, {.label = "unanswered"});
  // The limit is well above 5 s, so a late close is caught by the time checks below and not
  // mistaken for a missing one.
  ASSERT_TRUE(pair.run_until([&] { return !pair.client.closed().empty(); }, 20s));
  EXPECT_EQ(pair.client.closed(), std::vector<ChannelId>{unanswered});
  EXPECT_GE(pair.now - opened_at, 5s);
  EXPECT_LT(pair.now - opened_at, 5s + 20ms);
  EXPECT_EQ(pair.client.session->state(answered), ChannelState::Open);
}

TEST(DataChannelSession, AnOwnerThatStopsPollingLosesNoMessage) {
  SessionPair pair;
  const ChannelId id = pair.create(pair.client, {.label = "steady"});
  ASSERT_TRUE(pair.run_until([&] { return pair.peer_channel("steady").has_value(); }));
  pair.server.hold_events = true;
  constexpr int kCount = 6000;  // 4.2 MB: far more than the session, the association and the window hold
  int sent = 0;
  // The condition doubles as the writer: it refills the send buffer to about 64 KiB on each round
  // and never holds, so the call runs until its 5 s are over.
  pair.run_until([&] {
    while (sent < kCount && pair.client.session->buffered_amount(id) < 64 * 1024) {
      base::Bytes data(700, static_cast<std::uint8_t>(sent));
      // The first two bytes carry the index: message 300, which is 0x012C, starts with 0x01 and is
      // filled with 0x2C from there on.
      data[0] = static_cast<std::uint8_t>(sent >> 8);
      EXPECT_TRUE(pair.client.session->send(pair.now, id, data, false).ok());
      ++sent;
    }
    // run_until() drained before calling this, so the packets just queued would otherwise wait for
    // the next event.
    pair.drain();
    return false;
  }, 5s);
  EXPECT_LT(sent, kCount);  // the held messages and the closed window stopped the writer
  pair.server.hold_events = false;
  const ChannelId peer = *pair.peer_channel("steady");
  // Marks how far the server's log has been counted. Looking at new events alone avoids copying
  // the whole message history on each round, as messages() would.
  std::size_t scanned = 0;
  int arrived = 0;
  ASSERT_TRUE(pair.run_until([&] {
    while (sent < kCount && pair.client.session->buffered_amount(id) < 64 * 1024) {
      base::Bytes data(700, static_cast<std::uint8_t>(sent));
      data[0] = static_cast<std::uint8_t>(sent >> 8);
      EXPECT_TRUE(pair.client.session->send(pair.now, id, data, false).ok());
      ++sent;
    }
    pair.drain();
    for (; scanned < pair.server.events.size(); ++scanned) {
      arrived += std::holds_alternative<ChannelMessage>(pair.server.events[scanned]) ? 1 : 0;
    }
    return arrived == kCount;
  }, 60s));
  const auto got = pair.messages(pair.server, peer);
  // Position i must hold index i, rebuilt from the two leading bytes, so a lost, repeated or
  // reordered message would fail here.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(got[i].data[0], static_cast<std::uint8_t>(i >> 8)) << i;
    ASSERT_EQ(got[i].data[1], static_cast<std::uint8_t>(i)) << i;
  }
}

}  // namespace
}  // namespace rtc::datachannel
