/*
 * Exercises the bounded queues and the small shared state between the engine's callers and its
 * tasks: channel send queues, event and video queues, the set of known candidates and the wake-up
 * with a timeout. The objects are driven directly, with no engine or peer, and on one thread
 * except where frames are pushed while an inlet goes in. What separates the queues is the
 * behaviour at the limit, where some refuse the new item and others give up the oldest, and the
 * counters show which happened.
 */
#include "channel_queue.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "manual_executor.hpp"
#include "transport_shared.hpp"

namespace transport {
namespace {

using node::ChannelKind;

// The second byte tells messages apart. Indexes are cast to one byte, so even 256 messages in a
// row (0 to 255) stay distinct.
base::Bytes msg(std::uint8_t n) { return base::Bytes{1, n}; }

// These kinds must not lose a message silently: at capacity push() fails, and the caller learns it
// from the error.
TEST(ChannelQueue, RefusingQueuesFailWhenFull) {
  struct Case {
    ChannelKind kind;
    std::size_t capacity;
    const char* error;
  };
  const Case cases[] = {
      {ChannelKind::Control, 256, "control send queue full (capacity 256)"},
      {ChannelKind::InputReliable, 256, "input-reliable send queue full (capacity 256)"},
      {ChannelKind::Chat, 64, "chat send queue full (capacity 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ChannelQueue queue(queue_spec(c.kind));
    for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_TRUE(queue.push(msg(static_cast<std::uint8_t>(i))).ok());
    auto refused = queue.push(msg(0xFF));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.error);
    // A refused message counts as dropped but not as enqueued, so enqueued() stays at the
    // capacity.
    EXPECT_EQ(queue.dropped(), 1u);
    EXPECT_EQ(queue.depth(), c.capacity);
    EXPECT_EQ(queue.enqueued(), c.capacity);
    EXPECT_EQ(queue.pop(), msg(0));  // the oldest is still first
  }
}

// For these kinds a newer message is worth more than an old one: push() still succeeds at capacity
// and discards the oldest.
TEST(ChannelQueue, ReplacingQueuesDropTheOldest) {
  struct Case {
    ChannelKind kind;
    std::size_t capacity;
  };
  for (const auto& c : {Case{ChannelKind::InputFast, 32}, Case{ChannelKind::Cursor, 8}}) {
    SCOPED_TRACE(protocol::to_string(c.kind));
    ChannelQueue queue(queue_spec(c.kind));
    // The bound is inclusive, so this is one push more than fits: 33 for a capacity of 32, 9 for
    // 8.
    for (std::size_t i = 0; i <= c.capacity; ++i) ASSERT_TRUE(queue.push(msg(static_cast<std::uint8_t>(i))).ok());
    EXPECT_EQ(queue.depth(), c.capacity);
    EXPECT_EQ(queue.replaced(), 1u);
    // Enqueued counts each accepted push, including the one that displaced a message; depth and
    // high water never pass the capacity.
    EXPECT_EQ(queue.enqueued(), c.capacity + 1);
    EXPECT_EQ(queue.high_water(), c.capacity);
    EXPECT_EQ(queue.dropped(), 0u);
    EXPECT_EQ(queue.pop(), msg(1));  // message 0 was replaced
  }
}

// A message taken out can go back to the front, which lets a writer retry it without changing the
// order.
TEST(ChannelQueue, PopPutBackAndCounters) {
  ChannelQueue queue(queue_spec(ChannelKind::Control));
  ASSERT_TRUE(queue.push(msg(1)).ok());
  ASSERT_TRUE(queue.push(msg(2)).ok());
  auto first = queue.pop();
  ASSERT_TRUE(first);
  queue.put_back(std::move(*first));  // a full send buffer: it keeps its place
  EXPECT_EQ(queue.pop(), msg(1));
  EXPECT_EQ(queue.pop(), msg(2));
  EXPECT_FALSE(queue.pop());
  EXPECT_EQ(queue.dequeued(), 3u);  // the message put back counts again
  EXPECT_EQ(queue.high_water(), 2u);
}

TEST(ChannelQueue, DepthTrailRecordsChangesOnly) {
  ChannelQueue queue(queue_spec(ChannelKind::Control));
  ASSERT_TRUE(queue.push(msg(1)).ok());     // 1
  ASSERT_TRUE(queue.push(msg(2)).ok());     // 2
  ASSERT_TRUE(queue.pop());                 // 1
  auto trail = queue.take_trail();
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].depth, 1u);
  EXPECT_EQ(trail[1].depth, 2u);
  EXPECT_EQ(trail[2].depth, 1u);
  // Only "not later" is required, because two changes may fall on the same clock reading.
  EXPECT_LE(trail[0].at_ns, trail[2].at_ns);
  EXPECT_EQ(trail[0].channel, ChannelKind::Control);
  // Taking the trail empties it, so a depth change is handed out once.
  EXPECT_TRUE(queue.take_trail().empty());

