/*
 * Exercises associations end to end on a virtual clock, mostly through a client and server pair
 * joined by emulated links. A test usually connects the pair, queues messages, calls drain() to
 * put the resulting packets on the links at the current time, and then runs the clock until a
 * condition on the collected events or messages holds. Time moves only while the pair steps, so
 * limits such as 900 s cost little real time. The last test uses no links: two threads pass
 * packets directly between their own associations and share one clock.
 */
#include "rtc/sctp/association.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <set>
#include <string>

#include "association_pair.hpp"
#include "rtc/sctp/max_message_size.hpp"

namespace rtc::sctp {
namespace {

using namespace std::chrono_literals;
using testing::AssociationPair;

constexpr std::uint32_t kBinary = 53;

// A link with 5 ms of delay each way, so a round trip takes 10 ms of virtual time; the other
// settings keep their defaults.
netsim::LinkConfig short_link() {
  netsim::LinkConfig link;
  link.delay = 5ms;
  return link;
}

// Byte i is seed + 7 * i modulo 256: pattern(3000, 1) starts 1, 8, 15. Two seeds below 256 differ
// at every position, so a mixed-up message fails the comparison at its first byte. The sequence
// repeats after 256 bytes, so a fragment put back at a wrong offset shows unless it is off by a
// multiple of 256.
base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Linux lists one directory per thread of the process under /proc/self/task, and its comm file
// holds the thread's name. Entries starting with a dot are the directory links, not threads. The
// result is empty when the directory cannot be opened.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The expected values follow one rule: 0 on either side sets no limit, an unset local limit leaves
// the choice to the remote one, and the result never exceeds 262144. So {300000, 1000000} gives
// 262144, {0, 70000} gives 70000 and {1000, 0} gives 1000.
TEST(MaxMessageSize, NegotiatesTheSmallerLimit) {
  struct Case {
    std::optional<std::uint32_t> local;
    std::uint32_t remote;
    std::uint32_t expected;
  } cases[] = {
      {std::nullopt, 0, 262144},      {std::nullopt, 65536, 65536}, {300000, 1000000, 262144},
      {0, 70000, 70000},              {1000, 0, 1000},              {1000, 65536, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.local) + " / " + std::to_string(c.remote));
    EXPECT_EQ(negotiate_max_message_size(c.local, c.remote), c.expected);
  }
}

// Each case changes a single field and leaves the rest at their defaults, so the message shows
// which check refused the settings. create() reports them as an error result instead of returning
// an association.
TEST(Association, RefusesUnusableSettings) {
  struct Case {
    AssociationSettings settings;
    const char* message;
  } cases[] = {
      {{.streams = 0}, "sctp: the stream count must be at least 1"},
      {{.max_message_size = 0}, "sctp: the message size limit must be at least 1"},
      {{.mtu = 100}, "sctp: MTU 100 is below 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = Association::create(Role::Client, c.settings, base::Instant{});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(Association, OrderedReliableMessagesUpToTheLimitArriveWholeAndInOrder) {
  AssociationPair pair({}, short_link());
  // The pair's constructor has queued the first handshake packet but no step has run yet, so the
  // client cannot be established and send() must refuse.
  EXPECT_EQ(pair.client.association->send(pair.now, 0, kBinary, pattern(10, 1)).error().message,
            "SCTP is not established");
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(pair.client.association->stream_limit(), 1024);
  EXPECT_EQ(pair.server.association->stream_limit(), 1024);

  // The sizes cover one byte, values around the 1200-byte packet bound, and the 65536-byte limit
  // itself, which must still be accepted. Small messages after large ones show that order holds
  // across fragmentation.
  const std::vector<std::size_t> sizes = {1, 100, 1188, 1200, 5000, 65535, 65536, 2, 65536, 31000};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The ppid alternates between 51 and 53 (i = 0 gives 51, i = 1 gives 53), so the receiver must
    // keep it with its own message.
    ASSERT_TRUE(pair.client.association->send(pair.now, 3, 51 + static_cast<std::uint32_t>(i % 2) * 2,
                                              pattern(sizes[i], static_cast<std::uint8_t>(i))).ok());
  }
  const base::Status too_big = pair.client.association->send(pair.now, 3, kBinary, pattern(65537, 0));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "outbound packet larger than maximum message size");
  // The sum is 235098 payload bytes, the last 3 being the 1-byte and 2-byte messages. The refused
  // 65537 bytes must not be counted, and since the clock has not moved since the sends, no
  // acknowledgement can have lowered the amount yet.
  EXPECT_EQ(pair.client.association->total_buffered_amount(), 65536u * 2 + 65535 + 31000 + 5000 + 1200 + 1188 + 100 + 3);

  ASSERT_TRUE(pair.server.association->send(pair.now, 4, kBinary, pattern(65536, 9)).ok());
  pair.drain();
  // Delivery alone is not enough to stop: the last acknowledgement still has to travel back before
  // the client's buffered amount reaches 0.
  ASSERT_TRUE(pair.run_until([&] {
    return pair.server.received.size() == sizes.size() && pair.client.received.size() == 1 &&
           pair.client.association->total_buffered_amount() == 0;
  }));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    const Message& m = pair.server.received[i];
    EXPECT_EQ(m.stream_id, 3);
    EXPECT_EQ(m.ppid, 51 + (i % 2) * 2);
    EXPECT_FALSE(m.unordered);
    EXPECT_EQ(m.payload, pattern(sizes[i], static_cast<std::uint8_t>(i)));
  }
  EXPECT_EQ(pair.client.received[0].payload, pattern(65536, 9));
  EXPECT_LE(pair.client.largest_packet, 1200u);
  EXPECT_LE(pair.server.largest_packet, 1200u);
}

