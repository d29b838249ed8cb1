#include "base/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using base::BoundedChannel;
using base::RecvOutcome;
using base::SendOutcome;
using namespace std::chrono_literals;

// Spins until `n` threads are blocked inside the channel, so a test acts only after its waiter waits.
template <class T>
void await_waiters(const BoundedChannel<T>& channel, std::size_t n) {
  while (channel.waiting() < n) std::this_thread::yield();
}

base::Instant far_future() { return base::monotonic_now() + 1h; }

TEST(BoundedChannel, RefusesWhenFullAndAfterEitherEndCloses) {
  BoundedChannel<int> full(2);
  EXPECT_EQ(full.try_send(1), SendOutcome::Sent);
  EXPECT_EQ(full.try_send(2), SendOutcome::Sent);
  EXPECT_EQ(full.try_send(3), SendOutcome::Full);
  EXPECT_EQ(full.send_until(3, base::monotonic_now() + 1ms), SendOutcome::Full);
  EXPECT_EQ(full.try_recv(), 1);
  EXPECT_EQ(full.try_send(3), SendOutcome::Sent);

  BoundedChannel<int> receiver_gone(4);
  receiver_gone.try_send(7);
  const auto left = receiver_gone.close_receiver();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front(), 7);
  EXPECT_EQ(receiver_gone.try_send(8), SendOutcome::Closed);
  EXPECT_FALSE(receiver_gone.send(8));

  BoundedChannel<int> sender_gone(4);
  sender_gone.try_send(5);
  sender_gone.close_sender();
  std::optional<int> out;
  EXPECT_EQ(sender_gone.try_recv(out), RecvOutcome::Item);
  EXPECT_EQ(out, 5);
  out.reset();
  EXPECT_EQ(sender_gone.try_recv(out), RecvOutcome::Closed);
  EXPECT_FALSE(out);

  BoundedChannel<int> both(4);
  both.try_send(9);
  both.close();
  EXPECT_TRUE(both.closed());
  EXPECT_EQ(both.try_send(10), SendOutcome::Closed);
  EXPECT_EQ(both.try_recv(), 9);  // what was queued stays for the receiver
  EXPECT_FALSE(both.recv_until(far_future()));
}

TEST(BoundedChannel, BlockedSenderProceedsWhenRoomIsMade) {
  BoundedChannel<int> channel(1);
  channel.try_send(1);
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = channel.send_until(2, far_future()) == SendOutcome::Sent; });
  await_waiters(channel, 1);
  EXPECT_EQ(channel.try_recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(channel.try_recv(), 2);
}

TEST(BoundedChannel, ClosingWakesEveryKindOfWaiter) {
  BoundedChannel<int> full(1);
  full.try_send(1);
  std::atomic<bool> refused{false};
  std::thread sender([&] { refused = !full.send(2); });
  await_waiters(full, 1);
  full.close_receiver();
  sender.join();
  EXPECT_TRUE(refused);

  BoundedChannel<int> empty(1);
  std::atomic<bool> got_nothing{false};
  std::thread receiver([&] { got_nothing = !empty.recv_until(far_future()); });
  await_waiters(empty, 1);
  empty.close_sender();
  receiver.join();
  EXPECT_TRUE(got_nothing);

  BoundedChannel<int> watched(1);
  std::atomic<bool> saw_close{false};
  std::thread watcher([&] { saw_close = watched.wait_sender_closed(1h); });
  await_waiters(watched, 1);
  watched.try_send(1);  // an item does not end the wait
  watched.close_sender();
  watcher.join();
  EXPECT_TRUE(saw_close);
}

TEST(BoundedChannel, WakerRunsForEveryItemAndForTheSendersClose) {
  BoundedChannel<int> channel(4);
  int wakes = 0;
  channel.set_waker([&] { ++wakes; });
  channel.try_send(1);
  channel.send(2);
  EXPECT_EQ(channel.try_send(3), SendOutcome::Sent);
  channel.close_sender();
  EXPECT_EQ(wakes, 4);
  channel.set_waker({});
  channel.close();
  EXPECT_EQ(wakes, 4);
}

// A batch consumer takes everything queued at once, waits out an empty channel, and learns with its
// last batch that the sending side has let go.
TEST(BoundedChannel, DrainTakesTheWholeBatchAndReportsTheSendersClose) {
  BoundedChannel<int> channel(3);
  channel.try_send(1);
  channel.try_send(2);
  std::deque<int> batch;
  EXPECT_TRUE(channel.drain_until(batch, far_future()));
  EXPECT_EQ(batch, (std::deque<int>{1, 2}));
  EXPECT_TRUE(channel.drain_until(batch, base::monotonic_now() + 1ms));  // nothing came: empty batch
  EXPECT_TRUE(batch.empty());

  channel.try_send(3);
  channel.close_sender();
  EXPECT_FALSE(channel.drain_until(batch, far_future()));
  EXPECT_EQ(batch, (std::deque<int>{3}));
}

// A lazy send wakes nobody while the channel is less than half full (the waker counts the wake-ups);
// the one that fills half of it wakes a receiver waiting without a near deadline, which then has every
// item. It is refused like any other send when the channel is full or the receiver let go.
TEST(BoundedChannel, LazySendWakesTheReceiverOnlyAtHalfFull) {
  BoundedChannel<int> channel(4);
  int wakes = 0;
  channel.set_waker([&] { ++wakes; });
  std::deque<int> taken;
  std::thread receiver([&] {
    std::deque<int> batch;
    while (taken.size() < 2 && channel.drain_until(batch, far_future())) {
      taken.insert(taken.end(), batch.begin(), batch.end());
    }
  });
  await_waiters(channel, 1);
  EXPECT_EQ(channel.try_send_lazy(1), SendOutcome::Sent);
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(channel.try_send_lazy(2), SendOutcome::Sent);
  EXPECT_EQ(wakes, 1);
  receiver.join();  // a lost wake-up hangs here
  EXPECT_EQ(taken, (std::deque<int>{1, 2}));

  for (int i = 0; i < 4; ++i) channel.try_send_lazy(i);
  EXPECT_EQ(channel.try_send_lazy(5), SendOutcome::Full);
  channel.close_receiver();
  EXPECT_EQ(channel.try_send_lazy(6), SendOutcome::Closed);
}

}  // namespace