  // The same depth twice in a row is one entry: a replacing push leaves the depth as it was.
  ChannelQueue cursor(queue_spec(ChannelKind::Cursor));
  // Eight pushes give depths 1 to 8, hence eight entries; the five replacing pushes below add
  // none.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cursor.push(msg(1)).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cursor.push(msg(2)).ok());  // replacing at depth 8
  EXPECT_EQ(cursor.take_trail().size(), 8u);
}

TEST(ChannelQueue, DepthTrailKeepsTheNewest64) {
  ChannelQueue queue(queue_spec(ChannelKind::Control));
  // The trail holds 64 entries: 70 changes evict the first 6, so what remains runs from depth 7 to
  // depth 70.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(queue.push(msg(1)).ok());  // depths 1..70
  EXPECT_EQ(queue.trail_evicted(), 6u);
  auto trail = queue.take_trail();
  ASSERT_EQ(trail.size(), 64u);
  EXPECT_EQ(trail.front().depth, 7u);
  EXPECT_EQ(trail.back().depth, 70u);
}

TEST(ChannelQueue, StatsAndTrailsCoverTheFourQueuedKinds) {
  auto queues = new_channel_queues();
  // The index is the channel kind: 0 control, 3 cursor, 4 chat. The figures have four places, so
  // chat stays out of both depths and trails.
  ASSERT_TRUE(queues[0]->push(msg(1)).ok());
  ASSERT_TRUE(queues[3]->push(msg(1)).ok());
  ASSERT_TRUE(queues[3]->push(msg(2)).ok());
  ASSERT_TRUE(queues[4]->push(msg(1)).ok());  // chat: outside the figures
  const auto stats = queue_stats_of(queues);
  EXPECT_EQ(stats.depth, (std::array<std::uint32_t, 4>{1, 0, 0, 2}));
  EXPECT_EQ(stats.capacity, (std::array<std::uint32_t, 4>{256, 32, 256, 8}));
  EXPECT_EQ(stats.enqueued, (std::array<std::uint64_t, 4>{1, 0, 0, 2}));
  const auto trail = take_depth_trails(queues);
  // One entry for control and two for cursor, grouped by channel in index order.
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].channel, ChannelKind::Control);
  EXPECT_EQ(trail[1].channel, ChannelKind::Cursor);
  EXPECT_EQ(trail[2].channel, ChannelKind::Cursor);
}

TEST(TransportShared, EventQueueKeepsTheNewest256) {
  TransportShared shared;
  // The oldest events give way: 300 pushed less 256 kept is 44 dropped, so the first one left is
  // number 44.
  for (int i = 0; i < 300; ++i) shared.push_event(node::TransportEvent::Error{std::to_string(i)});
  EXPECT_EQ(shared.event_count(), 256u);
  EXPECT_EQ(shared.events_dropped.load(), 44u);
  auto first = shared.pop_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_if<node::TransportEvent::Error>()->text, "44");
}

TEST(TransportShared, ReadyOnceWhenTheFourChannelsAreOpen) {
  TransportShared shared;
  EXPECT_FALSE(shared.mark_open(ChannelKind::Control));
  // Chat is not one of the four that readiness waits for, so opening it changes nothing.
  EXPECT_FALSE(shared.mark_open(ChannelKind::Chat));
  EXPECT_FALSE(shared.mark_open(ChannelKind::InputFast));
  EXPECT_FALSE(shared.mark_open(ChannelKind::Cursor));
  // A repeated open does not count as another channel; only the last of the four to open returns
  // true, and later repeats return false.
  EXPECT_FALSE(shared.mark_open(ChannelKind::Cursor));
  EXPECT_TRUE(shared.mark_open(ChannelKind::InputReliable));
  EXPECT_FALSE(shared.mark_open(ChannelKind::InputReliable));
  EXPECT_FALSE(shared.mark_open(ChannelKind::Control));
}

TEST(TransportShared, VideoQueueKeepsTheNewestFrames) {
  TransportShared shared;
  // One frame more than the queue holds, so frame 0 is dropped and frame 1 comes out first. The
  // dropped frame still counts as received.
  for (std::uint64_t id = 0; id < kVideoQueueCapacity + 1; ++id) {
    node::ReceivedVideoFrame frame;
    frame.frame_id = id;
    frame.data = {0, 0, 0, 1, 0x41};
    shared.push_video(std::move(frame));
  }
  EXPECT_EQ(shared.video_frames_dropped.load(), 1u);
  EXPECT_EQ(shared.video_frames_received.load(), kVideoQueueCapacity + 1);
  EXPECT_EQ(shared.pop_video()->frame_id, 1u);
  // A loss notice (no data) is queued like a frame but is no frame received.
  shared.push_video(node::ReceivedVideoFrame{});
  EXPECT_EQ(shared.video_frames_received.load(), kVideoQueueCapacity + 1);
}