// Four messages of 262144 bytes make 1 MiB, four times the receive buffer. The transfer can finish
// only if the receiver takes fragments out while a message is still incomplete and joins them
// itself.
TEST(Association, LargeMessagesAreReassembledAcrossPartialDeliveries) {
  AssociationSettings settings;
  settings.max_message_size = 262144;
  settings.receive_buffer = 262144;  // a partial-delivery point well below one message
  AssociationPair pair(settings, short_link());
  ASSERT_TRUE(pair.connect());
  for (std::uint8_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(262144, i)).ok());
  }
  pair.drain();
  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == 4; }, 30s));
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(pair.server.received[i].payload, pattern(262144, i));
}

TEST(Association, UnorderedZeroRetransmitMessagesAreDroppedNotRetransmitted) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.client.association->open_stream(1, {true, ReliabilityType::Retransmits, 0}).ok());
  // The loss starts after the handshake and affects only the client's direction, so
  // acknowledgements return intact. The fixed seed belongs to the link's configuration, next to
  // the 10 % loss.
  netsim::LinkConfig lossy = short_link();
  lossy.loss = 0.1;
  lossy.seed = 7;
  pair.to_server.set_config(lossy);

  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    base::Bytes payload = pattern(1000, static_cast<std::uint8_t>(i));
    // The index runs from 0 to 199 and fits in one byte, so the first byte identifies the message
    // when duplicates are looked for below.
    payload[0] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(pair.client.association->send(pair.now, 1, kBinary, payload).ok());
  }
  // Stream 2 was not opened with the partial reliability of stream 1, so the marker is repaired if
  // it is lost.
  ASSERT_TRUE(pair.client.association->send(pair.now, 2, 51, base::as_bytes("marker")).ok());
  pair.drain();
  const base::Instant marker_sent = pair.now;
  auto marker_arrived = [&] {
    return std::any_of(pair.server.received.begin(), pair.server.received.end(),
                       [](const Message& m) { return m.stream_id == 2; });
  };
  ASSERT_TRUE(pair.run_until(marker_arrived, 20s));
  // The marker waits for no retransmission of the abandoned messages.
  EXPECT_LT(pair.now - marker_sent, 5s);
  // Every message is either delivered or abandoned: nothing stays buffered.
  ASSERT_TRUE(pair.run_until([&] { return pair.client.association->buffered_amount(1) == 0; }, 300s));
  // The condition never holds, so this just lets 5 more seconds pass, giving a late copy the
  // chance to arrive and be caught as a duplicate.
  pair.run_until([] { return false; }, 5s);

  std::set<int> seen;
  for (const Message& m : pair.server.received) {
    if (m.stream_id != 1) continue;
    EXPECT_TRUE(m.unordered);
    EXPECT_TRUE(seen.insert(m.payload[0]).second) << "duplicate " << int(m.payload[0]);
  }
  // A 1000-byte message fits in one packet of at most 1200 bytes and two do not, so each lost
  // packet costs one message. At 10 % loss about 180 of 200 should arrive; the bounds, above 100
  // and below 200, leave room for chance while still demanding at least one loss.
  EXPECT_GT(seen.size(), kCount / 2u);
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kCount));  // the lost ones never came back
}

