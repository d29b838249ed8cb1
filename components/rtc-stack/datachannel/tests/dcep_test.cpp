/*
 * Checks the control messages of a data channel against exact bytes and error texts, then the
 * choice of channel type and stream id, and finally the channel object that uses them. The channel
 * tests do no network work: they take queued output with poll_outgoing, feed input through
 * handle_message and read delivered data with poll_message. Both queues hold state between calls,
 * so a test must take the entry queued at setup before it can look at what a later call queued.
 */
#include "rtc/datachannel/dcep.hpp"

#include <gtest/gtest.h>

#include <set>

#include "rtc/datachannel/data_channel.hpp"
#include "rtc/datachannel/payload_protocol.hpp"
#include "rtc/datachannel/stream_id.hpp"

namespace rtc::datachannel {
namespace {

// Takes ints so that hex values and character literals can share one list without narrowing
// errors; each value keeps only its low eight bits.
base::Bytes bytes(std::initializer_list<int> values) {
  base::Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Dcep, OpenAndAckHaveTheRfc8832Layout) {
  const DataChannelOpen open{ChannelType::PartialReliableRexmitUnordered, 256, 0x01020304, "input-fast", "p"};
  // Multi-byte fields are big-endian: 0x01 0x00 is the priority 256, then four bytes of parameter.
  // Both lengths come before either string: 0x00 0x0A is the 10 characters of "input-fast" and
  // 0x00 0x01 the single "p". The strings follow back to back with no terminator.
  const base::Bytes expected = bytes({0x03, 0x81, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x01,
                                      'i', 'n', 'p', 'u', 't', '-', 'f', 'a', 's', 't', 'p'});
  EXPECT_EQ(encode(open), expected);
  auto parsed = parse_dcep(expected);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(std::get<DataChannelOpen>(*parsed), open);

  EXPECT_EQ(encode(DataChannelAck{}), bytes({0x02}));
  ASSERT_TRUE(parse_dcep(bytes({0x02})).ok());
  EXPECT_TRUE(std::holds_alternative<DataChannelAck>(*parse_dcep(bytes({0x02}))));

  // The two control messages that stay inside the process.
  EXPECT_EQ(encode(ThresholdControl{true, 0x00010000}), bytes({0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
  // The second byte is the flag and the last four are the threshold, so 0, 0, 1, 0 reads as 256.
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<ThresholdControl>(*parse_dcep(bytes({0x00, 0x00, 0, 0, 1, 0}))), (ThresholdControl{false, 256}));
  EXPECT_EQ(encode(CloseControl{}), bytes({0x01}));
}

TEST(Dcep, MalformedMessagesAreRefusedWithTheirReason) {
  // The counts in the length errors leave out what was already consumed. Three bytes starting with
  // 0x03 give "actual: 2", because the type byte is gone and 11 more are needed. In the last row
  // the lengths 3 and 2 ask for 5 bytes of text, but only 4 follow the header.
  struct Case {
    base::Bytes input;
    const char* message;
  } cases[] = {
      {{}, "DataChannel message is not long enough to determine type: (expected: 1, actual: 0)"},
      {bytes({0x04}), "Unknown MessageType 4"},
      {bytes({0xFF, 0}), "Unknown MessageType 255"},
      {bytes({0x03, 0x00, 0x01}), "DataChannel message is not long enough to determine type: (expected: 11, actual: 2)"},
      {bytes({0x03, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Unknown ChannelType 5"},
      {bytes({0x03, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Unknown ChannelType 131"},
      {bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 'a', 'b', 'c', 'd'}),
       "DataChannel message is not long enough to determine type: (expected: 5, actual: 4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = parse_dcep(c.input);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(Dcep, ChannelTypesFollowTheReliabilityOptions) {
  // An absent retransmit count differs from a count of 0, which still selects a partially reliable
  // type. When both options are set the count wins: 2 and 150 give the Rexmit type with parameter
  // 2, and the lifetime is dropped.
  struct Case {
    bool ordered;
    std::optional<std::uint16_t> retransmits;
    std::optional<std::uint16_t> lifetime;
    ChannelType type;
    std::uint32_t parameter;
    // The first member is the unordered flag, so it is the inverse of `ordered` in each row.
    sctp::StreamReliability stream;
  } cases[] = {
      {true, {}, {}, ChannelType::Reliable, 0, {false, sctp::ReliabilityType::Reliable, 0}},
      {false, {}, {}, ChannelType::ReliableUnordered, 0, {true, sctp::ReliabilityType::Reliable, 0}},
      {true, 3, {}, ChannelType::PartialReliableRexmit, 3, {false, sctp::ReliabilityType::Retransmits, 3}},
      {false, 0, {}, ChannelType::PartialReliableRexmitUnordered, 0, {true, sctp::ReliabilityType::Retransmits, 0}},
      {true, {}, 150, ChannelType::PartialReliableTimed, 150, {false, sctp::ReliabilityType::Lifetime, 150}},
      {false, {}, 150, ChannelType::PartialReliableTimedUnordered, 150, {true, sctp::ReliabilityType::Lifetime, 150}},
      {true, 2, 150, ChannelType::PartialReliableRexmit, 2, {false, sctp::ReliabilityType::Retransmits, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.type));
    const ChannelReliability r = channel_type_for(c.ordered, c.retransmits, c.lifetime);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.parameter, c.parameter);
    // Feeds the computed type and parameter back in, so the two mappings are checked against each
    // other as well as against the table.
    EXPECT_EQ(stream_reliability(r.type, r.parameter), c.stream);
  }
}

TEST(StreamId, FollowsTheDtlsRoleAndTheStreamLimit) {
  struct Case {
    const char* name;
    sctp::Role role;
    // The highest id below the limit is not handed out either: limit 3 allows 0 and 1 but refuses
    // 2, and limit 6 refuses 5 once 1 and 3 are taken.
    std::optional<std::uint16_t> limit;
    std::vector<std::uint16_t> taken;       // negotiated ids already in use
    // Must not exceed the size of `expected`, which the loop indexes up to this count.
    int channels;
    std::vector<std::uint16_t> expected;    // ids given in creation order
    bool exhausted;                         // the next channel meets "Max Data Channel ID"
  } cases[] = {
      {"client", sctp::Role::Client, {}, {}, 3, {0, 2, 4}, false},
      {"server", sctp::Role::Server, {}, {}, 3, {1, 3, 5}, false},
      {"negotiated 2 is skipped", sctp::Role::Client, {}, {2}, 2, {0, 4}, false},
      {"limit 3 leaves only 0", sctp::Role::Client, 3, {}, 1, {0}, true},
      {"limit 3 server gets 1", sctp::Role::Server, 3, {}, 1, {1}, true},
      {"limit 0", sctp::Role::Client, 0, {}, 0, {}, true},
      {"all odd ids taken", sctp::Role::Server, 6, {1, 3}, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::uint16_t> used(c.taken.begin(), c.taken.end());
    // Captures `used` by reference, so ids inserted in the loop below count as taken on the next
    // call; with a copy the allocator would be offered the same id again.
    auto in_use = [&](std::uint16_t id) { return used.contains(id); };
    for (int i = 0; i < c.channels; ++i) {
      auto id = allocate_stream_id(c.role, c.limit, in_use);
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(*id, c.expected[i]);
      used.insert(*id);
    }
    auto next = allocate_stream_id(c.role, c.limit, in_use);
    EXPECT_EQ(!next.ok(), c.exhausted);
    if (!next.ok()) {
      EXPECT_EQ(next.error().message, "Max Data Channel ID");
    }
  }
  EXPECT_EQ(stream_id_bound(std::nullopt), 65534u);
}

TEST(DataChannel, InitiatorOpensOnAckOrFirstData) {
  DataChannel channel = DataChannel::dial(4, ChannelConfig{"control", "", false});
  EXPECT_EQ(channel.state(), ChannelState::Connecting);
  // Dialing has already queued the OPEN, so no other call is needed before polling.
  auto open = channel.poll_outgoing();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->ppid, 50u);
  EXPECT_EQ(open->stream_id, 4);
  EXPECT_FALSE(open->negotiated);
  EXPECT_EQ(std::get<DataChannelOpen>(*parse_dcep(open->payload)).label, "control");
  ASSERT_TRUE(channel.handle_message(50, bytes({0x02})).ok());
  EXPECT_TRUE(channel.is_open());

  DataChannel eager = DataChannel::dial(6, ChannelConfig{"cursor", "", false});
  ASSERT_TRUE(eager.handle_message(53, bytes({1, 2})).ok());  // data before the ACK
  EXPECT_TRUE(eager.is_open());
  // The message that opened the channel is also delivered, not used up as a mere signal.
  EXPECT_EQ(eager.poll_message()->data, bytes({1, 2}));

  DataChannel negotiated = DataChannel::dial(8, ChannelConfig{"n", "", true});
  EXPECT_TRUE(negotiated.is_open());
  EXPECT_TRUE(negotiated.poll_outgoing()->negotiated);  // configures the stream, never sent
}

TEST(DataChannel, AcceptAnswersAnOpenWithAnAck) {
  const base::Bytes open = encode(DataChannelOpen{ChannelType::PartialReliableTimedUnordered, 256, 300, "chat", "x"});
  auto channel = DataChannel::accept(3, 50, open);
  ASSERT_TRUE(channel.ok());
  EXPECT_TRUE(channel->is_open());
  EXPECT_EQ(channel->config().label, "chat");
  EXPECT_EQ(channel->config().protocol, "x");
  EXPECT_TRUE(is_unordered(channel->config().channel_type));
  // Accepting queues the ACK itself, and the channel counts as open before that ACK is taken.
  auto ack = channel->poll_outgoing();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->payload, bytes({0x02}));
  EXPECT_EQ(ack->stream_id, 3);
  EXPECT_FALSE(channel->handle_message(50, open).ok());  // a second OPEN on the stream

  struct Refused {
    std::uint32_t ppid;
    base::Bytes payload;
  } refused[] = {
      {53, open},                                                   // not DCEP
      {50, bytes({0x02})},                                          // an ACK first
      {50, bytes({0x03, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},      // unknown channel type
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.ppid);
    EXPECT_FALSE(DataChannel::accept(3, r.ppid, r.payload).ok());
  }
  // The parser's own error text reaches the caller of accept unchanged.
  EXPECT_EQ(DataChannel::accept(3, 50, bytes({0x03, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).error().message,
            "Unknown ChannelType 7");
}

TEST(DataChannel, EmptyMessagesTravelAsOneZeroByte) {
  DataChannel channel = DataChannel::dial(0, ChannelConfig{"c", "", true});
  // Takes the stream configuration entry queued by dialing; otherwise the first poll in the loop
  // would return it instead of the written message.
  channel.poll_outgoing();
  // The ppid, not the payload, marks a message as empty: one zero byte under 56 or 57 reads back
  // as no data, while the same byte under 53 stays a one-byte message.
  struct Case {
    base::Bytes data;
    bool is_string;
    std::uint32_t ppid;
    base::Bytes wire;
  } cases[] = {
      {{}, true, 56, bytes({0})},
      {{}, false, 57, bytes({0})},
      {bytes({'h', 'i'}), true, 51, bytes({'h', 'i'})},
      {bytes({0}), false, 53, bytes({0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ppid);
    ASSERT_TRUE(channel.write(c.data, c.is_string).ok());
    auto out = channel.poll_outgoing();
    EXPECT_EQ(out->ppid, c.ppid);
    EXPECT_EQ(out->payload, c.wire);
    // The same channel plays the receiving side, so each row is checked in both directions.
    ASSERT_TRUE(channel.handle_message(c.ppid, c.wire).ok());
    auto in = channel.poll_message();
    EXPECT_EQ(in->is_string, c.is_string);
    EXPECT_EQ(in->data, c.data);
  }
  EXPECT_FALSE(channel.handle_message(99, bytes({1})).ok());
}

TEST(DataChannel, CloseQueuesOneCloseAndEndsTheChannel) {
  DataChannel channel = DataChannel::dial(2, ChannelConfig{"c", "", true});
  channel.poll_outgoing();
  channel.set_buffered_amount_low_threshold(1000);
  // Setting the threshold goes through the outgoing queue as a control message, in order with the
  // other entries.
  EXPECT_EQ(channel.poll_outgoing()->payload, encode(ThresholdControl{false, 1000}));
  channel.close();
  channel.close();
  EXPECT_EQ(channel.poll_outgoing()->payload, bytes({0x01}));
  EXPECT_FALSE(channel.poll_outgoing().has_value());
  EXPECT_EQ(channel.write(bytes({1}), false).error().message, "data channel closed");
  // Input after a close is still reported as ok, so a late message from the peer is not an error,
  // but nothing is delivered.
  ASSERT_TRUE(channel.handle_message(53, bytes({1})).ok());  // dropped
  EXPECT_FALSE(channel.poll_message().has_value());
}

}  // namespace
}  // namespace rtc::datachannel
