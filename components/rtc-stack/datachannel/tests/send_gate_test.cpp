#include "rtc/datachannel/send_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::datachannel {
namespace {

// A channel that takes every message it is handed and never hears an acknowledgement: its buffered
// amount only grows. The ticket is the send's number; `outcomes` records each one's fate in the order
// the gate decided them.
struct FakeChannel {
  SendGate<int> gate;
  std::uint64_t buffered = 0;
  std::vector<std::pair<int, std::string>> outcomes;  // ticket, "sent" or the refusal's message

  void drain() {
    while (auto step = gate.poll(buffered)) {
      if (auto* release = std::get_if<SendGate<int>::Release>(&*step)) {
        buffered += release->message.size();
        outcomes.emplace_back(release->ticket, "sent");
      } else {
        auto& refusal = std::get<SendGate<int>::Refusal>(*step);
        EXPECT_EQ(refusal.error.code, base::ErrorCode::State);
        outcomes.emplace_back(refusal.ticket, refusal.error.message);
      }
    }
  }
  void send(int ticket, std::size_t size) {
    gate.submit(ticket, base::Bytes(size, 0x61));
    drain();
  }
};

using Outcomes = std::vector<std::pair<int, std::string>>;

TEST(SendGate, SendsMadeWhileOpeningWaitAndGoInOrderOnceOpen) {
  FakeChannel channel;
  channel.send(1, 10);
  channel.send(2, 0);
  channel.send(3, 20);
  EXPECT_TRUE(channel.outcomes.empty());
  EXPECT_EQ(channel.gate.queued(), 3u);
  channel.gate.open();
  channel.drain();
  EXPECT_EQ(channel.outcomes, (Outcomes{{1, "sent"}, {2, "sent"}, {3, "sent"}}));
  EXPECT_EQ(channel.buffered, 30u);
  channel.send(4, 5);  // once open, a send goes at once
  EXPECT_EQ(channel.outcomes.back(), (std::pair<int, std::string>{4, "sent"}));
}

TEST(SendGate, AClosedChannelRefusesWhatWaitedAndEverySendAfter) {
  for (const bool opened_first : {false, true}) {
    SCOPED_TRACE(opened_first ? "closed after opening" : "closed while opening");
    FakeChannel channel;
    if (opened_first) {
      channel.gate.open();
      channel.send(1, 10);
    } else {
      channel.send(1, 10);
      channel.send(2, 10);
    }
    channel.gate.close();
    channel.drain();
    channel.gate.open();  // an open reported after the close changes nothing
    channel.send(3, 10);
    const Outcomes expected = opened_first ? Outcomes{{1, "sent"}, {3, kSendChannelClosed}}
                                           : Outcomes{{1, kSendChannelClosed}, {2, kSendChannelClosed}, {3, kSendChannelClosed}};
    EXPECT_EQ(channel.outcomes, expected);
    EXPECT_EQ(channel.gate.state(), SendGateState::Closed);
  }
}

TEST(SendGate, AnOpenChannelRefusesAMessageThatWouldPassTheSendBufferLimit) {
  struct Case {
    const char* name;
    std::uint64_t buffered;
    std::size_t size;
    bool taken;
  };
  constexpr std::uint64_t kLimit = kSendBufferLimit;
  const Case cases[] = {
      {"empty buffer takes a message above the limit", 0, kLimit + 1, true},
      {"filling the buffer to the limit", kLimit - 10, 10, true},
      {"one byte past the limit", kLimit - 10, 11, false},
      {"a full buffer refuses even an empty message", kLimit + 1, 0, false},
      {"one byte waiting and a message of the whole limit", 1, kLimit, false},
      {"one byte waiting and a message one short of the limit", 1, kLimit - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel channel;
    channel.gate.open();
    channel.buffered = c.buffered;
    channel.send(1, c.size);
    ASSERT_EQ(channel.outcomes.size(), 1u);
    EXPECT_EQ(channel.outcomes[0].second, c.taken ? "sent" : kSendBufferFull);
  }
}

TEST(SendGate, SendsThatWaitedMeetTheLimitWithWhatWentBeforeThem) {
  // Three sends of 600 KiB made before the channel opened: the first fills the buffer, the second
  // would pass the limit behind it, and the small third one still fits.
  FakeChannel channel;
  channel.send(1, 600 * 1024);
  channel.send(2, 600 * 1024);
  channel.send(3, 1024);
  channel.gate.open();
  channel.drain();
  EXPECT_EQ(channel.outcomes, (Outcomes{{1, "sent"}, {2, kSendBufferFull}, {3, "sent"}}));
}

}  // namespace
}  // namespace rtc::datachannel