// contains() says whether a packet carries these bytes (a DATA chunk's payload is sent as is).
bool contains(const base::Bytes& packet, const base::Bytes& needle) {
  // The needle must lie whole within one packet: a message split into fragments would not be
  // found.
  return std::search(packet.begin(), packet.end(), needle.begin(), needle.end()) != packet.end();
}

TEST(Association, AMessageSentReliablyOnAPartiallyReliableStreamIsRepaired) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.client.association->open_stream(1, {true, ReliabilityType::Retransmits, 0}).ok());
  const base::ByteView control_text = base::as_bytes("control message that must arrive");
  const base::Bytes control(control_text.begin(), control_text.end());
  int dropped = 0;
  // The counter moves only for packets that carry the control text. The first finds 0 and is
  // dropped, leaving 1; the second finds 1, passes, and leaves 2. Testing the count before the
  // content would spend the single drop on an unrelated packet.
  pair.drop_to_server = [&](const base::Bytes& packet) { return contains(packet, control) && dropped++ == 0; };
  // The explicit default reliability applies to this message alone and overrides the stream's
  // unordered, zero-retransmit setting; the messages sent below without it keep the stream's own.
  ASSERT_TRUE(pair.client.association->send(pair.now, 1, 50, control, StreamReliability{}).ok());
  pair.drain();
  // Later traffic on the same stream reveals the loss (fast retransmission).
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pair.client.association->send(pair.now, 1, kBinary, pattern(200, static_cast<std::uint8_t>(i))).ok());
    pair.drain();
    pair.run_until([] { return false; }, 2ms);
  }
  ASSERT_TRUE(pair.run_until([&] {
    return std::any_of(pair.server.received.begin(), pair.server.received.end(),
                       [&](const Message& m) { return m.payload == control; });
  }, 5s));
  EXPECT_EQ(dropped, 2);  // the original was lost, the retransmission passed the filter
  for (const Message& m : pair.server.received) {
    if (m.payload == control) {
      EXPECT_FALSE(m.unordered);
      EXPECT_EQ(m.ppid, 50u);
    } else {
      EXPECT_TRUE(m.unordered);  // the stream's own setting for everything else
    }
  }
}

