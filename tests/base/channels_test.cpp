/*
 * Tests the three channel types. The queue keeps order, ends once every sender is gone and refuses
 * sends without a receiver. The watch gives only the newest value and reports close. The oneshot
 * delivers one value, or nullopt when its sender is dropped. Coroutine receivers run on an
 * io_context that the test drives with poll and run, so it decides when they wake.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/oneshot.hpp"
#include "base/queue.hpp"
#include "base/watch.hpp"

namespace tavix {
namespace {

TEST(Queue, KeepsOrderAcrossSendersAndEndsWhenAllSendersAreGone) {
  auto [tx, rx] = make_queue<int>();
  // The producer gets a copy of tx, so a sender still exists after join; destroying the original
  // below is what ends the queue.
  std::thread producer([tx2 = tx] {
    for (int i = 0; i < 1000; ++i) tx2.send(i);
  });
  producer.join();
  { auto gone = std::move(tx); }
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  // Once all 1000 values are taken and no sender is left, recv gives nullopt.
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Queue, TryRecvDoesNotWaitAndSendFailsWithoutReceiver) {
  auto [tx, rx] = make_queue<std::string>();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(tx.send("a"));
  EXPECT_EQ(rx.try_recv(), "a");
  { auto gone = std::move(rx); }
  // The receiver was moved into a temporary destroyed at the end of the block above, so send
  // reports false.
  EXPECT_FALSE(tx.send("b"));
}

TEST(Queue, BlockingReceiverWakesForLateValue) {
  auto [tx, rx] = make_queue<int>();
  // The consumer may call recv before the send happens; it must wait rather than return empty.
  std::thread consumer([r = std::move(rx)]() mutable { EXPECT_EQ(r.recv(), 7); });
  tx.send(7);
  consumer.join();
}

TEST(Watch, ReceiverSeesOnlyTheNewestValueAndLearnsOfClose) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::shared_ptr<const int>>();
  std::vector<int> seen;
  bool closed_seen = false;
  // The coroutine gets the copy while rx stays alive in the test, so publish still has a receiver.
  auto copy = rx;  // a copy starts as having seen nothing
  asio::co_spawn(
      io,
      [&, r = std::move(copy)]() mutable -> asio::awaitable<void> {
        while (co_await r.changed()) seen.push_back(*r.borrow_and_mark_seen());
        closed_seen = true;
      },
      asio::detached);
  EXPECT_TRUE(tx.publish(std::make_shared<const int>(1)));
  EXPECT_TRUE(tx.publish(std::make_shared<const int>(2)));
  // Both publishes happen before the coroutine first runs, so it wakes once and sees only 2.
  io.poll();  // the receiver wakes once and takes the newest value
  EXPECT_EQ(seen, std::vector<int>{2});
  tx.publish(std::make_shared<const int>(3));
  tx.close();
  // run returns once the coroutine ends: it takes 3, then close makes changed() return false.
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_TRUE(closed_seen);
}

TEST(Watch, PublishFailsWithoutReceivers) {
  auto [tx, rx] = make_watch<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.publish(1));
}

TEST(Oneshot, DeliversValueOrReportsAbandonedSender) {
  asio::io_context io;
  // abandoned starts at 99 so the nullopt checked at the end proves recv really returned.
  std::optional<int> got, abandoned = 99;
  auto [tx, rx] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  asio::co_spawn(io, [&, r = std::move(rx)]() mutable -> asio::awaitable<void> { got = co_await r.recv(); },
                 asio::detached);
  asio::co_spawn(io, [&, r = std::move(rx2)]() mutable -> asio::awaitable<void> { abandoned = co_await r.recv(); },
                 asio::detached);
  io.poll();  // both wait
  EXPECT_EQ(got, std::nullopt);
  // send is called on an rvalue, consuming the sender.
  EXPECT_TRUE(std::move(tx).send(5));
  { auto gone = std::move(tx2); }
  io.run();
  EXPECT_EQ(got, 5);
  EXPECT_EQ(abandoned, std::nullopt);
}

}  // namespace
}  // namespace tavix