// An inlet takes what waited in the queue before the frames after it, and nothing once it is replaced;
// a loss notice goes the same way. Frames pushed while the inlet is being installed from another
// thread still reach it in order, with none left behind in the queue.
TEST(TransportShared, VideoInletKeepsTheOrderAcrossItsInstallAndRemoval) {
  TransportShared shared;
  int wakes = 0;
  // Counts wake-ups, to tell a queued frame from one handed straight to the inlet.
  shared.set_waker([&] { ++wakes; });
  const auto frame = [](std::uint64_t id) {
    node::ReceivedVideoFrame f;
    f.frame_id = id;
    f.data = {0, 0, 0, 1, 0x41};
    return f;
  };
  shared.push_video(frame(1));
  shared.push_video(frame(2));
  EXPECT_EQ(wakes, 2);

  std::vector<std::optional<std::uint64_t>> first;
  shared.set_video_inlet([&](node::ReceivedVideoFrame f) { first.push_back(f.frame_id); });
  shared.push_video(frame(3));
  shared.push_video(node::ReceivedVideoFrame{});  // a loss notice
  // Frames 1 and 2 waited in the queue and come first, then 3 and the notice, which has no frame
  // id.
  EXPECT_EQ(first, (std::vector<std::optional<std::uint64_t>>{1u, 2u, 3u, std::nullopt}));
  EXPECT_EQ(wakes, 2) << "a frame handed to the inlet wakes nobody";
  EXPECT_FALSE(shared.pop_video());

  // An empty function removes the inlet, and the next frame is queued for polling again.
  shared.set_video_inlet({});
  shared.push_video(frame(4));
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(shared.pop_video()->frame_id, 4u);
  // Frames 1 to 4 count whichever way they went; the loss notice does not.
  EXPECT_EQ(shared.video_frames_received.load(), 4u);

  // A receive thread pushing while the inlet goes in: every frame once, in order.
  std::vector<std::uint64_t> seen;
  std::mutex seen_mutex;
  // No more frames than the queue holds, so none is dropped even if all are pushed before the
  // inlet is installed.
  std::jthread pusher([&] {
    for (std::uint64_t id = 10; id < 10 + kVideoQueueCapacity; ++id) shared.push_video(frame(id));
  });
  shared.set_video_inlet([&](node::ReceivedVideoFrame f) {
    // The inlet may run on the pushing thread or on the installing one, so the list needs a lock.
    std::lock_guard lock(seen_mutex);
    seen.push_back(*f.frame_id);
  });
  // All pushes must be over before the list is compared.
  pusher.join();
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), kVideoQueueCapacity);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 10 + i);
  EXPECT_FALSE(shared.pop_video());
}

TEST(CandidateSet, StartsOverPast128) {
  CandidateSet set;
  for (int i = 0; i < 128; ++i) set.remember("c" + std::to_string(i));
  EXPECT_EQ(set.size(), 128u);
  // The set does not evict one by one: text 129 clears it and is then the only one remembered.
  set.remember("c128");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.contains("c128"));
  EXPECT_FALSE(set.contains("c0"));
}

TEST(Notifier, PermitTimeoutAndReplacement) {
  testing::ManualExecutor executor;
  Notifier notifier;
  int woke = 0;

  notifier.notify();  // nobody waits: one permit is kept
  notifier.notify();  // still one
  notifier.wait(executor, std::chrono::milliseconds(50), [&] { ++woke; });
  executor.run_ready();
  EXPECT_EQ(woke, 1);
  notifier.wait(executor, std::chrono::milliseconds(50), [&] { ++woke; });
  executor.run_ready();
  EXPECT_EQ(woke, 1);  // the permit was used up
  EXPECT_TRUE(notifier.waiting());
  // The 50 ms wait fires at exactly 50: nothing at 49, then the timeout one millisecond later.
  executor.advance(std::chrono::milliseconds(49));
  EXPECT_EQ(woke, 1);
  executor.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(woke, 2);  // the timeout

  int replaced = 0;
  // A second wait() takes the place of the first, whose callback is then never called, neither by
  // the notify nor by its timer.
  notifier.wait(executor, std::chrono::milliseconds(50), [&] { ++replaced; });
  notifier.wait(executor, std::chrono::milliseconds(50), [&] { ++woke; });
  notifier.notify();
  executor.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(woke, 3);  // woken once by the notify, not again by its timer
}

}  // namespace
}  // namespace transport