// A handshake packet lost on a path with a 20 ms round trip costs one initial retransmission
// timeout, not RFC 4960's three seconds.
TEST(Association, AHandshakeThatLosesOnePacketConnectsWithinThreeHundredMilliseconds) {
  constexpr std::uint8_t kInit = 1, kInitAck = 2, kCookieEcho = 10, kCookieAck = 11;
  struct Case {
    const char* name;
    bool from_client;
    std::uint8_t chunk;
  } cases[] = {{"INIT", true, kInit},
               {"INIT ACK", false, kInitAck},
               {"COOKIE ECHO", true, kCookieEcho},
               {"COOKIE ACK", false, kCookieAck}};
  netsim::LinkConfig link;
  link.delay = 10ms;
  // Returns the virtual time a fresh pair needs to connect, losing the first copy of the chosen
  // chunk if one is given. The filter refers to local variables of this call, which is fine
  // because the pair holding it is local too.
  auto time_to_connect = [&](std::optional<Case> lose) {
    AssociationPair pair({}, link);
    const base::Instant start = pair.now;
    int seen = 0;  // copies of the chosen chunk sent; the first is lost
    // The first chunk of a packet follows its 12-byte common header.
    auto filter = [&](const base::Bytes& packet) { return packet.size() > 12 && packet[12] == lose->chunk && ++seen == 1; };
    if (lose) (lose->from_client ? pair.drop_to_server : pair.drop_to_client) = filter;
    if (lose && lose->chunk == kInit) {
      // The constructor drained the INIT onto the link before a filter could be installed. Polling
      // as if the 10 ms delay had passed removes it without moving the pair's clock. Setting seen
      // to 1 then counts it as the lost copy, so the filter lets the retransmission through as
      // number 2.
      EXPECT_TRUE(pair.to_server.poll(pair.now + link.delay).has_value());  // sent at creation: take it off the link
      seen = 1;
    }
    EXPECT_TRUE(pair.connect());
    if (lose) {
      EXPECT_EQ(seen, 2);  // the original and one retransmission
    }
    return pair.now - start;
  };
  // The time without loss is subtracted from each case, so the 300 ms bound covers only what the
  // lost packet adds.
  const base::Duration clean = time_to_connect(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(time_to_connect(c) - clean, 300ms);
  }
}

TEST(Association, EachEndUsesItsOwnPort) {
  struct Case {
    const char* name;
    AssociationSettings client;
    AssociationSettings server;
    bool connects;
  } cases[] = {
      {"same port", {}, {}, true},
      {"different ports", {.port = 5000, .remote_port = 5001}, {.port = 5001, .remote_port = 5000}, true},
      {"client dials a port nobody listens on", {.port = 5000, .remote_port = 5002}, {.port = 5001, .remote_port = 5000},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssociationPair pair(c.client, c.server, short_link());
    // Either outcome ends the wait, so the case with the wrong port finishes when the client gives
    // up. The 120 s allow for its INIT retransmissions.
    ASSERT_TRUE(pair.run_until([&] {
      return (pair.client.has<Connected>() && pair.server.has<Connected>()) || pair.client.has<HandshakeFailed>();
    }, 120s));
    EXPECT_EQ(pair.client.has<Connected>(), c.connects);
    if (!c.connects) continue;
    ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(10, 3)).ok());
    pair.drain();
    EXPECT_TRUE(pair.run_until([&] { return pair.server.received.size() == 1; }, 2s));
  }
}

TEST(Association, AnIdleAssociationWakesOncePerSecondAndABusyOneEveryTenMilliseconds) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(1000, 1)).ok());
  pair.drain();
  EXPECT_EQ(*pair.client.association->poll_timeout() - pair.now, 10ms);  // data in flight
  ASSERT_TRUE(pair.run_until([&] {
    return pair.server.received.size() == 1 && pair.client.association->total_buffered_amount() == 0;
  }));
  // Acknowledged, and the acknowledgement the server owed is sent: both sides go quiet.
  pair.run_until([] { return false; }, 100ms);
  const std::size_t before = pair.timeouts_handled;
  pair.run_until([] { return false; }, 10s);
  // Ten seconds at one wake per second is 10 per side; 11 allows one more at the edge of the
  // interval, so both sides together may handle 22.
  EXPECT_LE(pair.timeouts_handled - before, 2u * 11);  // not 2 x 1000
  // The heartbeats still run and the association is alive.
  ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(10, 2)).ok());
  pair.drain();
  EXPECT_TRUE(pair.run_until([&] { return pair.server.received.size() == 2; }, 1s));
  EXPECT_FALSE(pair.client.has<Lost>() || pair.server.has<Lost>());
}

TEST(Association, BufferedAmountEventsFollowThreeHundredQueuedMessages) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  Association& a = *pair.client.association;
  // The 300 messages hold 4915200 bytes, far above the 1 MiB high mark. The amount therefore rises
  // through it once while filling and falls through the 256 KiB low mark once while emptying,
  // which is why exactly one event of each kind is expected.
  a.set_buffered_amount_high_threshold(0, 1 << 20);
  a.set_buffered_amount_low_threshold(0, 256 * 1024);
  constexpr std::size_t kSize = 16 * 1024;
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(a.send(pair.now, 0, kBinary, pattern(kSize, static_cast<std::uint8_t>(i))).ok());
  EXPECT_EQ(a.buffered_amount(0), kSize * kCount);  // a full stack buffer does not refuse the rest
  pair.drain();
  EXPECT_EQ(pair.client.count<BufferedAmountHigh>(), 1u);

  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == kCount && a.buffered_amount(0) == 0; }, 60s));
  // The decreases must add up to every byte queued. A missing one would leave a writer that keeps
  // its own count believing the buffer is still in use, and a double one would let it send too
  // much.
  std::uint64_t decreased = 0;
  for (const auto& e : pair.client.events) {
    if (auto* d = std::get_if<BufferedAmountDecreased>(&e)) decreased += d->bytes;
  }
  EXPECT_EQ(decreased, kSize * kCount);
  EXPECT_EQ(pair.client.count<BufferedAmountLow>(), 1u);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(pair.server.received[i].payload, pattern(kSize, static_cast<std::uint8_t>(i)));
}

TEST(Association, WriterWaitingOnAFullBufferAlwaysWakes) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  Association& a = *pair.client.association;
  constexpr std::uint64_t kLimit = 256 * 1024;  // the writer's own "send buffer full" limit
  constexpr std::size_t kSize = 60000;
  constexpr int kCount = 300;
  int sent = 0;
  std::size_t seen_events = 0;
  for (int round = 0; round < 100000 && sent < kCount; ++round) {
    // Four messages make 240000 bytes and fit under 262144; a fifth would make 300000, so the
    // writer stops and has to wait for a decrease.
    while (sent < kCount && a.buffered_amount(5) + kSize <= kLimit) {
      ASSERT_TRUE(a.send(pair.now, 5, kBinary, pattern(kSize, static_cast<std::uint8_t>(sent))).ok());
      ++sent;
    }
    pair.drain();
    // Wait for a decrease, as a blocked writer would; it must come while anything is buffered.
    const std::size_t before = seen_events;
    ASSERT_TRUE(pair.run_until([&] {
      for (; seen_events < pair.client.events.size(); ++seen_events) {
        if (std::holds_alternative<BufferedAmountDecreased>(pair.client.events[seen_events])) {
          // Returning skips the loop's own increment, so the cursor is moved past the event here.
          // Otherwise the next round would find the same event again and pass without waiting for
          // a new decrease.
          ++seen_events;
          return true;
        }
      }
      return false;
    }, 30s)) << "writer stalled after " << sent << " messages (" << before << ") server got " << pair.server.received.size()
             << " buffered " << a.buffered_amount(5);
  }
  EXPECT_EQ(sent, kCount);
  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == kCount; }, 30s));
}

TEST(Association, UnreadDataThrottlesThePeerUntilRead) {
  AssociationPair pair({}, short_link());
  // Events are still collected with this off; only the messages stay unread.
  pair.server.auto_read = false;
  ASSERT_TRUE(pair.connect());
  constexpr int kCount = 64;  // 4 MiB: four times the receive buffer
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(65536, i)).ok());
  pair.drain();
  pair.run_until([] { return false; }, 5s);
  EXPECT_GT(pair.client.association->buffered_amount(0), 2u << 20);  // the window closed
  // The flag takes effect when the next step drains: the messages are read, and any packet this
  // queues to reopen the window is sent in the same pass.
  pair.server.auto_read = true;
  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == kCount; }, 60s));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(pair.server.received[i].payload, pattern(65536, i));
}

// Data both ways through a bottleneck with a deep queue (a loopback peer whose process keeps up with
// 10 MB/s, or a slow uplink): each packet's time on the link, queueing included, stays within half
// the 100 ms minimum retransmission timeout, so that an acknowledgement that comes back behind the
// other way's data is still in time and the sender's timer finds nothing to resend. What a sender
// keeps out is bounded by its send buffer; with 1 MiB a packet waited some 60 ms here.
TEST(Association, DataBothWaysKeepsTheLinkQueueWithinHalfTheMinimumTimeout) {
  // At 80 Mbit/s the link carries 10 MB/s, and a full 8 MiB queue would take about 0.84 s to
  // empty. The queue is thus deep enough to break the 50 ms bound by far, and only the senders'
  // own restraint can keep it.
  netsim::LinkConfig link;
  link.delay = 100us;
  link.rate_bps = 80'000'000;
  link.queue_bytes = 8 << 20;  // as deep as a UDP socket's buffer: nothing is lost to it
  AssociationPair pair({}, link);
  ASSERT_TRUE(pair.connect());
  constexpr int kCount = 256;  // 4 MiB each way
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(16384, static_cast<std::uint8_t>(i))).ok());
    ASSERT_TRUE(pair.server.association->send(pair.now, 1, kBinary, pattern(16384, static_cast<std::uint8_t>(i))).ok());
  }
  pair.drain();
  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == kCount && pair.client.received.size() == kCount; }, 60s));
  // In 50 ms the link carries about 500000 bytes, so that is roughly the most that may ever stand
  // ahead of a packet.
  EXPECT_LT(pair.longest_transit, 50ms);
  // Without this check, packets dropped from the queue could make the transit times look short.
  EXPECT_EQ(pair.to_server.stats().queue_dropped + pair.to_client.stats().queue_dropped, 0u);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(pair.server.received[i].payload, pattern(16384, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(pair.client.received[i].payload, pattern(16384, static_cast<std::uint8_t>(i)));
  }
}

TEST(Association, StreamResetClosesOnlyThatStream) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  Association& a = *pair.client.association;
  Association& b = *pair.server.association;
  ASSERT_TRUE(a.send(pair.now, 0, kBinary, pattern(3000, 1)).ok());
  ASSERT_TRUE(a.send(pair.now, 2, kBinary, pattern(3000, 2)).ok());
  // The reset is requested with 3000 bytes on the stream still queued. They must be delivered
  // first, while new sends on it are refused at once, before the peer has heard of the reset.
  ASSERT_TRUE(a.reset_stream(pair.now, 0).ok());
  EXPECT_EQ(a.send(pair.now, 0, kBinary, pattern(10, 0)).error().message, "Stream closed");
  pair.drain();
  ASSERT_TRUE(pair.run_until([&] { return pair.server.has<StreamClosed>(); }));
  ASSERT_EQ(pair.server.count<StreamClosed>(), 1u);
  EXPECT_EQ(std::get<StreamClosed>(*std::find_if(pair.server.events.begin(), pair.server.events.end(), [](auto& e) {
              return std::holds_alternative<StreamClosed>(e);
            })).stream_id, 0);
  EXPECT_FALSE(pair.client.has<StreamClosed>());  // the side that closed reports it itself
  ASSERT_EQ(pair.server.received.size(), 2u);     // data sent before the reset still arrived
  // The reset closes the id for the peer's sends as well, although only the client asked for it.
  EXPECT_EQ(b.send(pair.now, 0, kBinary, pattern(10, 0)).error().message, "Stream closed");

  // The other stream carries on both ways.
  ASSERT_TRUE(a.send(pair.now, 2, kBinary, pattern(100, 3)).ok());
  ASSERT_TRUE(b.send(pair.now, 2, kBinary, pattern(100, 4)).ok());
  pair.drain();
  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == 3 && pair.client.received.size() == 1; }));

  // Once both directions are reset the id can carry a new channel.
  ASSERT_TRUE(pair.run_until([&] { return a.send(pair.now, 0, kBinary, pattern(10, 5)).ok(); }));
  // The condition above is the send itself, tried once per step until the id is free again. It
  // stops at the first success, so exactly one message is queued, and this drain puts it on the
  // link.
  pair.drain();
  ASSERT_TRUE(pair.run_until([&] { return pair.server.received.size() == 4; }));
  EXPECT_EQ(pair.server.received.back().stream_id, 0);
}

TEST(Association, AbortByThePeerIsReportedAsLost) {
  AssociationPair pair({}, short_link());
  ASSERT_TRUE(pair.connect());
  pair.client.association->close(pair.now);
  EXPECT_EQ(pair.client.association->state(), AssociationState::Closed);
  // Events are collected only by drain(), so the right-hand side runs it when Drained has not been
  // gathered yet. That same drain puts the client's last packets on the link, which is how the
  // server learns of the close.
  EXPECT_TRUE(pair.client.has<Drained>() || (pair.drain(), pair.client.has<Drained>()));
  EXPECT_FALSE(pair.client.has<Lost>());
  EXPECT_EQ(pair.client.association->send(pair.now, 0, kBinary, pattern(1, 0)).error().message, "association closed");
  ASSERT_TRUE(pair.run_until([&] { return pair.server.has<Lost>() && pair.server.has<Drained>(); }));
  EXPECT_EQ(pair.server.association->state(), AssociationState::Closed);
  // A closed association asks for no further wake-up, so its driver has no timer left to serve.
  EXPECT_FALSE(pair.server.association->poll_timeout().has_value());
}

TEST(Association, LossIsReportedWhileTheOwnerIsNotReading) {
  AssociationPair pair({}, short_link());
  pair.server.auto_read = false;
  ASSERT_TRUE(pair.connect());
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(65536, i)).ok());
  pair.drain();
  pair.run_until([] { return false; }, 3s);  // the server holds all it may; the rest waits in the stack
  pair.client.association->close(pair.now);
  // The loss must surface although the server never reads: a notification queued behind the unread
  // data would otherwise stay hidden.
  ASSERT_TRUE(pair.run_until([&] { return pair.server.has<Lost>(); }));
  EXPECT_TRUE(pair.server.has<Drained>());
  // What was read off the stack before the loss can still be taken.
  EXPECT_TRUE(pair.server.association->read(0).has_value());
}

TEST(Association, SilentPeerEndsInLostAndUnansweredInitInHandshakeFailed) {
  {
    AssociationPair pair({}, short_link());
    ASSERT_TRUE(pair.connect());
    netsim::LinkConfig dead;
    dead.loss = 1.0;
    pair.to_server.set_config(dead);
    pair.to_client.set_config(dead);
    ASSERT_TRUE(pair.client.association->send(pair.now, 0, kBinary, pattern(100, 0)).ok());
    pair.drain();
    // The client has unacknowledged data to time out on, but the server sent none and can notice
    // the silence only through its own probing of the path, so both are awaited, with a generous
    // limit of virtual time.
    ASSERT_TRUE(pair.run_until([&] { return pair.client.has<Lost>() && pair.server.has<Lost>(); }, 900s));
    EXPECT_TRUE(pair.client.has<Drained>());
  }
  {
    netsim::LinkConfig dead;
    dead.loss = 1.0;
    // With the link dead from the start, even the INIT sent during construction is lost, so the
    // client must report a failed handshake and not the loss of a connection it never had.
    AssociationPair pair({}, dead);
    ASSERT_TRUE(pair.run_until([&] { return pair.client.has<HandshakeFailed>(); }, 900s));
    EXPECT_FALSE(pair.client.has<Connected>());
    EXPECT_TRUE(pair.client.has<Drained>());
  }
}

TEST(Association, SeveralAssociationsShareTheStackWithoutTimerThreads) {
  const std::size_t threads_before = thread_names().size();
  AssociationPair first({}, short_link());
  AssociationPair second({}, short_link());
  second.now = first.now;
  ASSERT_TRUE(first.connect());
  // Each pair has its own clock, but the stack's timers run for all associations together. The
  // second pair therefore takes over the time the first has reached before it goes on.
  second.now = first.now;
  ASSERT_TRUE(second.connect());
  // Both pairs use the same stream, size and default ports; only the seeds differ, so data routed
  // to the wrong association shows in the payload.
  ASSERT_TRUE(first.client.association->send(first.now, 1, kBinary, pattern(2000, 1)).ok());
  ASSERT_TRUE(second.client.association->send(second.now, 1, kBinary, pattern(2000, 2)).ok());
  first.drain();
  second.drain();
  ASSERT_TRUE(first.run_until([&] { return first.server.received.size() == 1; }));
  ASSERT_TRUE(second.run_until([&] { return second.server.received.size() == 1; }));
  EXPECT_EQ(first.server.received[0].payload, pattern(2000, 1));
  EXPECT_EQ(second.server.received[0].payload, pattern(2000, 2));
  EXPECT_TRUE(first.client.received.empty());

  // usrsctp in no-threads mode keeps only its idle iterator thread: no timer or receive thread.
  const std::vector<std::string> names = thread_names();
  EXPECT_LE(names.size(), threads_before + 1);
  for (const std::string& name : names) EXPECT_EQ(name.find("SCTP timer"), std::string::npos);
}

TEST(Association, PairsDrivenFromTwoThreadsStayApart) {
  // One virtual clock for the process, as the stack's timers are process-wide: each thread moves it on.
  std::atomic<std::int64_t> clock_ms{1000};
  constexpr int kCount = 200;
  auto run = [&](std::uint8_t seed, std::vector<Message>& received) {
    // The atomic increment gives each call its own millisecond, later than any handed out before
    // on either thread; the first call yields 1001.
    auto now = [&] { return base::Instant{} + std::chrono::milliseconds(clock_ms.fetch_add(1) + 1); };
    auto server = std::move(Association::create(Role::Server, {}, now())).value();
    auto client = std::move(Association::create(Role::Client, {}, now())).value();
    int sent = 0;
    for (int round = 0; round < 200000 && received.size() < kCount; ++round) {
      const base::Instant t = now();
      if (client->state() == AssociationState::Connected && sent < kCount &&
          client->buffered_amount(seed) < 256 * 1024) {
        base::Bytes payload = pattern(3000, seed);
        payload[0] = static_cast<std::uint8_t>(sent++);
        // Leaving early keeps the received list short, which the size check after the threads have
        // ended reports.
        if (!client->send(t, seed, kBinary, payload).ok()) return;
      }
      while (auto p = client->poll_transmit()) server->handle_receive(t, *p);
      while (auto p = server->poll_transmit()) client->handle_receive(t, *p);
      client->handle_timeout(t);
      server->handle_timeout(t);
      while (client->poll_event()) {
      }
      while (server->poll_event()) {
      }
      while (auto m = server->read(seed)) received.push_back(std::move(*m));
    }
  };
  std::vector<Message> first, second;
  {
    // Each thread writes only its own vector, and the jthread destructors join at the end of this
    // block, so the checks below read them with no lock.
    std::jthread a([&] { run(1, first); });
    std::jthread b([&] { run(2, second); });
  }
  for (auto* got : {&first, &second}) {
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kCount));
    const std::uint16_t stream = got == &first ? 1 : 2;
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ((*got)[i].stream_id, stream);
      EXPECT_EQ((*got)[i].payload[0], static_cast<std::uint8_t>(i));
      // The second byte is the seed plus 7: 8 on stream 1 and 9 on stream 2. It tells whose
      // message this is, as the first byte was overwritten with the index.
      EXPECT_EQ((*got)[i].payload[1], pattern(3000, static_cast<std::uint8_t>(stream))[1]);
    }
  }
}

}  // namespace
}  // namespace rtc::sctp
